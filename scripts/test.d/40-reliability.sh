# Reliability figures.  The reliability tests (label "reliability") run with
# the native suite in stage 10; this stage prints what they measured, running
# them first when stage 10 has not (or the binaries are newer than the figures).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_preset default
figures="$ROOT/build/reliability-figures"
names=(stress_test kill_storm_test io_error_test faults_test thread_test)
rerun=0
for name in "${names[@]}"; do
  binary="$ROOT/build/tests/reliability/$name/$name"
  if [ ! -s "$figures/$name.txt" ] || [ "$binary" -nt "$figures/$name.txt" ]; then rerun=1; fi
done
if [ "$rerun" -eq 1 ]; then
  test_preset default -L reliability
fi
echo "== reliability figures (native build)"
for name in "${names[@]}"; do cat "$figures/$name.txt"; done
if grep -q "SOME WRONG" "$figures"/*.txt; then
  echo "== a reliability test reported wrong outcomes"; exit 1
fi
