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
#     round 5 unanswered and serve the new host's rounds.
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

echo
echo "Round trips per second against the C host ($ROUNDS rounds, rounds 2 and on):"
printf '  %s\n' "${results[@]}"
[ -n "$csharp" ] || echo "  (no C# peer: skipped)"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "ok:   every host and peer of the matrix"
