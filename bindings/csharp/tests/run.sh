#!/usr/bin/env bash
# The C# declarations and the C# peer under Mono, against a native build:
#   the NUnit tests (VekCtrlTests.cs: the record, a failure's reason, the watch,
#   the read without a lock);
#   attaching as the client (Attach.cs, under a copy of the Mono runtime, since
#   the control file goes next to the executable);
#   the C# peer (Peer.cs) serving the C host of examples/c, which starts it as
#   its `peer`; the same peer started on a request an earlier run left in the
#   file, then serving a new C host; started before its host; a second peer
#   beside it, and its host's end; and its round trips per second.
#
#   bash bindings/csharp/tests/run.sh BUILD-DIR
# BUILD-DIR holds libvek_ctrl.so.1, libvek_ctrl_watch.so.1, tools/vekctl,
# tests/vek_test_peer and examples/c/bin/host (the native preset's build/).  Needs mono-mcs,
# mono-runtime, nunit-console and libnunit-cil-dev.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
csharp=$(dirname "$here")
build=$(cd "${1:?usage: run.sh BUILD-DIR}" && pwd)
host=$build/examples/c/bin/host
vekctl=$build/tools/vekctl
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export LD_LIBRARY_PATH=$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# The lock holder of the read's test.
export VEK_TEST_PEER=$build/tests/vek_test_peer
fail() { echo "FAIL: $*"; exit 1; }

# Mono finds the Linux libraries under the Windows names through a dllmap
# beside each assembly.
dllmap() {
  cat > "$1.config" <<'XML'
<configuration>
  <dllmap dll="vek_ctrlDLL" target="libvek_ctrl.so.1" />
  <dllmap dll="vek_ctrl_watch" target="libvek_ctrl_watch.so.1" />
</configuration>
XML
}
mcs -nologo -warnaserror -out:"$work/peer.exe" "$csharp/VekCtrl.cs" "$csharp/Peer.cs"
mcs -nologo -warnaserror -out:"$work/attach.exe" "$csharp/VekCtrl.cs" "$here/Attach.cs"
mcs -nologo -warnaserror -target:library -pkg:nunit -out:"$work/VekCtrlTests.dll" \
  "$csharp/VekCtrl.cs" "$here/VekCtrlTests.cs"
for a in peer.exe attach.exe VekCtrlTests.dll; do dllmap "$work/$a"; done

echo "== NUnit: VekCtrlTests.dll"
(cd "$work" && nunit-console -nologo -noshadow -nothread VekCtrlTests.dll) ||
  fail "the NUnit tests"

echo "== attaching as the client"
mkdir "$work/attach"
cp "$(readlink -f "$(command -v mono)")" "$work/attach/mono"
out=$("$work/attach/mono" "$work/attach.exe") || fail "attach.exe: $out"
[[ $out == "handle $work/attach/vek_ctrl.tmp"$'\n'"owner "[1-9]*" star ********* sequence 1"$'\n'"second refused 16" ]] ||
  fail "attach.exe said: $out"
echo "ok:   the handle beside the runtime, the initial record, the second attach refused (EBUSY)"

# The C host in a folder of its own, with `peer` beside it: BODY as its script.
host_dir() { # dir body
  mkdir -p "$1"
  cp "$host" "$1/host"
  printf '#!/bin/sh\n%s\n' "$2" > "$1/peer"
  chmod +x "$1/peer"
}
expect_rounds() { # output rounds
  local n
  for ((n = 1; n <= $2; n++)); do
    grep -qx "host: round $n answered, sequence [0-9]*, result $((n * n)): \"round $n done\"" <<<"$1" ||
      { echo "$1"; fail "no right answer to round $n"; }
  done
  grep -qx "host: $2 rounds done, the peer ended with status 0" <<<"$1" || { echo "$1"; fail "no clean end"; }
}

echo "== the C# peer with the C host"
host_dir "$work/run" "exec mono \"$work/peer.exe\" \"\$@\""
out=$(cd "$work/run" && timeout 120 ./host 5 2>&1) || { echo "$out"; fail "the C host and the C# peer"; }
expect_rounds "$out" 5
grep -qx 'peer: the host ended the exchange after 5 rounds' <<<"$out" || { echo "$out"; fail "the peer's end"; }
echo "ok:   five rounds answered, the C# peer ended with the host"

echo "== the C# peer started on a request left by an earlier run"
# The last host (a process that has ended) asked round 5 and nobody answered.
host_dir "$work/stale" "exit 0"        # this host's own peer: none, the one below serves it
dead=$(sh -c 'echo $$')
"$vekctl" init "$work/stale/vek_ctrl.tmp" --owner "$dead" >/dev/null
"$vekctl" set "$work/stale/vek_ctrl.tmp" shortText=REQ valueA=5 "textA=request 5" >/dev/null
mono "$work/peer.exe" "$work/stale/vek_ctrl.tmp" > "$work/stale.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  grep -q 'round 5 is no request of this host' "$work/stale.out" && break
  sleep 0.1
done
grep -qx 'peer: sequence 2: round 5 is no request of this host (last answered: 0), ignored' "$work/stale.out" ||
  { cat "$work/stale.out"; fail "the peer did not report the stale request"; }
[ "$("$vekctl" show --json "$work/stale/vek_ctrl.tmp" | sed -n 's/.*"valueB": *\([0-9-]*\).*/\1/p')" = 0 ] ||
  fail "the stale request was answered"
out=$(cd "$work/stale" && timeout 120 ./host 3 2>&1) || { echo "$out"; fail "the new host"; }
expect_rounds "$out" 3
wait "${pids[0]}" || fail "the C# peer ended with status $?"
grep -qx 'peer: the host ended the exchange after 3 rounds' "$work/stale.out" || { cat "$work/stale.out"; fail "the peer's end"; }
echo "ok:   round 5 of the earlier run ignored, rounds 1 to 3 of the new host answered"

echo "== who is there: the C# peer before its host, beside a second one, after its host's end"
# Started on no file yet, it waits for the host's file; the host's own peer
# only waits for it.  (The same cases for every peer: stage 36.)
mkdir "$work/first"
mono "$work/peer.exe" "$work/first/vek_ctrl.tmp" > "$work/first.out" 2>&1 &
first=$!
pids+=("$first")
for _ in $(seq 300); do grep -q "waiting for the host's record" "$work/first.out" && break; sleep 0.1; done
grep -q "waiting for the host's record" "$work/first.out" || { cat "$work/first.out"; fail "the peer did not wait"; }
host_dir "$work/first" "while kill -0 $first 2>/dev/null; do sleep 0.05; done"
out=$(cd "$work/first" && timeout 120 ./host 3 2>&1) || { echo "$out"; cat "$work/first.out"; fail "the host of a peer started first"; }
expect_rounds "$out" 3
wait "$first" || fail "the C# peer started first ended with status $?"
echo "ok:   started before its host, it waited for the file and served three rounds"
# A sleeping process as the host (this shell writes its requests): round 1
# answered, a second peer ends at once with status 8; the host killed, the
# first peer ends with status 6.
stand_in=$( (sleep 120 >/dev/null 2>&1 & echo $!) )   # not a job of this shell
pids+=("$stand_in")
"$vekctl" init "$work/two.tmp" --owner "$stand_in" >/dev/null
mono "$work/peer.exe" "$work/two.tmp" > "$work/two.out" 2>&1 &
first=$!
pids+=("$first")
"$vekctl" set "$work/two.tmp" shortText=REQ valueA=1 >/dev/null
for _ in $(seq 300); do [ "$("$vekctl" get "$work/two.tmp" valueB)" = 1 ] && break; sleep 0.1; done
[ "$("$vekctl" get "$work/two.tmp" valueB)" = 1 ] || { cat "$work/two.out"; fail "no answer to round 1"; }
status=0
out=$(timeout 60 mono "$work/peer.exe" "$work/two.tmp" 2>&1) || status=$?
if [ "$status" != 8 ] ||
   ! grep -qx "peer: another peer (pid $first) already serves host $stand_in" <<<"$out"; then
  echo "$out"
  fail "the second peer ended with status $status"
fi
kill -9 "$stand_in"
start=$(date +%s%N)
status=0
wait "$first" || status=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
if [ "$status" != 6 ] || [ "$took" -ge 5000 ] ||
   ! grep -qx "peer: host $stand_in ended without ending the exchange" "$work/two.out"; then
  cat "$work/two.out"
  fail "after its host's end the peer ended with status $status in $took ms"
fi
echo "ok:   a second peer ended at once (status 8); the first ended $took ms after its host (status 6)"

echo "== Ctrl-C in a terminal cancels the C# peer's wait from another thread"
# Mono delivers Ctrl-C to Console.CancelKeyPress only on a terminal: a
# pseudo-terminal of Python's stands in for one.
"$vekctl" init "$work/ctrl-c.tmp" --owner "$dead" >/dev/null
out=$(timeout 120 /usr/bin/python3 - "$work/peer.exe" "$work/ctrl-c.tmp" <<'PY'
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("mono", ["mono", sys.argv[1], sys.argv[2], "--timeout", "60"])
said = b""
while b"peer: serving" not in said:
    said += os.read(fd, 4096)
time.sleep(0.5)                    # into the wait
started = time.monotonic()
os.write(fd, b"\x03")
try:
    while True:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        said += chunk
except OSError:                    # the terminal's other side has gone
    pass
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
lines = [l.strip() for l in said.decode("ascii", "replace").splitlines()]
print(status, "fast" if time.monotonic() - started < 30 else "slow",
      [l[l.index("peer:"):] for l in lines if "peer:" in l][-1])
PY
) || fail "the Ctrl-C run: $out"
[ "$out" = "130 fast peer: waiting failed: error 125" ] || fail "after Ctrl-C: $out"
echo "ok:   the wait ended with ECANCELED, the peer with status 130"

echo "== round trips of the C# peer with the C host"
rounds=${VEK_CSHARP_ROUNDS:-2000}
host_dir "$work/rate" "exec mono \"$work/peer.exe\" \"\$@\""
start=$(date +%s%N)
out=$(cd "$work/rate" && timeout 300 ./host "$rounds" 2>&1) || { echo "$out" | tail -5; fail "$rounds rounds"; }
end=$(date +%s%N)
grep -qx "host: $rounds rounds done, the peer ended with status 0" <<<"$out" || fail "$rounds rounds"
echo "ok:   $rounds rounds in $(( (end - start) / 1000000 )) ms (Mono's start included):" \
  "$(( rounds * 1000000000 / (end - start) )) round trips/s"
