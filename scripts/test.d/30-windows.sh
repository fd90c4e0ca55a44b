# Windows: the 32-bit vek_ctrlDLL.dll (cross-built with MinGW-w64), checked
# from its headers and then running the whole test suite under 32-bit Wine;
# the 64-bit build of the same sources with the whole suite under wine64; the
# read-only case of each as an unprivileged user; a Windows host under Wine
# exchanging records with a native peer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need windows

stage_start=$(date +%s)
step() { echo "== $* ($(( $(date +%s) - stage_start )) s)"; }

step "machine set-up for Wine (scripts/setup-wine.sh)"
# The prefixes the test presets name, and one of an unprivileged user's own
# (kept between runs: its creation takes about twenty seconds).
user_dir=${TMPDIR:-/tmp}/vek_ctrl_wine_user_$(printf %s "$ROOT" | md5sum | cut -c1-8)
user_prefix=$user_dir/prefix
mkdir -p "$user_dir"
chmod 755 "$user_dir"
bash "$ROOT/scripts/setup-wine.sh" "$ROOT/build-i686/wineprefix" "$ROOT/build-x64/wineprefix"
bash "$ROOT/scripts/setup-wine.sh" --user nobody "$user_prefix"

wineserver=/usr/lib/wine/wineserver
export WINEDEBUG=-all DISPLAY=
servers=()
# Every part runs even when an earlier one failed; the stage fails at the end.
failed=()
check() { # what command...
  local what=$1
  shift
  "$@" || { echo "FAIL: $what"; failed+=("$what"); }
}
stop_servers() {
  local p
  for p in "${servers[@]}"; do WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1 || true; done
  runuser -u nobody -- env WINEPREFIX="$user_prefix" "$wineserver" -k >/dev/null 2>&1 || true
}
trap stop_servers EXIT

# A persistent wineserver for a prefix spares every test program the server
# start-up.  Wine's own services are started now, with nothing of ours as
# their output: the first program to start them hands them its standard
# error, and a service of a persistent server holding the pipe of a test
# would keep CTest waiting for that test's output to end.
start_server() { # prefix wine-loader
  export WINEPREFIX=$1
  "$wineserver" -p
  servers+=("$1")
  "$2" wineboot </dev/null >/dev/null 2>&1
}

# The read-only case of windows_test as the unprivileged user: Wine run as
# root writes a read-only file (root passes the Unix mode bits), so there the
# case skips itself; here it must run and pass.  The programs are copied where
# that user can reach them.
read_only_case() { # build-dir wine-loader
  local work
  work=$(mktemp -d "$user_dir/run.XXXXXX")
  cp "$1/tests/windows_test.exe" "$1/tests/vek_test_peer.exe" "$1/tests/vek_ctrlDLL.dll" "$work/"
  chmod -R a+rX "$work"
  local out
  out=$(cd "$work" && runuser -u nobody -- env WINEPREFIX="$user_prefix" WINEDEBUG=-all DISPLAY= \
    "$2" "$work/windows_test.exe" --gtest_filter='WindowsTest.ReadOnly*' 2>&1) || true
  rm -rf "$work"
  echo "$out" | grep -E '^\[ *(OK|SKIPPED|FAILED) *\]|error|Failure' || true
  if ! grep -q '^\[       OK \] WindowsTest.ReadOnly' <<<"$out"; then
    echo "$out"
    echo "FAIL: the read-only case did not run and pass as user nobody"
    return 1
  fi
}

step "32-bit DLL with the test suite (preset mingw-i686)"
build_preset mingw-i686
OBJDUMP=i686-w64-mingw32-objdump WINDRES=i686-w64-mingw32-windres \
  bash "$ROOT/tests/check_dll.sh" "$ROOT/build-i686/vek_ctrlDLL.dll"
OBJDUMP=i686-w64-mingw32-objdump WINDRES=i686-w64-mingw32-windres IMPORTS="kernel32.dll msvcrt.dll" \
  bash "$ROOT/tests/check_dll.sh" "$ROOT/build-i686/vek_ctrl_watch.dll" vek_ctrl_watch.dll \
  VekCtrlWatchCancel VekCtrlWatchClose VekCtrlWatchOpen VekCtrlWatchWait
# A 32-bit C host links through the import library and binds the exports by
# their plain names (no leading underscore, no @N).
bound=$(i686-w64-mingw32-objdump -p "$ROOT/build-i686/tests/c_api_dll_test.exe" |
  sed -n '/DLL Name: vek_ctrlDLL.dll/,/^$/p' | awk 'NR>2 && NF>=3{print $3}' | sort | tr '\n' ' ')
if [ "$bound" != "DllVekCtrlGet DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ]; then
  echo "FAIL: a 32-bit host binds [$bound] from vek_ctrlDLL.dll"
  exit 1
fi
echo "ok:   a 32-bit host links through libvek_ctrlDLL.dll.a and imports: $bound"

step "32-bit test suite under Wine (i386 loader under qemu-i386)"
start_server "$ROOT/build-i686/wineprefix" /usr/lib/wine/wine
# One after another: several cases measure waits of nine seconds.
check "i686 test suite" test_preset mingw-i686 -j 1
step "32-bit read-only case as user nobody"
check "i686 read-only case" read_only_case "$ROOT/build-i686" /usr/lib/wine/wine
step "32-bit run-time calls of a Get and a Set (Wine's relay trace)"
check "i686 run-time calls" bash "$ROOT/tests/check_runtime_calls.sh" /usr/lib/wine/wine \
  "$ROOT/build-i686/vek_ctrlDLL.dll" "$ROOT/include" "$ROOT/build-i686/libvek_ctrlDLL.dll.a" \
  i686-w64-mingw32-gcc

step "32-bit Windows host under Wine with a native peer"
(cd "$ROOT" && cmake --preset default >/dev/null &&
  cmake --build --preset default -j "$JOBS" --target vek_peer vek_test_peer vekctl)
check "Wine/native exchange" bash "$ROOT/tests/check_wine_native.sh" "$ROOT/build-i686" "$ROOT/build"
stop_servers
servers=()

step "64-bit build with the test suite (preset mingw-x64)"
build_preset mingw-x64
step "64-bit test suite under wine64"
start_server "$ROOT/build-x64/wineprefix" /usr/lib/wine/wine64
check "x86_64 test suite" test_preset mingw-x64 -j 1
step "64-bit read-only case as user nobody"
check "x86_64 read-only case" read_only_case "$ROOT/build-x64" /usr/lib/wine/wine64
step "64-bit run-time calls of a Get and a Set (Wine's relay trace)"
check "x86_64 run-time calls" bash "$ROOT/tests/check_runtime_calls.sh" /usr/lib/wine/wine64 \
  "$ROOT/build-x64/vek_ctrlDLL.dll" "$ROOT/include" "$ROOT/build-x64/libvek_ctrlDLL.dll.a" \
  x86_64-w64-mingw32-gcc
step "done"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
