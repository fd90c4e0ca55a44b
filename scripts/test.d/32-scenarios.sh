# Many actors at once on one control file (tests/scenarios): hosts attaching,
# peers serving, third writers, readers and waiters started at one moment,
# and the invariants checked after every run -- natively, under 32-bit and
# 64-bit Wine, and mixed (Windows hosts under Wine beside native peers).
#
#   scripts/test.d/32-scenarios.sh [--seconds N]
#
# With --seconds N (or SCENARIO_SECONDS=N) every mode is soaked for about N
# seconds instead of the short CI round.  The Windows builds of stage 30 are
# reused when they are there; only the actor is built in them.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base windows

seconds=${SCENARIO_SECONDS:-0}
if [ "${1:-}" = "--seconds" ]; then seconds=${2:?--seconds needs a number}; fi

step "native build: the runner, the actor, vekctl"
build_preset default vek_scenarios vek_actor vekctl
step "Windows builds: the actor"
for preset in mingw-i686 mingw-x64; do build_preset "$preset" vek_actor; done

step "Wine prefix and server"
prefix=$ROOT/build-i686/wineprefix
bash "$ROOT/scripts/setup-wine.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all DISPLAY=
# A persistent server spares every actor the server's start-up; one already
# running for the prefix is used as it is.
"$WINESERVER" -p 2>/dev/null || true
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
"$WINE64" wineboot </dev/null >/dev/null 2>&1
"$WINE32" wineboot </dev/null >/dev/null 2>&1

runner=("$ROOT/build/tests/scenarios/vek_scenarios"
  --actor "$ROOT/build/tests/scenarios/vek_actor" --vekctl "$ROOT/build/tools/vekctl"
  --win32 "$ROOT/build-i686/tests/scenarios/vek_actor.exe" --wine32 "$WINE32"
  --win64 "$ROOT/build-x64/tests/scenarios/vek_actor.exe" --wine64 "$WINE64")
failed=()
run() { # what runner-arguments...
  local what=$1
  shift
  step "$what"
  "${runner[@]}" "$@" || failed+=("$what")
}

if [ "$seconds" -gt 0 ]; then
  each=$((seconds / 4))
  run "soak: native" --modes native --seconds "$each"
  run "soak: 64-bit Wine" --modes wine64 --seconds "$each"
  run "soak: 32-bit Wine" --modes wine32 --seconds "$each"
  run "soak: mixed" --modes mixed32,mixed64 --seconds "$each"
else
  # The races ten times natively, the rest once; under Wine, where a process
  # starts in about a second (32-bit: under qemu-i386), a trial of a few.
  run "native: the attach races" --modes native --trials 10 \
    --only attach-race,attach-dead,attach-stall,init-race
  # Who is there: a host killed and restarted, a peer following its host's
  # end, another user's host; ten times each (a trial takes a fraction of a
  # second).
  run "native: restarts, ends, another user" --modes native --trials 10 \
    --only restart,owner-exit,owner-killed,other-user
  run "native: the other scenarios" --modes native --trials 1 \
    --only own-pid,handle-stable,counter,counter-stall,reader-delay,writer-hold,exchange,exchange-stall,third-writer,observers
  run "64-bit Wine" --modes wine64 --wine-trials 1 \
    --only attach-race,own-pid,handle-stable,counter,writer-hold,exchange,restart,owner-exit,owner-killed,observers
  run "32-bit Wine" --modes wine32 --wine-trials 1 \
    --only attach-race,own-pid,exchange,restart,owner-exit,owner-killed,observers
  run "mixed: Windows hosts under 32-bit Wine, native peers and readers" --modes mixed32 \
    --wine-trials 1 --only reader-delay,writer-hold,exchange,third-writer,observers
fi

step "done"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
