#!/usr/bin/env bash
# Runs every test: the stages of scripts/test.d.  Each stage installs what it
# needs through scripts/deps.sh (VEK_NO_INSTALL=1: nothing is installed).
#
#   bash scripts/test.sh                    every stage
#   STAGES="10 20" bash scripts/test.sh     only those stages
#   STAGES=quick bash scripts/test.sh       the edit-test loop: the native build
#                                           and suite, static analysis and style
#
# Two lanes: the Windows and packaging stages (30 to 37, which wait mostly on
# Wine and on programs starting) run beside the other native ones, once
# stage 10 has built the native tree both use; stage 90 reports once both
# have ended.  VEK_LANES=0 runs every stage one after another.  Every stage's
# output is kept in out/test-logs/<stage>.log: the native lane's is shown as
# it comes, the other lane's when that stage fails.  The end is a table of
# every stage with its time, and the total.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need base

selected=${STAGES:-}
[ "$selected" != quick ] || selected="10 15"
windows_lane=" 30 32 35 36 37 "

logs=$ROOT/out/test-logs
rm -rf "$logs"
mkdir -p "$logs"
total_start=$(date +%s)
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

stages=()
for stage in "$ROOT"/scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh)
  if [ -n "$selected" ] && ! [[ " $selected " == *" ${name%%-*} "* ]]; then continue; fi
  stages+=("$name")
done
in_windows_lane() { [[ $windows_lane == *" ${1%%-*} "* ]]; }

# Runs one stage; its result and time go to out/test-logs/<stage>.result.
# SHOWN: its output on the terminal as well as in its log.
run_stage() { # name shown
  local name=$1 shown=$2 start result
  start=$(date +%s)
  echo "=================== $name ===================${3:-}"
  if [ "$shown" = 1 ]; then
    if bash "$ROOT/scripts/test.d/$name.sh" 2>&1 | tee "$logs/$name.log"; then result=passed; else result=FAILED; fi
  else
    if bash "$ROOT/scripts/test.d/$name.sh" >"$logs/$name.log" 2>&1 </dev/null; then result=passed; else result=FAILED; fi
  fi
  echo "$result $(($(date +%s) - start))" > "$logs/$name.result"
  echo "=== $name $result ($(($(date +%s) - start)) s)${3:-}"
}

native=() windows=() last=()
for name in "${stages[@]}"; do
  if [ "${name%%-*}" -ge 90 ]; then last+=("$name")
  elif in_windows_lane "$name"; then windows+=("$name")
  else native+=("$name"); fi
done
lanes=${VEK_LANES:-1}
[ ${#windows[@]} -gt 0 ] && [ ${#native[@]} -gt 0 ] || lanes=0

if [ "$lanes" = 0 ]; then
  for name in "${stages[@]}"; do run_stage "$name" 1; done
else
  # Both lanes would install packages at once: everything first, here.
  bash "$ROOT/scripts/deps.sh"
  # Stage 10 builds the native tree, which both lanes use.
  if [ "${native[0]%%-*}" = 10 ]; then
    run_stage "${native[0]}" 1
    native=("${native[@]:1}")
  fi
  (
    for name in "${windows[@]}"; do run_stage "$name" 0 " [Windows lane]"; done
  ) &
  windows_pid=$!
  for name in "${native[@]}"; do run_stage "$name" 1; done
  wait "$windows_pid" || true
  for name in "${windows[@]}"; do
    if ! grep -q '^passed ' "$logs/$name.result" 2>/dev/null; then
      echo
      echo "=================== $name (Windows lane): its output ==================="
      cat "$logs/$name.log"
    fi
  done
  for name in "${last[@]}"; do run_stage "$name" 1; done
fi

echo
echo "=================== summary ==================="
printf '%-22s %8s  %s\n' stage time result
failed=()
for name in "${stages[@]}"; do
  read -r result took < "$logs/$name.result" 2>/dev/null || { result=FAILED; took=0; }
  lane=""
  if [ "$lanes" != 0 ] && in_windows_lane "$name"; then lane="  (Windows lane)"; fi
  printf '%-22s %8s  %s%s\n' "$name" "$(minutes "$took")" "$result" "$lane"
  [ "$result" = passed ] || failed+=("$name")
done
printf '%-22s %8s\n' total "$(minutes $(($(date +%s) - total_start)))"
echo "(each stage's output: $logs/)"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
