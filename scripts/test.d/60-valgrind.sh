# The native suite once under valgrind memcheck: any invalid access or
# definite or possible leak fails the test it happens in, forked children
# included.  The load tests run with lighter knobs (valgrind is some 20 times
# slower); nothing is left out.  The build is the unoptimised one that counts
# coverage (preset coverage, build-coverage/): stage 90 reports from this run.
# (The sanitizer build's counts would not do: UndefinedBehaviorSanitizer's
# checks are branches of their own on every line they guard.)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need valgrind
build_preset coverage
cd "$ROOT/build-coverage"
find . -name '*.gcda' -delete # the counts of this run only
rm -f Testing/Temporary/MemoryChecker.*.log
export VEK_RELIABILITY_NO_FIGURES=1 VEK_STRESS_OPS=300 VEK_KILL_ROUNDS=10 VEK_THREAD_OPS=200 \
  VEK_THREAD_ATTACH_ROUNDS=4 VEK_THREAD_STAMP_ROUNDS=100 VEK_THREAD_REATTACHES=200
# Without a dashboard configuration ctest says it cannot find
# DartConfiguration.tcl; the memory check runs all the same.
status=0
ctest -T memcheck -j "$JOBS" --timeout 900 \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --suppressions=$ROOT/tests/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite,possible --show-leak-kinds=definite,possible" \
  || status=$?
# valgrind 3.19 has no pidfd_open (ENOSYS: under it the watch follows a
# process by its id), so the watch's suites run once more outside it, for the
# counts of the way with a pidfd that stage 90 reads.
ctest -j "$JOBS" -R '^(watch_|record_read)' --output-on-failure || status=$?
# A forked child's findings reach its test only through the child's exit
# status; the logs hold them whatever the test made of it.
if grep -lE "ERROR SUMMARY: [1-9]" Testing/Temporary/MemoryChecker.*.log; then
  echo "== valgrind found errors in the logs above"; exit 1
fi
echo "== valgrind: $(ls Testing/Temporary/MemoryChecker.*.log | wc -l) test logs, $(grep -h "ERROR SUMMARY: 0 errors" Testing/Temporary/MemoryChecker.*.log | wc -l) processes checked, no error"
exit "$status"
