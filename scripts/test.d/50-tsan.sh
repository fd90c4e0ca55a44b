# The thread tests built with ThreadSanitizer (preset tsan, build-tsan/): two
# threads of one process using the library at once.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need sanitizers
build_preset tsan
# GCC 12's ThreadSanitizer cannot place its shadow memory under the wider
# address randomisation of newer kernels; the tests run without it where the
# system lets a process switch it off (a locked-down container may not).
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
(cd "$ROOT" && "${norandom[@]}" ctest --preset tsan)
