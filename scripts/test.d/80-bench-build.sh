# The benchmarks are not run by the tests (scripts/bench.sh runs them), but
# they must keep building against the library.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_packages libbenchmark-dev libsqlite3-dev
build_preset bench
