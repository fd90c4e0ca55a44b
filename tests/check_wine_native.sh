#!/usr/bin/env bash
# A Windows host under Wine and native Linux programs on one control file:
#   1. vek_host.exe exchanges three rounds with the native vek_peer, which it
#      starts itself (Wine runs a Linux program from CreateProcess);
#   2. a record lock held natively makes vekctl.exe under Wine wait, and one
#      held under Wine makes the native vekctl wait: held throughout, every
#      one of the library's ten attempts meets it and the waiter gives up
#      with code 7 (vekctl's build that skips and counts the pauses,
#      vekctl_counted, tells the attempts and pauses); held for a few
#      seconds, it goes through once the lock is released, not before;
#   3. a watch woken across the two sides: a ping-pong through the watch
#      library between a Windows program and a native one, both ways round,
#      every round done and no lock attempt refused.
#
#   tests/check_wine_native.sh WINDOWS-BUILD-DIR NATIVE-BUILD-DIR
# WINEPREFIX (with a running wineserver) is the caller's; WINE names the
# loader (default: the 32-bit one, WINE32 of scripts/lib.sh).
set -uo pipefail
win=$(realpath "${1:?usage: check_wine_native.sh WINDOWS-BUILD-DIR NATIVE-BUILD-DIR}")
native=$(realpath "${2:?usage: check_wine_native.sh WINDOWS-BUILD-DIR NATIVE-BUILD-DIR}")
source "$(dirname "$0")/../scripts/lib.sh" # WINE32
wine=${WINE:-$WINE32}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

work=$(mktemp -d)
holder=""
cleanup() {
  [ -z "$holder" ] || kill -9 "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- 1. The exchange -------------------------------------------------------
# The host hands the peer the control file's Windows path (Z:\...); the peer
# it starts is this wrapper, which gives the native peer the Unix path.
cp "$win/vek_host.exe" "$win/vek_ctrlDLL.dll" "$win/vek_ctrl_watch.dll" "$work/"
cat >"$work/native_peer" <<EOF
#!/bin/sh
path=\$(printf '%s' "\$1" | sed 's|^[Zz]:||; s|\\\\|/|g')
shift
exec "$native/examples/vek_peer" "\$path" "\$@"
EOF
chmod +x "$work/native_peer"
out=$(cd "$work" && timeout 300 "$wine" "$work/vek_host.exe" --rounds 3 --timeout 60 --peer "$work/native_peer" 2>&1)
status=$?
echo "$out" | sed 's/^/  /'
if [ "$status" -eq 0 ] &&
   [ "$(grep -c '^host: round [123]: answer read: ' <<<"$out")" -eq 3 ] &&
   [ "$(grep -c '^peer: round [123]: writing the answer, result ' <<<"$out")" -eq 3 ] &&
   grep -q '^peer: read the end of the exchange' <<<"$out"; then
  pass "vek_host.exe under Wine and the native vek_peer: three rounds and the end"
else
  fail "the exchange between vek_host.exe and the native vek_peer (status $status)"
fi
seqs=$(sed -n 's/^host: round [0-9]*: [a-z]* [a-z]*.*sequence \([0-9-]*\),.*/\1/p' <<<"$out" | tr '\n' ' ')
[ "$seqs" = "2 3 4 5 6 7 " ] && pass "sequence numbers 2..7 through both sides" ||
  fail "sequence numbers seen by the host: [$seqs]"

# --- 2. Locks across the two sides --------------------------------------------
file=$work/vek_ctrl.tmp
winfile="Z:$(sed 's|/|\\|g' <<<"$file")"
# holder-side hold-ms: starts the holder in the background, returns once it
# holds the lock; $ready is its ready file.
start_holder() {
  ready=$work/ready.$RANDOM
  if [ "$1" = native ]; then
    "$native/tests/vek_test_peer" hold "$file" "$ready" "$2" &
  else
    "$wine" "$win/tests/vek_test_peer.exe" hold "$winfile" "Z:$(sed 's|/|\\|g' <<<"$ready")" "$2" &
  fi
  holder=$!
  for _ in $(seq 600); do [ -e "$ready" ] && return 0; sleep 0.1; done
  fail "the $1 lock holder did not report ready"
  return 1
}
# waiter-side N [counted]: vekctl sets valueC to N in the control file (a
# Set, which takes the record lock); with "counted", vekctl_counted does,
# whose pauses between lock attempts return at once and which reports its
# lock attempts and pauses as it exits.  Sets $wout, $wstatus.
run_waiter() {
  local tool
  if [ "$1" = native ]; then
    tool=$native/tools/vekctl
    [ "${3:-}" != counted ] || tool=$native/tests/vekctl/vekctl_counted
    wout=$("$tool" set "$file" "valueC=$2" 2>&1)
  else
    tool=$win/tools/vekctl.exe
    [ "${3:-}" != counted ] || tool=$win/tests/vekctl/vekctl_counted.exe
    wout=$("$wine" "$tool" set "$winfile" "valueC=$2" 2>&1)
  fi
  wstatus=$?
}
valueC() { "$native/tools/vekctl" show "$file" | awk '$1=="valueC"{print $2}'; }
now_ns() { date +%s%N; }

for pair in "native windows" "windows native"; do
  read -r side other <<<"$pair"
  # Held for 30 s: all ten attempts meet the lock, the nine pauses skipped.
  if start_holder "$side" 30000; then
    before=$(md5sum <"$file")
    run_waiter "$other" 9999 counted
    if [ "$wstatus" -eq 1 ] && grep -q "code 7, .*(CTRL_ERR_LOCK)" <<<"$wout" &&
       grep -q "^vekctl_counted: 10 lock attempts, 9 pauses" <<<"$wout" &&
       [ "$(md5sum <"$file")" = "$before" ]; then
      pass "a lock held by the $side side: the $other vekctl set gives up with code 7" \
        "after 10 attempts and 9 pauses, file unchanged"
    else
      fail "a lock held by the $side side: the $other vekctl gave status $wstatus: $wout"
    fi
    kill -9 "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; holder=""
  fi
  # Held for 4 s: the waiter goes through, and not before the release.
  if start_holder "$side" 4000; then
    held_since=$(date -r "$ready" +%s%N) # when the holder took the lock
    value=$((RANDOM + 1))
    run_waiter "$other" "$value"
    done_at=$(now_ns)
    wait "$holder"; holder_status=$?; holder=""
    waited_ms=$(( (done_at - held_since) / 1000000 ))
    if [ "$wstatus" -eq 0 ] && [ "$holder_status" -eq 0 ] && [ "$waited_ms" -ge 4000 ] &&
       [ "$(valueC)" = "$value" ]; then
      pass "a lock held 4 s by the $side side: the $other vekctl went through after it (${waited_ms} ms)"
    else
      fail "a lock held 4 s by the $side side: $other vekctl status $wstatus after ${waited_ms} ms, holder $holder_status: $wout"
    fi
  fi
done

# --- 3. Watches across the two sides --------------------------------------
# vek_watch_peer: ping writes, pong answers; each waits with the watch.
for pair in "windows native" "native windows"; do
  read -r pinger ponger <<<"$pair"
  "$native/tools/vekctl" init --force "$file" >/dev/null 2>&1 || fail "vekctl init"
  # pong creates its ready file once it has read the record: ping, started
  # then, meets no lock of pong's first read.
  pong_ready=$work/pong-ready.$RANDOM
  watch_peer() { # side role [ready-file]
    if [ "$1" = native ]; then
      "$native/tests/watch/vek_watch_peer" "$2" "$file" 200 "$RANDOM" ${3:+"$3"}
    else
      "$wine" "$win/tests/watch/vek_watch_peer.exe" "$2" "$winfile" 200 "$RANDOM" \
        ${3:+"Z:$(sed 's|/|\\|g' <<<"$3")"}
    fi
  }
  watch_peer "$ponger" pong "$pong_ready" >"$work/pong.out" 2>&1 &
  pong_pid=$!
  for _ in $(seq 600); do [ -e "$pong_ready" ] && break; sleep 0.1; done
  [ -e "$pong_ready" ] || fail "the $ponger pong did not report ready"
  watch_peer "$pinger" ping >"$work/ping.out" 2>&1
  ping_status=$?
  wait "$pong_pid"
  pong_status=$?
  if [ "$ping_status" -eq 0 ] && [ "$pong_status" -eq 0 ]; then
    pass "a ping-pong of 200 rounds through watches, $pinger pinging, $ponger answering"
  else
    fail "ping-pong $pinger/$ponger: ping $ping_status, pong $pong_status (3: a wait timed out, 4: a lock attempt refused): $(cat "$work/ping.out" "$work/pong.out")"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all Wine/native checks passed"
