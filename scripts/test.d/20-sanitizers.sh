# The native suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the build counts coverage too (stage 90
# reports it).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_preset asan
find "$ROOT/build-asan" -name '*.gcda' -delete # the counts of this run only
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  test_preset asan
