# Line and branch coverage of src/ on Linux, 32-bit and 64-bit Windows:
# scripts/coverage.sh reports from the counts that the runs of stages 60 (the
# unoptimised native build under valgrind) and 30 (the Windows builds under
# Wine) left, one line per file and system, with the HTML reports in
# out/coverage/.  Run alone, it builds and runs what it has no counts of.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bash "$ROOT/scripts/coverage.sh"
