#!/usr/bin/env bash
# Every sample host with every sample peer, from the installed packages, as a
# user meets them: the Debian packages of dist/ (made by scripts/package.sh
# when dist/ has none of this version, or older than the sources) are
# unpacked into a throwaway root with dpkg-deb -x -- never installed into the
# machine -- and every program below is built and run against that root
# alone (PKG_CONFIG_PATH, LD_LIBRARY_PATH, PATH, PYTHONPATH point into it):
#
#   the C host (examples/c/host.c as libvek-ctrl-dev installs it) with
#     the C peer (examples/c/peer.c, installed beside it),
#     the README's peer in C (the block after <!-- peer-sample --> in the
#       installed README.md),
#     the C++ peer (examples/vek_peer.cpp, built against the installed
#       headers and libraries),
#     the Python peer (examples/peer.py of python3-vek-ctrl),
#     the Python README's peer (the ```python block after <!-- peer-sample -->
#       in the installed README.md of python3-vek-ctrl),
#     the C# peer, under Mono, when bindings/csharp holds one (see below);
#   the Python host (examples/host.py of python3-vek-ctrl) with the C peer;
#   a stale request: a file left holding "REQ" round 5 of an earlier host,
#     each peer started on it first, then the C host: the peer must leave
#     round 5 unanswered and serve the new host's rounds;
#   who is there, each peer with the C host (the example protocol's owner
#     rule): a peer started before its host, on no file yet and on a file an
#     earlier host left at END, serves the host; a host killed in the middle
#     of an exchange ends its peer at once (status 6), and the restarted host
#     with a new peer finishes; a second peer on a served host ends at once
#     (status 8, its message) and the first finishes; a peer killed in the
#     middle of an exchange ends its host at once, well within the host's
#     20 s limit (bounds of 5 s, for a loaded machine).
#
# Each exchange runs ROUNDS rounds (default 2000) in a fresh folder; it passes
# when the host ends with status 0 and the record it leaves says END after
# the last round, answered with the right result.  The C host times rounds 2
# and on: the round trips per second of each peer are printed at the end
# (measured, not checked: this machine is shared).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base package python

ROUNDS=${ROUNDS:-2000}
DIST=${DIST:-$ROOT/dist}
PYTHON=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(vek_version)
failed=()
results=()

pass() { echo "ok:   $1"; }
failure() { # label output
  echo "$2" | tail -n 30
  echo "FAIL: $1"
  failed+=("$1")
}

# --- The packages -------------------------------------------------------------
packages=(libvek-ctrl1 libvek-ctrl-dev vekctl python3-vek-ctrl)
deb_of() { compgen -G "$DIST/${1}_${version}-*.deb" | head -n 1; }
build=0
for p in "${packages[@]}"; do [ -n "$(deb_of "$p")" ] || build=1; done
if [ "$build" = 0 ]; then
  for p in "${packages[@]}"; do
    newer=$(find "$ROOT/CMakeLists.txt" "$ROOT/README.md" "$ROOT/cmake" "$ROOT/include" "$ROOT/src" \
      "$ROOT/tools" "$ROOT/examples" "$ROOT/bindings" "$ROOT/docs" -type f -newer "$(deb_of "$p")" \
      -print -quit)
    [ -z "$newer" ] || { echo "== $(deb_of "$p") is older than $newer"; build=1; break; }
  done
fi
if [ "$build" = 1 ]; then
  step "scripts/package.sh deb: the packages into $DIST"
  DIST=$DIST bash "$ROOT/scripts/package.sh" deb
fi
step "the packages unpacked into a throwaway root"
root=$work/root
for p in "${packages[@]}"; do
  deb=$(deb_of "$p")
  [ -n "$deb" ] || { echo "FAIL: no ${p}_${version} package in $DIST"; exit 1; }
  dpkg-deb -x "$deb" "$root"
  echo "   $(basename "$deb")"
done
lib=$(dirname "$(find "$root/usr/lib" -name libvek_ctrl.so.1 -print -quit)")
dev_doc=$root/usr/share/doc/libvek-ctrl-dev
py_doc=$root/usr/share/doc/python3-vek-ctrl
export PKG_CONFIG_PATH=$lib/pkgconfig
export LD_LIBRARY_PATH=$lib
export PATH=$root/usr/bin:$PATH
export PYTHONPATH=$root/usr/lib/python3/dist-packages
export PYTHONDONTWRITEBYTECODE=1
unset VEK_CTRL_BUILD
# The .pc files of a system package name the prefix /usr: moved to the root.
flags=$(pkg-config --define-variable=prefix="$root/usr" --cflags --libs vek_ctrl vek_ctrl_watch)
where=$("$PYTHON" -c 'import vek_ctrl; print(vek_ctrl.__file__)')
[ "$where" = "$PYTHONPATH/vek_ctrl/__init__.py" ] || { echo "FAIL: vek_ctrl from $where"; exit 1; }
[ "$(command -v vekctl)" = "$root/usr/bin/vekctl" ] || { echo "FAIL: vekctl from $(command -v vekctl)"; exit 1; }
echo "   pkg-config: $flags"

# --- The programs -------------------------------------------------------------
step "the hosts and peers, built against the root"
bin=$work/bin
mkdir -p "$bin"
# The fenced block that follows the line <!-- peer-sample --> in a Markdown file.
peer_sample() { # file
  awk '/^<!-- peer-sample -->$/ { marked = 1; next }
       marked && !code && /^```/ { code = 1; next }
       code && /^```$/ { exit }
       code { print }' "$1"
}
cc_flags=(-std=c99 -Wall -Wextra -pedantic -Werror)
# shellcheck disable=SC2086
cc "${cc_flags[@]}" "$dev_doc/examples/host.c" $flags -o "$bin/c_host"
# shellcheck disable=SC2086
cc "${cc_flags[@]}" "$dev_doc/examples/peer.c" $flags -o "$bin/c_peer"
peer_sample "$dev_doc/README.md" > "$work/readme_peer.c"
[ -s "$work/readme_peer.c" ] || { echo "FAIL: the installed README.md has no block after <!-- peer-sample -->"; exit 1; }
# shellcheck disable=SC2086
cc "${cc_flags[@]}" "$work/readme_peer.c" $flags -o "$bin/readme_peer"
# The C++ peer is in no package: its source against the installed library.
# shellcheck disable=SC2086
g++ -std=c++20 -Wall -Wextra -Werror -I"$ROOT/examples" "$ROOT/examples/vek_peer.cpp" $flags -pthread \
  -o "$bin/vek_peer"
for program in c_host c_peer readme_peer vek_peer; do
  used=$(ldd "$bin/$program" | awk '$1 == "libvek_ctrl.so.1" { print $3 }')
  [ "$used" = "$lib/libvek_ctrl.so.1" ] || { echo "FAIL: $program uses [$used]"; exit 1; }
done
# Python peers run by Debian's interpreter.
python_peer() { # name script
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$PYTHON" "$2" > "$bin/$1"
  chmod +x "$bin/$1"
}
python_peer py_peer "$py_doc/examples/peer.py"
peer_sample "$py_doc/README.md" > "$work/readme_peer.py"
python_peer py_readme_peer "$work/readme_peer.py"
py_readme_peer=py_readme_peer
if [ ! -s "$work/readme_peer.py" ]; then
  failure "the installed Python README.md has no block after <!-- peer-sample -->" ""
  py_readme_peer=""
fi

# --- The C# peer, under Mono ---------------------------------------------------
# Built from CSHARP_PEER_SOURCES (the peer's main file first) as the -dev
# package installs them; the .config maps the DLL names to the root's
# libraries.  A package without them fails the stage.
CSHARP_PEER_SOURCES=(Peer.cs VekCtrl.cs)
csharp=""
for dir in "$dev_doc/bindings/csharp"; do
  [ -f "$dir/${CSHARP_PEER_SOURCES[0]}" ] || continue
  (cd "$dir" && mcs -nologo -out:"$bin/cs_peer.exe" "${CSHARP_PEER_SOURCES[@]}")
  cat > "$bin/cs_peer.exe.config" <<XML
<configuration>
  <dllmap dll="vek_ctrlDLL" target="$lib/libvek_ctrl.so.1" />
  <dllmap dll="vek_ctrl_watch" target="$lib/libvek_ctrl_watch.so.1" />
</configuration>
XML
  printf '#!/bin/sh\nexec mono "%s" "$@"\n' "$bin/cs_peer.exe" > "$bin/cs_peer"
  chmod +x "$bin/cs_peer"
  csharp=cs_peer
  echo "   the C# peer from $dir: ${CSHARP_PEER_SOURCES[*]}"
  break
done
[ -n "$csharp" ] || failure "the -dev package holds no C# peer (${CSHARP_PEER_SOURCES[0]})" ""

# --- The exchanges ------------------------------------------------------------
# Says whether the record in FILE is what a host leaves after ROUNDS answered
# rounds: END, valueA and valueB the last round, valueC its square.
record_done() { # file rounds
  vekctl show --json "$1" | "$PYTHON" -c '
import json, sys
r, n = json.load(sys.stdin), int(sys.argv[1])
want = {"shortText": "END", "valueA": n, "valueB": n, "valueC": n * n}
got = {k: r[k] for k in want}
sys.exit(0 if got == want else "the record left: %r, not %r" % (got, want))' "$2"
}

# The C host in a fresh folder with PEER beside it as "peer", ROUNDS rounds.
c_host_with() { # label peer
  local label="C host, $1" d out status=0 rate
  d=$(mktemp -d "$work/run.XXXXXX")
  cp "$bin/c_host" "$d/host"
  cp "$bin/$2" "$d/peer"
  out=$(cd "$d" && timeout 600 ./host "$ROUNDS" </dev/null 2>&1) || status=$?
  if [ "$status" -eq 0 ] &&
     grep -qx "host: $ROUNDS rounds done, the peer ended with status 0" <<<"$out" &&
     record_done "$d/vek_ctrl.tmp" "$ROUNDS"; then
    rate=$(sed -n 's|^host: rounds 2 to [0-9]* in \([0-9]*\) ms: \([0-9]*\) round trips/s$|\2 round trips/s (\1 ms)|p' <<<"$out")
    pass "$label: $ROUNDS rounds, $rate"
    results+=("$(printf '%-28s %s' "$1" "$rate")")
  else
    failure "$label (status $status)" "$out"
  fi
}

# A file left by an earlier host in round 5, the peer started on it, then the
# C host.  The peer's first Get is seen through inotify: a peer checks the
# path (init_server: the file opened for update and closed), then reads the
# record (opened for update, locked, read, closed), so its second close of
# the file after an open for writing ends its first Get (a peer that skips
# the check: five seconds after its first close).  A peer that answers the
# old request writes at once, so the record must still be the one left there
# two seconds later, its sequence unchanged (this can miss such a peer on a
# slow machine, never fail a right one).
# Then the host must finish.
cat > "$work/first_get.py" <<'PY'
"""first_get.py FILE MARK -- PROGRAM ARGS...: runs PROGRAM (its process id
in MARK.pid); MARK is made at its second close of FILE after an open for
writing (or five seconds after the first)."""
import ctypes, os, select, sys
path, mark, argv = sys.argv[1], sys.argv[2], sys.argv[4:]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path), 0x8) < 0:  # IN_CLOSE_WRITE
    sys.exit("first_get.py: inotify: " + os.strerror(ctypes.get_errno()))
if os.fork() == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for n in (0, 1, 2):
        os.dup2(null, n)
    closes = 0
    while closes < 2 and select.select([fd], [], [], 300 if closes == 0 else 5)[0]:
        closes += len(os.read(fd, 4096)) // 16      # one event: 16 bytes, no name
    if closes:
        open(mark, "w").close()
    os._exit(0)
with open(mark + ".pid", "w") as f:
    f.write("%d\n" % os.getpid())
os.execvp(argv[0], argv)
PY
# The fields that tell whether anyone wrote: sequence, valueA, valueB, valueC.
fields() { # file
  vekctl show --json "$1" | "$PYTHON" -c '
import json, sys
r = json.load(sys.stdin)
print("sequence %(sequence)d valueA %(valueA)d valueB %(valueB)d valueC %(valueC)d" % r)'
}
stale_with() { # label peer
  local label="stale request, $1" d out status=0 stale left failures
  d=$(mktemp -d "$work/stale.XXXXXX")
  cp "$bin/c_host" "$d/host"
  vekctl init "$d/vek_ctrl.tmp" >/dev/null
  vekctl set "$d/vek_ctrl.tmp" shortText=REQ valueA=5 "textA=request 5" >/dev/null
  stale=$(fields "$d/vek_ctrl.tmp")
  failures=${#failed[@]}
  ( "$PYTHON" "$work/first_get.py" "$d/vek_ctrl.tmp" "$d/first-get" -- "$bin/$2" "$d/vek_ctrl.tmp"
    echo $? > "$d/peer.status" ) >"$d/peer.out" 2>&1 &
  # The host starts "peer" beside it: here it waits for the running one.
  # (Its output not the host's: a host that gives up ends its output at once.)
  printf '#!/bin/sh\nexec >/dev/null 2>&1\nwhile [ ! -e "%s/peer.status" ]; do sleep 0.05; done
exit "$(cat "%s/peer.status")"\n' "$d" "$d" > "$d/peer"
  chmod +x "$d/peer"
  for _ in $(seq 1200); do [ -e "$d/first-get" ] || [ -e "$d/peer.status" ] || sleep 0.05; done
  if [ ! -e "$d/first-get" ]; then
    failure "$label: the peer never read the file" "$(cat "$d/peer.out")"
  else
    sleep 2
    left=$(fields "$d/vek_ctrl.tmp")
    [ "$left" = "$stale" ] ||
      failure "$label: the peer wrote over the stale request: [$stale] became [$left]" \
        "$(cat "$d/peer.out")"
  fi
  if [ ${#failed[@]} -ne "$failures" ]; then
    [ ! -e "$d/first-get.pid" ] || kill "$(cat "$d/first-get.pid")" 2>/dev/null || true
    wait
    return
  fi
  out=$(cd "$d" && timeout 300 ./host 3 </dev/null 2>&1) || status=$?
  wait
  if [ "$status" -eq 0 ] && grep -qx "host: 3 rounds done, the peer ended with status 0" <<<"$out" &&
     record_done "$d/vek_ctrl.tmp" 3; then
    pass "$label: round 5 left unanswered, the new host's three rounds served"
  else
    failure "$label (host status $status)" "$out"$'\n'"$(cat "$d/peer.out")"
  fi
}

peers=(c_peer readme_peer vek_peer py_peer)
names=("C peer (examples/c)" "README's C peer" "C++ peer (vek_peer)" "Python peer (peer.py)")
if [ -n "$py_readme_peer" ]; then peers+=("$py_readme_peer"); names+=("Python README's peer"); fi
if [ -n "$csharp" ]; then peers+=("$csharp"); names+=("C# peer"); fi
step "the C host with each peer, $ROUNDS rounds"
for i in "${!peers[@]}"; do c_host_with "${names[$i]}" "${peers[$i]}"; done

step "the Python host with the C peer"
# The control file goes beside the interpreter: one of its own.
"$PYTHON" -m venv --copies --without-pip "$work/pyhost"
py_status=0
out=$(cd "$work" && timeout 600 "$work/pyhost/bin/python3" "$py_doc/examples/host.py" --rounds "$ROUNDS" \
  --timeout 30 --peer "$bin/c_peer" </dev/null 2>&1) || py_status=$?
if [ "$py_status" -eq 0 ] && record_done "$work/pyhost/bin/vek_ctrl.tmp" "$ROUNDS"; then
  pass "Python host, C peer: $ROUNDS rounds"
else
  failure "Python host, C peer (status $py_status)" "$out"
fi

step "a stale request, then each peer, then the C host"
for i in "${!peers[@]}"; do stale_with "${names[$i]}" "${peers[$i]}"; done

# --- Who is there ---------------------------------------------------------------
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Polls COMMAND... every 20 ms for up to SECONDS; its status.
until_true() { # seconds command...
  local end=$(( $(now_ms) + $1 * 1000 ))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$end" ] || return 1
    sleep 0.02
  done
}
# The peer's id in FILE: tailValue bytes 0..3, little-endian.
peer_id_of() { # file
  local h
  h=$(vekctl get "$1" tailValue)
  echo $(( 16#${h:6:2}${h:4:2}${h:2:2}${h:0:2} ))
}
answered_at_least() { # file round
  [ -s "$1" ] && [ "$(vekctl get "$1" valueB 2>/dev/null || echo 0)" -ge "$2" ]
}
# A "peer" for the C host in DIR that runs PEER and keeps what it says and its
# exit status in DIR/run-N (N counting the runs in DIR).  With "linger" it
# stays until DIR/done exists, so that only the peer's id in the record can
# tell the host of the peer's end.
runner() { # dir peer [linger]
  local wait_done=""
  [ -z "${3:-}" ] || wait_done="while [ ! -e \"$1/done\" ]; do sleep 0.05; done"
  cat > "$1/peer" <<EOS
#!/bin/sh
n=1
while ! mkdir "$1/run-\$n" 2>/dev/null; do n=\$((n + 1)); done
"$bin/$2" "\$@" >"$1/run-\$n/out" 2>&1
echo \$? >"$1/run-\$n/s"; mv "$1/run-\$n/s" "$1/run-\$n/status"
$wait_done
exit "\$(cat "$1/run-\$n/status")"
EOS
  chmod +x "$1/peer"
}
run_status() { cat "$1/run-$2/status" 2>/dev/null; } # dir run

# The peer started first, on FILE-KIND "none" (no file yet) or "end" (a file
# an earlier host left at END, its peer's id naming pid 1, which runs), then
# the C host, whose own "peer" only waits for the one already there.
first_with() { # label peer file-kind
  local label="$1, started before its host ($3)" d out status=0 early
  d=$(mktemp -d "$work/first.XXXXXX")
  cp "$bin/c_host" "$d/host"
  if [ "$3" = end ]; then
    vekctl init "$d/vek_ctrl.tmp" >/dev/null
    vekctl set "$d/vek_ctrl.tmp" shortText=END valueA=3 valueB=3 valueC=9 tailValue=01000000 >/dev/null
  fi
  mkdir "$d/early"
  runner "$d/early" "$2"
  "$d/early/peer" "$d/vek_ctrl.tmp" >/dev/null 2>&1 &
  early=$!
  printf '#!/bin/sh\nwhile [ ! -e "%s" ]; do sleep 0.05; done\nexit "$(cat "%s")"\n' \
    "$d/early/run-1/status" "$d/early/run-1/status" > "$d/peer"
  chmod +x "$d/peer"
  # Its watch open (an inotify watch of its own) before the host attaches.
  watching() {
    local p
    for p in $(pgrep -P "$early"); do
      grep -qs 'inotify wd:' /proc/"$p"/fdinfo/* && return 0
    done
    return 1
  }
  if ! until_true 30 watching || [ -e "$d/early/run-1/status" ]; then
    failure "$label: the peer did not wait for its host" "$(cat "$d/early/run-1/out" 2>/dev/null)"
    kill "$early" 2>/dev/null || true
    wait "$early" || true
    return
  fi
  out=$(cd "$d" && timeout 120 ./host 3 </dev/null 2>&1) || status=$?
  wait "$early" || true
  if [ "$status" -eq 0 ] && [ "$(run_status "$d/early" 1)" = 0 ] && record_done "$d/vek_ctrl.tmp" 3; then
    pass "$label: it waited, then served the host's three rounds"
  else
    failure "$label (host status $status, peer status $(run_status "$d/early" 1))" \
      "$out"$'\n'"$(cat "$d/early/run-1/out")"
  fi
}

# The C host in the middle of an exchange killed; its peer must end by itself
# (status 6) within 5 s; then a new C host with a new peer finishes.
host_killed_with() { # label peer
  local label="$1, its host killed" d host t0 took out status=0
  d=$(mktemp -d "$work/hostkill.XXXXXX")
  cp "$bin/c_host" "$d/host"
  runner "$d" "$2"
  (cd "$d" && exec ./host 46340 </dev/null >"$d/host.out" 2>&1) &
  host=$!
  if ! until_true 60 answered_at_least "$d/vek_ctrl.tmp" 10; then
    kill -9 "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
    failure "$label: no tenth answer" "$(cat "$d/host.out")"
    return
  fi
  t0=$(now_ms)
  kill -9 "$host"
  wait "$host" 2>/dev/null || true
  until_true 20 test -e "$d/run-1/status" || true
  took=$(( $(now_ms) - t0 ))
  if [ "$(run_status "$d" 1)" != 6 ] || [ "$took" -ge 5000 ] ||
     ! grep -q 'ended without ending the exchange' "$d/run-1/out"; then
    failure "$label: the peer ended with status [$(run_status "$d" 1)] ${took} ms after its host" \
      "$(tail -n 5 "$d/run-1/out")"
    return
  fi
  out=$(cd "$d" && timeout 120 ./host 3 </dev/null 2>&1) || status=$?
  if [ "$status" -eq 0 ] && [ "$(run_status "$d" 2)" = 0 ] && record_done "$d/vek_ctrl.tmp" 3; then
    pass "$label: the peer ended ${took} ms after it; the restarted host and its new peer finished"
  else
    failure "$label: the restarted host (status $status)" "$out"$'\n'"$(cat "$d/run-2/out")"
  fi
}

# This script's shell as the host (vekctl writes its requests): the peer
# answers round 1, a second peer started then ends at once with status 8 and
# its message, and the first answers round 2 and ends at END.
second_peer_with() { # label peer
  local label="$1, a second peer" d f first second_out second_status=0 t0 took ok=1
  d=$(mktemp -d "$work/second.XXXXXX")
  f=$d/vek_ctrl.tmp
  vekctl init "$f" --owner $$ >/dev/null
  "$bin/$2" "$f" >"$d/first.out" 2>&1 &
  first=$!
  vekctl set "$f" shortText=REQ valueA=1 >/dev/null
  until_true 30 answered_at_least "$f" 1 || ok=0
  t0=$(now_ms)
  second_out=$(timeout 60 "$bin/$2" "$f" </dev/null 2>&1) || second_status=$?
  took=$(( $(now_ms) - t0 ))
  [ "$ok" = 1 ] && [ "$second_status" = 8 ] && [ "$took" -lt 5000 ] &&
    grep -q "another peer (pid $first) already serves host $$" <<<"$second_out" || ok=0
  vekctl set "$f" shortText=REQ valueA=2 >/dev/null
  until_true 30 answered_at_least "$f" 2 || ok=0
  [ "$(peer_id_of "$f")" = "$first" ] || ok=0
  vekctl set "$f" shortText=END >/dev/null
  wait "$first" || ok=0
  if [ "$ok" = 1 ]; then
    pass "$label: it ended in ${took} ms with its message; the first served on"
  else
    kill "$first" 2>/dev/null || true
    failure "$label (status $second_status after ${took} ms)" \
      "second: $second_out"$'\n'"first: $(cat "$d/first.out")"
  fi
}

# The C host with the peer (whose runner stays, so only the peer's id can
# tell the host); the peer killed in the middle: the host ends within 5 s.
peer_killed_with() { # label peer
  local label="$1, killed" d host t0 took status=0 id
  d=$(mktemp -d "$work/peerkill.XXXXXX")
  cp "$bin/c_host" "$d/host"
  runner "$d" "$2" linger
  (cd "$d" && exec ./host 46340 </dev/null >"$d/host.out" 2>&1) &
  host=$!
  if ! until_true 60 answered_at_least "$d/vek_ctrl.tmp" 10; then
    kill -9 "$host" 2>/dev/null || true
    touch "$d/done"
    wait "$host" 2>/dev/null || true
    failure "$label: no tenth answer" "$(cat "$d/host.out")"
    return
  fi
  id=$(peer_id_of "$d/vek_ctrl.tmp")
  t0=$(now_ms)
  kill -9 "$id"
  wait "$host" || status=$?
  took=$(( $(now_ms) - t0 ))
  touch "$d/done"
  if [ "$status" -ne 0 ] && [ "$took" -lt 5000 ] &&
     grep -q "^host: the peer (pid $id) ended without answering round [0-9]*$" "$d/host.out"; then
    pass "$label: the host ended ${took} ms after its peer"
  else
    failure "$label: the host ended with status $status ${took} ms after its peer" \
      "$(tail -n 5 "$d/host.out")"
  fi
}

step "who is there: each peer with the C host"
for i in "${!peers[@]}"; do
  first_with "${names[$i]}" "${peers[$i]}" none
  first_with "${names[$i]}" "${peers[$i]}" end
  host_killed_with "${names[$i]}" "${peers[$i]}"
  second_peer_with "${names[$i]}" "${peers[$i]}"
  peer_killed_with "${names[$i]}" "${peers[$i]}"
done

echo
echo "Round trips per second against the C host ($ROUNDS rounds, rounds 2 and on):"
printf '  %s\n' "${results[@]}"
[ -n "$csharp" ] || echo "  (no C# peer: skipped)"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "ok:   every host and peer of the matrix"
