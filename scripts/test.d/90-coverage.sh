# Line and branch coverage of src/ on Linux, 32-bit and 64-bit Windows (under
# Wine): scripts/coverage.sh, which prints one line per file and system and
# leaves the HTML reports in out/coverage/.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bash "$ROOT/scripts/coverage.sh"
