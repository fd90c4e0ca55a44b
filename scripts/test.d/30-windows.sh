# Windows: the 32-bit vek_ctrlDLL.dll (cross-built with MinGW-w64), checked
# from its headers and then running the whole test suite under 32-bit Wine;
# the 64-bit build of the same sources with the whole suite under wine64; the
# read-only case of each as an unprivileged user; a Windows host under Wine
# exchanging records with a native peer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need windows

step "machine set-up for Wine (scripts/setup-wine.sh)"
# The prefixes the test presets name, and one of an unprivileged user's own
# (kept between runs: its creation takes about twenty seconds).
user_dir=${TMPDIR:-/tmp}/vek_ctrl_wine_user_$(printf %s "$ROOT" | md5sum | cut -c1-8)
user_prefix=$user_dir/prefix
mkdir -p "$user_dir"
chmod 755 "$user_dir"
bash "$ROOT/scripts/setup-wine.sh" "$ROOT/build-i686/wineprefix" "$ROOT/build-x64/wineprefix"
bash "$ROOT/scripts/setup-wine.sh" --user nobody "$user_prefix"

wineserver=$WINESERVER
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

# A host links through the import library and binds the exports by their
# plain names (on 32-bit Windows: no leading underscore, no @N).
host_binds_plain_names() { # build-dir objdump
  local bound
  bound=$("$2" -p "$1/tests/c_api_dll_test.exe" |
    sed -n '/DLL Name: vek_ctrlDLL.dll/,/^$/p' | awk 'NR>2 && NF>=3{print $3}' | sort | tr '\n' ' ')
  if [ "$bound" != "DllVekCtrlGet DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ]; then
    echo "FAIL: a host binds [$bound] from vek_ctrlDLL.dll"
    return 1
  fi
  echo "ok:   a host links through libvek_ctrlDLL.dll.a and imports: $bound"
}

# Everything for one build: build, check the DLL, the whole suite under Wine
# (one test after another: several cases measure waits of nine seconds), the
# read-only case as user nobody, the run-time calls of a Get and a Set; for
# the product (i686) also the DLL's headers and a Windows host with a native
# peer.
windows_build() { # label preset build-dir wine-loader mingw-triple
  local label=$1 preset=$2 dir=$ROOT/$3 wine=$4 triple=$5
  step "$label: build (preset $preset)"
  if ! build_preset "$preset"; then
    echo "FAIL: $label build"
    failed+=("$label build")
    return 0
  fi
  step "$label: both DLLs' headers, exports, imports and version records"
  local machine=i386
  [ "$label" = i686 ] || machine=x86_64
  check "$label DLL headers" env MACHINE=$machine OBJDUMP="$triple-objdump" \
    WINDRES="$triple-windres" bash "$ROOT/tests/check_dll.sh" "$dir/vek_ctrlDLL.dll"
  check "$label watch DLL headers" env MACHINE=$machine OBJDUMP="$triple-objdump" \
    WINDRES="$triple-windres" IMPORTS="kernel32.dll msvcrt.dll" \
    bash "$ROOT/tests/check_dll.sh" "$dir/vek_ctrl_watch.dll" vek_ctrl_watch.dll \
    VekCtrlWatchCancel VekCtrlWatchClose VekCtrlWatchOpen VekCtrlWatchWait
  check "$label host imports" host_binds_plain_names "$dir" "$triple-objdump"
  step "$label: test suite under Wine ($wine)"
  start_server "$dir/wineprefix" "$wine"
  check "$label test suite" test_preset "$preset" -j 1
  step "$label: read-only case as user nobody"
  check "$label read-only case" read_only_case "$dir" "$wine"
  step "$label: run-time calls of a Get and a Set (Wine's relay trace)"
  check "$label run-time calls" bash "$ROOT/tests/check_runtime_calls.sh" "$wine" \
    "$dir/vek_ctrlDLL.dll" "$ROOT/include" "$dir/libvek_ctrlDLL.dll.a" "$triple-gcc"
  if [ "$label" = i686 ]; then
    step "$label: Windows host under Wine with a native peer"
    check "Wine/native exchange" wine_native_exchange "$dir"
  fi
  stop_servers
  servers=()
}
wine_native_exchange() { # windows-build-dir
  (cd "$ROOT" && cmake --preset default >/dev/null &&
    cmake --build --preset default -j "$JOBS" --target vek_peer vek_test_peer vek_watch_peer vekctl) &&
    bash "$ROOT/tests/check_wine_native.sh" "$1" "$ROOT/build"
}

windows_build i686 mingw-i686 build-i686 "$WINE32" i686-w64-mingw32
windows_build x86_64 mingw-x64 build-x64 "$WINE64" x86_64-w64-mingw32
step "done"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
