# Native build (Linux shared library, tools, examples) and its whole test suite.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_preset default
test_preset default
