# The benchmarks are not run by the tests (scripts/bench.sh runs them), but
# they must keep building against the library.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need bench
build_preset bench
