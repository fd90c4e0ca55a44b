# Packaging, as a user meets it:
#   the header alone in every language mode it supports;
#   a plain Release build with Unix Makefiles (no preset), installed into a
#   temporary prefix and used by programs outside the tree, through
#   find_package and through pkg-config: the consumer program, and the C
#   host (examples/c) that starts the C peer and exchanges rounds with it
#   through the watch;
#   scripts/package.sh: the three Debian packages and the two Windows zips
#   (their i686 and x86_64 Release builds include vekctl.exe), each zip one
#   folder named like it;
#   every file of each zip, its SHA256SUMS, both DLLs of both zips (exports,
#   imports, version record);
#   the zips used by MinGW programs (find_package, pkg-config): the consumer
#   and the C host and peer, run under Wine (64 and 32 bit);
#   hosts built with Microsoft's conventions (clang, lld-link) against the
#   zips' .lib files alone: msvc_host.c imports the five plain names, and the
#   C host and peer, on Wine's C run-time, exchange rounds under Wine (64 and
#   32 bit);
#   lintian on the Debian packages, then dpkg -i, vekctl --version, the
#   pkg-config and CMake programs against the installed copy, the Python
#   module's tests against the installed python3-vek-ctrl, dpkg -r.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base package windows msvc python

fail() { echo "FAIL: $*"; exit 1; }

BUILD=$ROOT/build-package
DIST=$BUILD/dist
export DIST
mkdir -p "$BUILD"
work=$(mktemp -d)
deb_installed=0
wineserver=$WINESERVER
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
expected="bin/vekctl include/vek_ctrl.h include/vek_ctrl_watch.h $libdir/cmake/vek_ctrl/vek_ctrlConfig.cmake \
$libdir/cmake/vek_ctrl/vek_ctrlConfigVersion.cmake $libdir/cmake/vek_ctrl/vek_ctrlTargets-release.cmake \
$libdir/cmake/vek_ctrl/vek_ctrlTargets.cmake $libdir/libvek_ctrl.so $libdir/libvek_ctrl.so.1 \
$libdir/libvek_ctrl.so.1.0.0 $libdir/libvek_ctrl_watch.so $libdir/libvek_ctrl_watch.so.1 \
$libdir/libvek_ctrl_watch.so.1.0.0 $libdir/pkgconfig/vek_ctrl.pc $libdir/pkgconfig/vek_ctrl_watch.pc \
share/doc/vek_ctrl/CHANGELOG.md share/doc/vek_ctrl/CONTRIBUTING.md share/doc/vek_ctrl/LICENSE \
share/doc/vek_ctrl/README.md share/doc/vek_ctrl/bench/README.md share/doc/vek_ctrl/bench/watch-latency.png \
share/doc/vek_ctrl/bindings/csharp/Peer.cs \
share/doc/vek_ctrl/bindings/csharp/README.md share/doc/vek_ctrl/bindings/csharp/VekCtrl.cs \
share/doc/vek_ctrl/bindings/python/README.md share/doc/vek_ctrl/docs/design.md \
share/doc/vek_ctrl/docs/guide.md share/doc/vek_ctrl/docs/vekctl.md share/doc/vek_ctrl/docs/windows.md \
share/doc/vek_ctrl/examples/host.c share/doc/vek_ctrl/examples/peer.c \
share/doc/vek_ctrl/tests/model/README.md share/doc/vek_ctrl/tests/reliability/README.md \
share/man/man1/vekctl.1.gz "
[ "$installed" == "$expected" ] || fail "installed [$installed], want [$expected]"
echo "ok:   installed exactly: $installed"
for lib in vek_ctrl vek_ctrl_watch; do
  soname=$(readelf -d "$prefix/$libdir/lib$lib.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" == "lib$lib.so.1" ] || fail "lib$lib: SONAME [$soname]"
  [ "$(readlink "$prefix/$libdir/lib$lib.so")" == "lib$lib.so.1" ] || fail "lib$lib.so link"
done
[ "$("$prefix/bin/vekctl" --version)" == "vekctl $version" ] || fail "vekctl --version"

# The consumer program and the C host and peer, as a user's project: the
# files of tests/consumer and examples/c in one folder.
consumer_dir() { # dir
  cp -r "$ROOT/tests/consumer" "$1"
  cp "$ROOT/examples/c/host.c" "$ROOT/examples/c/peer.c" "$1/"
}

# Runs the C host, which starts the C peer beside it, for three rounds, in a
# fresh folder of their own (the control file goes beside the host) with any
# further files (the DLLs).  RUN: the loader (Wine) or nothing.
exchange() { # label host peer [file...]
  local label=$1 host=$2 peer=$3
  shift 3
  local run_dir out
  run_dir=$(mktemp -d "$work/exchange.XXXXXX")
  cp "$host" "$peer" "$@" "$run_dir/"
  out=$(cd "$run_dir" && timeout 300 ${RUN:-} "./$(basename "$host")" 3 </dev/null 2>&1 | tr -d '\r') ||
    { echo "$out"; fail "$label: the C host and peer"; }
  grep -q '^host: round 3 answered, sequence [0-9]*, result 9: "round 3 done"$' <<<"$out" &&
    grep -q '^host: 3 rounds done, the peer ended with status 0$' <<<"$out" ||
    { echo "$out"; fail "$label: the C host and peer did not finish three rounds"; }
  echo "ok:   $label: the C host and peer exchanged three rounds through the watch"
}

# Programs outside the tree, against an installed copy: with find_package
# (PREFIX_PATH given) and with pkg-config (PKG_CONFIG_PATH given, or none for
# a copy in the system).  The control file goes next to the executable.
consume_native() { # label, prefix path or "" for the system's
  local label=$1 pfx=$2 dir=$work/consumer-$1
  consumer_dir "$dir"
  cmake -S "$dir" -B "$dir/cmake" -DCMAKE_BUILD_TYPE=Release ${pfx:+-DCMAKE_PREFIX_PATH="$pfx"} >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  "$dir/cmake/consumer" || fail "$label: the find_package program"
  exchange "$label, find_package" "$dir/cmake/host" "$dir/cmake/peer"
  mkdir -p "$dir/pc"
  local flags p
  flags=$(PKG_CONFIG_PATH=${pfx:+$pfx/$libdir/pkgconfig} pkg-config --cflags --libs vek_ctrl vek_ctrl_watch)
  for p in consumer host peer; do
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Wextra -pedantic -Werror "$dir/$p.c" $flags -o "$dir/pc/$p"
  done
  export LD_LIBRARY_PATH=${pfx:+$pfx/$libdir}
  "$dir/pc/consumer" || fail "$label: the pkg-config program"
  exchange "$label, pkg-config" "$dir/pc/host" "$dir/pc/peer"
  unset LD_LIBRARY_PATH
  echo "ok:   $label: programs built with find_package and with pkg-config ($flags) run"
}
step "consumer programs against the temporary prefix"
consume_native prefix "$prefix"

# ---------------------------------------------------------------------------
step "scripts/package.sh: Debian packages and Windows zips"
rm -rf "$DIST"
bash "$ROOT/scripts/package.sh" deb zip

# --- Python package in the zips: bindings/python/ with the DLLs inside the package ---
zip_python="bindings/python/README.md bindings/python/examples/host.py bindings/python/examples/peer.py \
bindings/python/vek_ctrl/__init__.py bindings/python/vek_ctrl/_header.py bindings/python/vek_ctrl/_native.py \
bindings/python/vek_ctrl/_record.py bindings/python/vek_ctrl/_version.py bindings/python/vek_ctrl/_watch.py \
bindings/python/vek_ctrl/py.typed bindings/python/vek_ctrl/vek_ctrlDLL.dll \
bindings/python/vek_ctrl/vek_ctrl_watch.dll"
# --- end of the Python package ---

step "the zips"
# Each unpacks into one folder named like it; $work/win32 and $work/win64
# name those folders from here on.
for arch in win32 win64; do
  name=vek_ctrl-$version-$arch
  zip=$DIST/$name.zip
  [ -f "$zip" ] || fail "no $zip"
  rm -rf "${work:?}/unpacked-$arch" && mkdir -p "$work/unpacked-$arch"
  (cd "$work/unpacked-$arch" && cmake -E tar xf "$zip")
  top=$(cd "$work/unpacked-$arch" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | tr '\n' ' ')
  [ "$top" == "$name " ] || fail "$name.zip unpacks into [$top], not one folder $name"
  ln -sfn "$work/unpacked-$arch/$name" "$work/$arch"
  files=$(cd "$work/$arch/" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  want="CHANGELOG.md CONTRIBUTING.md LICENSE README.md SHA256SUMS bench/README.md bench/watch-latency.png \
bin/vek_ctrlDLL.dll \
bin/vek_ctrl_watch.dll bin/vekctl.exe bindings/csharp/Peer.cs bindings/csharp/README.md \
bindings/csharp/VekCtrl.cs $zip_python docs/design.md docs/guide.md docs/vekctl.md docs/windows.md examples/host.c examples/peer.c include/vek_ctrl.h include/vek_ctrl_watch.h \
lib/cmake/vek_ctrl/vek_ctrlConfig.cmake lib/cmake/vek_ctrl/vek_ctrlConfigVersion.cmake \
lib/cmake/vek_ctrl/vek_ctrlTargets-release.cmake lib/cmake/vek_ctrl/vek_ctrlTargets.cmake \
lib/libvek_ctrlDLL.dll.a lib/libvek_ctrl_watch.dll.a lib/pkgconfig/vek_ctrl.pc \
lib/pkgconfig/vek_ctrl_watch.pc lib/vek_ctrlDLL.def lib/vek_ctrlDLL.lib lib/vek_ctrl_watch.def \
lib/vek_ctrl_watch.lib tests/model/README.md tests/reliability/README.md "
  [ "$files" == "$want" ] || fail "$name.zip holds [$files], want [$want]"
  (cd "$work/$arch/" && sha256sum --quiet -c SHA256SUMS) || fail "$name.zip: SHA256SUMS"
  [ "$(wc -l < "$work/$arch/SHA256SUMS")" -eq $(( $(wc -w <<<"$want") - 1 )) ] || fail "$name.zip: SHA256SUMS does not list every file"
  echo "ok:   $name.zip: one folder $name/, every file, SHA256SUMS checked"
done
# Both DLLs of both zips: exports, imports, version record.
watch_exports=(VekCtrlWatchCancel VekCtrlWatchClose VekCtrlWatchOpen VekCtrlWatchWait)
for arch in win32 win64; do
  case $arch in
    win32) machine=i386 triple=i686-w64-mingw32 ;;
    win64) machine=x86_64 triple=x86_64-w64-mingw32 ;;
  esac
  export MACHINE=$machine OBJDUMP=$triple-objdump WINDRES=$triple-windres
  bash "$ROOT/tests/check_dll.sh" "$work/$arch/bin/vek_ctrlDLL.dll" || fail "$arch: vek_ctrlDLL.dll"
  IMPORTS="kernel32.dll msvcrt.dll" bash "$ROOT/tests/check_dll.sh" "$work/$arch/bin/vek_ctrl_watch.dll" \
    vek_ctrl_watch.dll "${watch_exports[@]}" || fail "$arch: vek_ctrl_watch.dll"
  unset MACHINE OBJDUMP WINDRES
done

# ---------------------------------------------------------------------------
step "Wine prefix"
# One that runs 64-bit and 32-bit programs (scripts/setup-wine.sh).
bash "$ROOT/scripts/setup-wine.sh" "$BUILD/wineprefix"
export WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all DISPLAY=
wine=$WINE64
wine32=$WINE32
# One server for every program below; Wine's services started with no
# output of ours attached.
"$wineserver" -p
"$wine" wineboot </dev/null >/dev/null 2>&1

# The names an executable imports from one DLL, sorted, on one line.
imports_of() { # exe dll
  { x86_64-w64-mingw32-objdump -p "$1" 2>/dev/null || i686-w64-mingw32-objdump -p "$1"; } |
    sed -n "/DLL Name: $2/,/^\$/p" |
    awk 'NR>2 && NF>=3{print $3}' | sort | tr '\n' ' '
}

step "MinGW programs against the zips, under Wine"
for arch in win64 win32; do
  case $arch in
    win64) triple=x86_64-w64-mingw32 toolchain=toolchain-mingw-x86_64.cmake loader=$wine ;;
    win32) triple=i686-w64-mingw32 toolchain=toolchain-mingw-i686.cmake loader=$wine32 ;;
  esac
  z=$work/$arch
  dir=$work/consumer-mingw-$arch
  consumer_dir "$dir"
  cmake -S "$dir" -B "$dir/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain" -Dvek_ctrl_DIR="$z/lib/cmake/vek_ctrl" >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  mkdir -p "$dir/pc"
  flags=$(PKG_CONFIG_LIBDIR=$z/lib/pkgconfig pkg-config --cflags --libs vek_ctrl vek_ctrl_watch)
  for p in consumer host peer; do
    # shellcheck disable=SC2086
    $triple-gcc -std=c99 -Wall -Wextra -pedantic -Werror "$dir/$p.c" $flags -o "$dir/pc/$p.exe"
  done
  for exe in "$dir/cmake/consumer.exe" "$dir/pc/consumer.exe"; do
    cp "$z/bin/vek_ctrlDLL.dll" "$(dirname "$exe")/"
    "$loader" "$exe" </dev/null || fail "$exe under Wine"
  done
  RUN=$loader exchange "$arch MinGW, find_package" "$dir/cmake/host.exe" "$dir/cmake/peer.exe" \
    "$z/bin/vek_ctrlDLL.dll" "$z/bin/vek_ctrl_watch.dll"
  RUN=$loader exchange "$arch MinGW, pkg-config" "$dir/pc/host.exe" "$dir/pc/peer.exe" \
    "$z/bin/vek_ctrlDLL.dll" "$z/bin/vek_ctrl_watch.dll"
  echo "ok:   $arch MinGW programs built with find_package and with pkg-config ($flags) run under Wine"
done
[ "$("$wine" "$work/win64/bin/vekctl.exe" --version </dev/null | tr -d '\r')" == "vekctl $version" ] || fail "vekctl.exe --version"

step "hosts built with Microsoft's conventions against the zips' .lib files alone"
# kernel32's import libraries for msvc_host.c, made the same way.  The C
# host and peer use a C run-time: Wine's ucrtbase, its headers and import
# libraries standing in for Microsoft's (Wine's own i386 import libraries
# carry no safe exception handler tables, hence /safeseh:no).
for arch in i686 x86_64; do
  case $arch in
    i686)   zipdir=$work/win32 machine=i386 loader=$wine32 safeseh=/safeseh:no
            winelib=/usr/lib/i386-linux-gnu/wine/i386-windows
            k32=$'GetStdHandle@4\nWriteFile@20\nExitProcess@4\nGetLastError@0\nSetLastError@4' ;;
    x86_64) zipdir=$work/win64 machine=i386:x86-64 loader=$wine safeseh=
            winelib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
            k32=$'GetStdHandle\nWriteFile\nExitProcess\nGetLastError\nSetLastError' ;;
  esac
  d=$work/msvc-$arch
  mkdir -p "$d"
  printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n' "$k32" > "$d/kernel32.def"
  "llvm-dlltool-$LLVM_VERSION" -m "$machine" -k -d "$d/kernel32.def" -l "$d/kernel32.lib"
  "clang-$LLVM_VERSION" --target=$arch-pc-windows-msvc -fms-compatibility -fms-extensions -fno-builtin -O1 \
    -Wall -Wextra -Werror -I"$zipdir/include" -c "$ROOT/tests/consumer/msvc_host.c" -o "$d/host.obj"
  "lld-link-$LLVM_VERSION" /nologo /subsystem:console /entry:HostMain /nodefaultlib /out:"$d/msvc_host.exe" \
    "$d/host.obj" "$zipdir/lib/vek_ctrlDLL.lib" "$d/kernel32.lib"
  bound=$(imports_of "$d/msvc_host.exe" vek_ctrlDLL.dll)
  [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ] ||
    fail "the $arch host imports [$bound] from vek_ctrlDLL.dll"
  echo "ok:   $arch host linked by lld-link against vek_ctrlDLL.lib imports: $bound"

  for p in host peer; do
    clang-14 --target=$arch-pc-windows-msvc -std=c99 -O1 -Wall -Wextra -Werror -nostdinc \
      -isystem /usr/include/wine/wine/msvcrt -isystem /usr/include/wine/wine/windows \
      -isystem "$(clang-14 -print-resource-dir)/include" -I"$zipdir/include" \
      -c "$ROOT/examples/c/$p.c" -o "$d/$p.obj"
    # shellcheck disable=SC2086
    lld-link-14 /nologo /subsystem:console /entry:mainCRTStartup /nodefaultlib $safeseh \
      /out:"$d/$p.exe" "$d/$p.obj" \
      "$zipdir/lib/vek_ctrlDLL.lib" "$zipdir/lib/vek_ctrl_watch.lib" \
      "$winelib/libucrtbase.a" "$winelib/libkernel32.a"
  done
  bound="$(imports_of "$d/host.exe" vek_ctrlDLL.dll)| $(imports_of "$d/host.exe" vek_ctrl_watch.dll)|"
  bound+=" $(imports_of "$d/peer.exe" vek_ctrlDLL.dll)| $(imports_of "$d/peer.exe" vek_ctrl_watch.dll)"
  [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlSet | VekCtrlWatchClose VekCtrlWatchOpen \
VekCtrlWatchWait | DllVekCtrlGet DllVekCtrlInitServer DllVekCtrlSet | VekCtrlWatchClose VekCtrlWatchOpen \
VekCtrlWatchWait " ] || fail "the $arch C host and peer import [$bound]"
  echo "ok:   $arch C host and peer linked by lld-link against the two .lib files import: $bound"
  RUN=$loader exchange "$arch lld-link" "$d/host.exe" "$d/peer.exe" \
    "$zipdir/bin/vek_ctrlDLL.dll" "$zipdir/bin/vek_ctrl_watch.dll"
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

step "each package's documentation in its own folder"
for deb in "$DIST"/*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  docs=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep '^\./usr/share/doc/.' || true)
  stray=$(grep -v "^\./usr/share/doc/$pkg/" <<<"$docs" || true)
  [ -z "$stray" ] || fail "$pkg: documentation outside /usr/share/doc/$pkg/: $stray"
  grep -qx "\./usr/share/doc/$pkg/copyright" <<<"$docs" || fail "$pkg: no copyright file"
done
dpkg-deb -c "$DIST"/libvek-ctrl-dev_*.deb | grep -q ' \./usr/share/doc/libvek-ctrl-dev/examples/host\.c$' ||
  fail "libvek-ctrl-dev: no examples/host.c"
echo "ok:   every package's documentation in /usr/share/doc/<package>/"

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
for f in /usr/bin/vekctl /usr/include/vek_ctrl.h /usr/include/vek_ctrl_watch.h /usr/lib/*/libvek_ctrl.so* \
         /usr/lib/*/libvek_ctrl_watch.so* /usr/share/doc/libvek-ctrl-dev /usr/share/doc/vekctl \
         /usr/lib/python3/dist-packages/vek_ctrl; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
echo "ok:   the four packages removed, nothing of theirs left"
step "done"
