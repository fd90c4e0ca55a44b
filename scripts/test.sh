#!/usr/bin/env bash
# Runs every test: each stage in scripts/test.d, in order.  Each stage installs
# what it needs through scripts/deps.sh (VEK_NO_INSTALL=1: nothing is
# installed).
#
#   STAGES="10 20" bash scripts/test.sh     only those stages
#   STAGES=quick bash scripts/test.sh       the edit-test loop: the native build
#                                           and suite, static analysis and style
#
# Each stage's output goes to the terminal and to out/test-logs/<stage>.log;
# the end is a table of every stage with its time and the total.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need base

selected=${STAGES:-}
[ "$selected" != quick ] || selected="10 15"

logs=$ROOT/out/test-logs
mkdir -p "$logs"
rows=()
failed=()
total_start=$(date +%s)
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

for stage in "$ROOT"/scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh)
  if [ -n "$selected" ] && ! [[ " $selected " == *" ${name%%-*} "* ]]; then continue; fi
  echo
  echo "=================== $name ==================="
  start=$(date +%s)
  if bash "$stage" 2>&1 | tee "$logs/$name.log"; then
    result=passed
  else
    result=FAILED
    failed+=("$name")
  fi
  took=$(($(date +%s) - start))
  echo "=== $name $result ($took s)"
  rows+=("$(printf '%-22s %8s  %s' "$name" "$(minutes "$took")" "$result")")
done

echo
echo "=================== summary ==================="
printf '%-22s %8s  %s\n' stage time result
for row in "${rows[@]}"; do echo "$row"; done
printf '%-22s %8s\n' total "$(minutes $(($(date +%s) - total_start)))"
echo "(each stage's output: $logs/)"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
