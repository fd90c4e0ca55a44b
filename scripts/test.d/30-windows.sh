# Windows: the 32-bit vek_ctrlDLL.dll (cross-built with MinGW-w64) and the
# check of its export table, imports and version record; then the 64-bit
# build of the same sources with the whole test suite, run under Wine.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_packages g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 \
  googletest wine wine64

stage_start=$(date +%s)
step() { echo "== $* ($(( $(date +%s) - stage_start )) s)"; }

step "32-bit DLL (preset mingw-i686)"
build_preset mingw-i686
OBJDUMP=i686-w64-mingw32-objdump WINDRES=i686-w64-mingw32-windres \
  bash "$ROOT/tests/check_dll.sh" "$ROOT/build-i686/vek_ctrlDLL.dll"
# A 32-bit C host links through the import library and binds the exports by
# their plain names (no leading underscore, no @N).
i686-w64-mingw32-gcc -Wall -Wextra -Werror -I"$ROOT/include" "$ROOT/tests/c_api_test.c" \
  "$ROOT/build-i686/libvek_ctrlDLL.dll.a" -o "$ROOT/build-i686/c_api_test.exe"
bound=$(i686-w64-mingw32-objdump -p "$ROOT/build-i686/c_api_test.exe" |
  sed -n '/DLL Name: vek_ctrlDLL.dll/,/^$/p' | awk 'NR>2 && NF>=3{print $3}' | sort | tr '\n' ' ')
if [ "$bound" != "DllVekCtrlGet DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ]; then
  echo "FAIL: a 32-bit host binds [$bound] from vek_ctrlDLL.dll"
  exit 1
fi
echo "ok:   a 32-bit host links through libvek_ctrlDLL.dll.a and imports: $bound"

step "64-bit build with the tests (preset mingw-x64)"
build_preset mingw-x64

# One Wine prefix for the build, the same one the test preset names.  Its
# first start takes several seconds; a persistent wineserver spares every
# test program the server start-up.
export WINEPREFIX="$ROOT/build-x64/wineprefix" WINEDEBUG=-all DISPLAY=
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "setting up the Wine prefix $WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w
fi
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# Start Wine's own services now, with nothing of ours as their output: the
# first program to start them hands them its standard error, and a service
# of a persistent server holding the pipe of a test would keep CTest waiting
# for that test's output to end.
"$wine" wineboot </dev/null >/dev/null 2>&1

step "test suite under Wine"
# One after another: several cases measure waits of nine seconds.
test_preset mingw-x64 -j 1
step "done"
