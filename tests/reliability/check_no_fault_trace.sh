#!/usr/bin/env bash
# The fault points leave no trace in the shipped libraries: no symbol and no
# string of the fault plan (src/common/fault_plan.h).  The same search over a
# test binary that carries them must find them, or the search itself proves
# nothing.  NM may name the nm for the files' format (Windows builds: the
# MinGW one).
#   check_no_fault_trace.sh TEST_BINARY SHIPPED...
set -euo pipefail
faulty="$1"
shift
pattern='vek::fault::|vek5fault|fault_plan|skipPauses|lookMs'
nm=${NM:-nm}
traces() { { "$nm" -C "$1" 2>/dev/null; "$nm" -D -C "$1" 2>/dev/null; "$nm" "$1" 2>/dev/null; strings -a "$1"; } | grep -E "$pattern" || true; }
found=$(traces "$faulty")
if [ -z "$found" ]; then
  echo "the search finds nothing in $faulty either: it proves nothing"; exit 1
fi
status=0
for lib in "$@"; do
  leaked=$(traces "$lib")
  if [ -n "$leaked" ]; then
    echo "fault-plan traces in $lib:"; printf '%s\n' "$leaked" | head -20
    status=1
  else
    echo "no fault-plan trace in $(basename "$lib")"
  fi
done
echo "($(printf '%s\n' "$found" | wc -l) in the test binary $(basename "$faulty"))"
exit $status
