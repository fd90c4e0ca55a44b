# Packaging, as a user meets it:
#   the header alone in every language mode it supports;
#   a plain Release build with Unix Makefiles (no preset), installed into a
#   temporary prefix and used by a program outside the tree, through
#   find_package and through pkg-config;
#   scripts/package.sh: the three Debian packages and the two Windows zips
#   (their i686 and x86_64 Release builds include vekctl.exe);
#   every file of each zip, its SHA256SUMS, the 32-bit DLL's version record;
#   the x86_64 zip used by a MinGW program (find_package, pkg-config), run under Wine;
#   hosts built with Microsoft's conventions (clang, lld-link) against
#   vek_ctrlDLL.lib alone: the 32-bit one imports the five plain names, the
#   64-bit one runs under Wine against the zip's DLL;
#   lintian on the Debian packages, then dpkg -i, vekctl --version, the
#   pkg-config and CMake programs against the installed copy, the Python
#   module's tests against the installed python3-vek-ctrl, dpkg -r.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base package windows python

stage_start=$(date +%s)
step() { echo "== $* ($(( $(date +%s) - stage_start )) s)"; }
fail() { echo "FAIL: $*"; exit 1; }

BUILD=$ROOT/build-package
DIST=$BUILD/dist
export DIST
mkdir -p "$BUILD"
work=$(mktemp -d)
deb_installed=0
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
cleanup() {
  if [ "$deb_installed" = 1 ]; then
    dpkg -r python3-vek-ctrl vekctl libvek-ctrl-dev libvek-ctrl1 >/dev/null 2>&1 || true
  fi
  [ -z "${WINEPREFIX:-}" ] || "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
version=$(vek_version)

# ---------------------------------------------------------------------------
step "the header in every language mode"
bash "$ROOT/tests/check_header.sh"

# ---------------------------------------------------------------------------
step "native Release build, Unix Makefiles, no preset"
cmake -S "$ROOT" -B "$BUILD/release-make" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
  -DVEK_CTRL_WERROR=ON >/dev/null
cmake --build "$BUILD/release-make" -j "$JOBS" >/dev/null

step "install into a temporary prefix"
prefix=$work/prefix
cmake --install "$BUILD/release-make" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$BUILD/release-make/CMakeCache.txt")
expected="bin/vekctl include/vek_ctrl.h $libdir/cmake/vek_ctrl/vek_ctrlConfig.cmake \
$libdir/cmake/vek_ctrl/vek_ctrlConfigVersion.cmake $libdir/cmake/vek_ctrl/vek_ctrlTargets-release.cmake \
$libdir/cmake/vek_ctrl/vek_ctrlTargets.cmake $libdir/libvek_ctrl.so $libdir/libvek_ctrl.so.1 \
$libdir/libvek_ctrl.so.1.0.0 $libdir/pkgconfig/vek_ctrl.pc share/doc/vek_ctrl/LICENSE share/doc/vek_ctrl/README.md "
[ "$installed" == "$expected" ] || fail "installed [$installed], want [$expected]"
echo "ok:   installed exactly: $installed"
soname=$(readelf -d "$prefix/$libdir/libvek_ctrl.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" == libvek_ctrl.so.1 ] || fail "SONAME [$soname]"
[ "$(readlink "$prefix/$libdir/libvek_ctrl.so")" == libvek_ctrl.so.1 ] || fail "libvek_ctrl.so link"
[ "$("$prefix/bin/vekctl" --version)" == "vekctl $version" ] || fail "vekctl --version"

# A program outside the tree, against an installed copy: with find_package
# (PREFIX_PATH given) and with pkg-config (PKG_CONFIG_PATH given, or none for
# a copy in the system).  The control file goes next to the executable.
consume_native() { # label, prefix path or "" for the system's
  local label=$1 pfx=$2 dir=$work/consumer-$1
  cp -r "$ROOT/tests/consumer" "$dir"
  cmake -S "$dir" -B "$dir/cmake" -DCMAKE_BUILD_TYPE=Release ${pfx:+-DCMAKE_PREFIX_PATH="$pfx"} >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  "$dir/cmake/consumer" || fail "$label: the find_package program"
  mkdir -p "$dir/pc"
  local flags
  flags=$(PKG_CONFIG_PATH=${pfx:+$pfx/$libdir/pkgconfig} pkg-config --cflags --libs vek_ctrl)
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$dir/consumer.c" $flags -o "$dir/pc/consumer"
  LD_LIBRARY_PATH=${pfx:+$pfx/$libdir} "$dir/pc/consumer" || fail "$label: the pkg-config program"
  echo "ok:   $label: programs built with find_package and with pkg-config ($flags) run"
}
step "consumer programs against the temporary prefix"
consume_native prefix "$prefix"

# ---------------------------------------------------------------------------
step "scripts/package.sh: Debian packages and Windows zips"
rm -rf "$DIST"
bash "$ROOT/scripts/package.sh" deb zip

# --- Python package in the zips: python/ with the DLLs inside the package ---
zip_python="python/README.md python/examples/host.py python/examples/peer.py \
python/vek_ctrl/__init__.py python/vek_ctrl/_native.py python/vek_ctrl/_record.py \
python/vek_ctrl/_watch.py python/vek_ctrl/vek_ctrlDLL.dll python/vek_ctrl/vek_ctrl_watch.dll"
# --- end of the Python package ---

step "the zips"
for arch in win32 win64; do
  zip=$DIST/vek_ctrl-$version-$arch.zip
  [ -f "$zip" ] || fail "no $zip"
  rm -rf "${work:?}/$arch" && mkdir -p "$work/$arch"
  (cd "$work/$arch" && cmake -E tar xf "$zip")
  files=$(cd "$work/$arch" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  want="LICENSE README.md SHA256SUMS bin/vek_ctrlDLL.dll bin/vekctl.exe include/vek_ctrl.h \
lib/cmake/vek_ctrl/vek_ctrlConfig.cmake lib/cmake/vek_ctrl/vek_ctrlConfigVersion.cmake \
lib/cmake/vek_ctrl/vek_ctrlTargets-release.cmake lib/cmake/vek_ctrl/vek_ctrlTargets.cmake \
lib/libvek_ctrlDLL.dll.a lib/pkgconfig/vek_ctrl.pc lib/vek_ctrlDLL.def lib/vek_ctrlDLL.lib $zip_python "
  [ "$files" == "$want" ] || fail "$(basename "$zip") holds [$files], want [$want]"
  (cd "$work/$arch" && sha256sum --quiet -c SHA256SUMS) || fail "$(basename "$zip"): SHA256SUMS"
  [ "$(wc -l < "$work/$arch/SHA256SUMS")" -eq $(( $(wc -w <<<"$want") - 1 )) ] ||
    fail "$(basename "$zip"): SHA256SUMS does not list every file"
  echo "ok:   $(basename "$zip"): every file, SHA256SUMS checked"
done
OBJDUMP=i686-w64-mingw32-objdump WINDRES=i686-w64-mingw32-windres \
  bash "$ROOT/tests/check_dll.sh" "$work/win32/bin/vek_ctrlDLL.dll"

# ---------------------------------------------------------------------------
step "Wine prefix"
export WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all DISPLAY=
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w
fi
# One server for every program below; Wine's services started with no
# output of ours attached.
"$wineserver" -p
"$wine" wineboot </dev/null >/dev/null 2>&1

step "MinGW x86_64 programs against the win64 zip, under Wine"
z64=$work/win64
dir=$work/consumer-mingw
cp -r "$ROOT/tests/consumer" "$dir"
cmake -S "$dir" -B "$dir/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-x86_64.cmake" -Dvek_ctrl_DIR="$z64/lib/cmake/vek_ctrl" >/dev/null
cmake --build "$dir/cmake" >/dev/null
mkdir -p "$dir/pc"
flags=$(PKG_CONFIG_LIBDIR=$z64/lib/pkgconfig pkg-config --cflags --libs vek_ctrl)
# shellcheck disable=SC2086
x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -Werror "$dir/consumer.c" $flags -o "$dir/pc/consumer.exe"
for exe in "$dir/cmake/consumer.exe" "$dir/pc/consumer.exe"; do
  cp "$z64/bin/vek_ctrlDLL.dll" "$(dirname "$exe")/"
  "$wine" "$exe" </dev/null || fail "$exe under Wine"
done
echo "ok:   MinGW programs built with find_package and with pkg-config ($flags) run under Wine"
[ "$("$wine" "$z64/bin/vekctl.exe" --version </dev/null | tr -d '\r')" == "vekctl $version" ] || fail "vekctl.exe --version"

step "hosts built with Microsoft's conventions against vek_ctrlDLL.lib alone"
# kernel32's import libraries for the hosts, made the same way.
for arch in i686 x86_64; do
  case $arch in
    i686)   zipdir=$work/win32 machine=i386
            k32=$'GetStdHandle@4\nWriteFile@20\nExitProcess@4\nGetLastError@0\nSetLastError@4' ;;
    x86_64) zipdir=$work/win64 machine=i386:x86-64
            k32=$'GetStdHandle\nWriteFile\nExitProcess\nGetLastError\nSetLastError' ;;
  esac
  d=$work/msvc-$arch
  mkdir -p "$d"
  printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n' "$k32" > "$d/kernel32.def"
  llvm-dlltool-14 -m "$machine" -k -d "$d/kernel32.def" -l "$d/kernel32.lib"
  clang-14 --target=$arch-pc-windows-msvc -fms-compatibility -fms-extensions -fno-builtin -O1 \
    -Wall -Wextra -Werror -I"$zipdir/include" -c "$ROOT/tests/consumer/msvc_host.c" -o "$d/host.obj"
  lld-link-14 /nologo /subsystem:console /entry:HostMain /nodefaultlib /out:"$d/msvc_host.exe" \
    "$d/host.obj" "$zipdir/lib/vek_ctrlDLL.lib" "$d/kernel32.lib"
  bound=$(x86_64-w64-mingw32-objdump -p "$d/msvc_host.exe" 2>/dev/null ||
          i686-w64-mingw32-objdump -p "$d/msvc_host.exe")
  bound=$(sed -n '/DLL Name: vek_ctrlDLL.dll/,/^$/p' <<<"$bound" | awk 'NR>2 && NF>=3{print $3}' | sort | tr '\n' ' ')
  [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ] ||
    fail "the $arch host imports [$bound] from vek_ctrlDLL.dll"
  echo "ok:   $arch host linked by lld-link against vek_ctrlDLL.lib imports: $bound"
done
cp "$work/win64/bin/vek_ctrlDLL.dll" "$work/msvc-x86_64/"
out=$("$wine" "$work/msvc-x86_64/msvc_host.exe" </dev/null | tr -d '\r') || fail "the x86_64 lld-link host under Wine: $out"
[ "$out" == "msvc host ok: vek_ctrl $version" ] || fail "the x86_64 lld-link host said [$out]"
echo "ok:   $out (under Wine)"

# ---------------------------------------------------------------------------
step "lintian"
lint=$(lintian --tag-display-limit 0 "$DIST"/*.deb 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lint" ] || echo "$lint"
if grep -q '^E:' <<<"$lint"; then fail "lintian reports errors"; fi
echo "ok:   lintian: no errors"

step "dpkg -i, use, dpkg -r"
for p in libvek-ctrl1 libvek-ctrl-dev vekctl python3-vek-ctrl; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$p is installed already; this step installs and removes its own copy"
  fi
done
deb_installed=1
$sudo dpkg -i "$DIST"/libvek-ctrl1_*.deb "$DIST"/libvek-ctrl-dev_*.deb "$DIST"/vekctl_*.deb \
  "$DIST"/python3-vek-ctrl_*_all.deb >/dev/null
[ "$(vekctl --version)" == "vekctl $version" ] || fail "installed vekctl --version: $(vekctl --version)"
echo "ok:   $(command -v vekctl) --version: vekctl $version"
consume_native system ""
# --- Python package: the module's tests against the installed copy (nothing
# of the source tree on the path; the record, its failures and the watch,
# without the nine-second lock case that stage 12 runs) ---
(
  cd /
  unset PYTHONPATH LD_LIBRARY_PATH VEK_CTRL_BUILD
  export PYTHONDONTWRITEBYTECODE=1
  where=$(/usr/bin/python3 -c 'import vek_ctrl; print(vek_ctrl.__file__)')
  [ "$where" == /usr/lib/python3/dist-packages/vek_ctrl/__init__.py ] ||
    fail "vek_ctrl imported from $where"
  /usr/bin/python3 -m pytest -p no:cacheprovider -q -r a -k "not locked" \
    "$ROOT/bindings/python/tests/test_record.py" "$ROOT/bindings/python/tests/test_errors.py" \
    "$ROOT/bindings/python/tests/test_watch.py"
) || fail "the installed Python module"
echo "ok:   python3-vek-ctrl: vek_ctrl imported from /usr/lib/python3/dist-packages, its tests pass"
# --- end of the Python package ---
$sudo dpkg -r python3-vek-ctrl vekctl libvek-ctrl-dev libvek-ctrl1 >/dev/null
deb_installed=0
left=$(dpkg-query -W -f='${Package} ${Status}\n' libvek-ctrl1 libvek-ctrl-dev vekctl python3-vek-ctrl \
  2>/dev/null |
  grep ' installed$' || true)
[ -z "$left" ] || fail "still installed: $left"
for f in /usr/bin/vekctl /usr/include/vek_ctrl.h /usr/lib/*/libvek_ctrl.so* \
         /usr/lib/python3/dist-packages/vek_ctrl; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
echo "ok:   the four packages removed, nothing of theirs left"
step "done"
