# Native build (Linux shared library, tools, examples) and its whole test
# suite, then the figures the reliability tests (label "reliability")
# measured in it.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_preset default
test_preset default

figures="$ROOT/build/reliability-figures"
echo "== reliability figures (native build)"
for name in stress_test kill_storm_test io_error_test faults_test thread_test; do
  cat "$figures/$name.txt"
done
if grep -q "SOME WRONG" "$figures"/*.txt; then
  echo "== a reliability test reported wrong outcomes"; exit 1
fi
