# The benchmarks are not run by the tests (scripts/bench.sh runs them), but
# they must keep building against the library: the preset "bench" builds them
# all, vek_bench_watch included.  The Windows build of vek_bench_watch comes
# with the MinGW presets (VEK_CTRL_BUILD_BENCH in both), built by the Windows
# stage.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need bench
build_preset bench
