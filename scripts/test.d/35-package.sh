# Packaging, as a user meets it:
#   the header alone in every language mode it supports;
#   a plain Release build with Unix Makefiles (no preset, no tests),
#   installed into a temporary prefix (what it installs is what its
#   install_manifest.txt lists) and used by programs outside the tree,
#   through find_package and through pkg-config: the consumer program, and
#   the C host (examples/c) that starts the C peer and exchanges rounds with
#   it through the watch;
#   scripts/package.sh: the Debian packages and the two Windows zips (their
#   i686 and x86_64 Release builds include vekctl.exe), each zip one folder
#   named like it, holding what its build's install_manifest.txt lists and
#   SHA256SUMS;
#   both DLLs of both zips (exports, imports, version record), the run-time
#   calls of a Get and a Set (Wine's relay trace), a host's imports by plain
#   names, the DLL loaded at run time by tests/dll_host.cpp;
#   the win32 zip's stdcall companion (its headers, exports, imports and
#   version record; tests/stdcall_caller.cpp calling it as a Declare and a
#   Delphi import do, 0 bytes left on the stack and the cdecl DLL's results;
#   a host linked by lld-link against vek_ctrl_stdcall.lib alone);
#   every program and DLL of the zips read with a PE reader
#   (tests/check_pe.py): time stamps the commit's, the build named in the version
#   record, a program's manifest, the symbols of the symbols zip linked;
#   the CMake project of docs/windows.md against both zips (their DLLs
#   copied beside the program by $<TARGET_RUNTIME_DLLS>);
#   the zips used by MinGW programs (find_package, pkg-config): the consumer
#   and the C host and peer, run under Wine (64 and 32 bit);
#   hosts built with Microsoft's conventions (clang, lld-link) against the
#   zips' .lib files alone: msvc_host.c imports the five plain names, and the
#   C host and peer, on Wine's C run-time, exchange rounds under Wine (64 and
#   32 bit);
#   the NuGet package: its parts and nuspec, its native DLLs the zips',
#   installed by Debian's nuget and its assembly used by a Mono build of the
#   C# peer, which serves the C host;
#   lintian on the Debian packages, then dpkg -i into a throwaway root (its
#   own dpkg database: the machine's own copy, installed or not, is never
#   touched), vekctl --version, the pkg-config and CMake programs and the
#   Python module's tests against that copy, dpkg -r, nothing left.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base package windows msvc python nuget

fail() { echo "FAIL: $*"; exit 1; }

BUILD=$ROOT/build-package
DIST=$BUILD/dist
export DIST
mkdir -p "$BUILD"
work=$(mktemp -d)
wineserver=$WINESERVER
cleanup() {
  [ -z "${WINEPREFIX:-}" ] || "$wineserver" -k >/dev/null 2>&1 || true
  $sudo rm -rf "$work"
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
trap cleanup EXIT
version=$(vek_version)

# ---------------------------------------------------------------------------
step "the header in every language mode"
bash "$ROOT/tests/check_header.sh"

# ---------------------------------------------------------------------------
step "native Release build, Unix Makefiles, no preset"
cmake -S "$ROOT" -B "$BUILD/release-make" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
  -DVEK_CTRL_WERROR=ON -DVEK_CTRL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD/release-make" -j "$JOBS" >/dev/null

# The files under a folder, relative to it, sorted, on one line.
files_under() { # dir
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
}
# What an install's install_manifest.txt lists, relative to the prefix.
manifest_of() { # build-dir prefix
  sed -e 's|/\./|/|g' -e "s|^$2/||" "$1/install_manifest.txt" | LC_ALL=C sort | tr '\n' ' '
}
# Every one of the files a user cannot do without is in a list.
has_files() { # what list file...
  local what=$1 list=" $2" f
  shift 2
  for f in "$@"; do [[ $list == *" $f "* ]] || fail "$what lacks $f"; done
}

step "install into a temporary prefix"
prefix=$work/prefix
cmake --install "$BUILD/release-make" --prefix "$prefix" >/dev/null
installed=$(files_under "$prefix")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$BUILD/release-make/CMakeCache.txt")
[ "$installed" == "$(manifest_of "$BUILD/release-make" "$prefix")" ] ||
  fail "installed [$installed], the install manifest lists [$(manifest_of "$BUILD/release-make" "$prefix")]"
has_files "the install" "$installed" bin/vekctl include/vek_ctrl.h include/vek_ctrl_watch.h \
  "$libdir/libvek_ctrl.so.1" "$libdir/libvek_ctrl_watch.so.1" "$libdir/cmake/vek_ctrl/vek_ctrlConfig.cmake" \
  "$libdir/pkgconfig/vek_ctrl.pc" "$libdir/pkgconfig/vek_ctrl_watch.pc" share/doc/vek_ctrl/README.md \
  share/man/man1/vekctl.1.gz
echo "ok:   installed exactly what the install manifest lists: $installed"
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

# Programs outside the tree, against an installed copy under PREFIX: with
# find_package (CMAKE_PREFIX_PATH) and with pkg-config.  A Debian package's
# .pc files name the prefix /usr: MOVED says the copy lies elsewhere.  The
# control file goes next to the executable.
consume_native() { # label prefix libdir [moved]
  local label=$1 pfx=$2 lib=$3 moved=${4:-} dir=$work/consumer-$1
  consumer_dir "$dir"
  cmake -S "$dir" -B "$dir/cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$pfx" >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  export LD_LIBRARY_PATH=$pfx/$lib
  "$dir/cmake/consumer" || fail "$label: the find_package program"
  exchange "$label, find_package" "$dir/cmake/host" "$dir/cmake/peer"
  mkdir -p "$dir/pc"
  local flags p
  flags=$(PKG_CONFIG_PATH=$pfx/$lib/pkgconfig PKG_CONFIG_LIBDIR=$pfx/$lib/pkgconfig \
    pkg-config ${moved:+--define-variable=prefix="$pfx"} --cflags --libs vek_ctrl vek_ctrl_watch)
  for p in consumer host peer; do
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Wextra -pedantic -Werror "$dir/$p.c" $flags -o "$dir/pc/$p"
  done
  for p in consumer host peer; do
    used=$(ldd "$dir/pc/$p" | awk '$1 == "libvek_ctrl.so.1" { print $3 }')
    [ "$used" == "$pfx/$lib/libvek_ctrl.so.1" ] || fail "$label: $p uses [$used]"
  done
  "$dir/pc/consumer" || fail "$label: the pkg-config program"
  exchange "$label, pkg-config" "$dir/pc/host" "$dir/pc/peer"
  unset LD_LIBRARY_PATH
  echo "ok:   $label: programs built with find_package and with pkg-config ($flags) run"
}
step "consumer programs against the temporary prefix"
consume_native prefix "$prefix" "$libdir"

# ---------------------------------------------------------------------------
step "scripts/package.sh: Debian packages and Windows zips"
rm -rf "$DIST"
bash "$ROOT/scripts/package.sh" deb zip nupkg

step "the zips"
# Each unpacks into one folder named like it, holding what its build's
# install manifest lists and SHA256SUMS of them; $work/win32 and $work/win64
# name those folders from here on.
for arch in "${WINDOWS_ARCHES[@]}"; do
  name=vek_ctrl-$version-$arch
  zip=$DIST/$name.zip
  [ -f "$zip" ] || fail "no $zip"
  rm -rf "${work:?}/unpacked-$arch" && mkdir -p "$work/unpacked-$arch"
  (cd "$work/unpacked-$arch" && cmake -E tar xf "$zip")
  top=$(cd "$work/unpacked-$arch" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | tr '\n' ' ')
  [ "$top" == "$name " ] || fail "$name.zip unpacks into [$top], not one folder $name"
  ln -sfn "$work/unpacked-$arch/$name" "$work/$arch"
  files=$(files_under "$work/$arch/")
  want=$(echo "$(manifest_of "$BUILD/$arch" "$BUILD/$arch/stage/$name")SHA256SUMS" | tr ' ' '\n' |
    LC_ALL=C sort | tr '\n' ' ')
  [ "$files" == "$want" ] || fail "$name.zip holds [$files], its install manifest and SHA256SUMS [$want]"
  has_files "$name.zip" "$files" bin/vek_ctrlDLL.dll bin/vek_ctrl_watch.dll bin/vekctl.exe \
    include/vek_ctrl.h include/vek_ctrl_watch.h lib/vek_ctrlDLL.lib lib/vek_ctrl_watch.lib \
    lib/libvek_ctrlDLL.dll.a lib/libvek_ctrl_watch.dll.a lib/vek_ctrlDLL.def lib/vek_ctrl_watch.def \
    lib/cmake/vek_ctrl/vek_ctrlConfig.cmake lib/pkgconfig/vek_ctrl.pc README.md examples/host.c \
    bindings/python/vek_ctrl/vek_ctrlDLL.dll bindings/python/vek_ctrl/vek_ctrl_watch.dll \
    bindings/csharp/VekCtrl.cs
  if [ "$arch" = win32 ]; then
    has_files "$name.zip" "$files" bin/vek_ctrl_stdcall.dll lib/vek_ctrl_stdcall.lib \
      lib/libvek_ctrl_stdcall.dll.a lib/vek_ctrl_stdcall.def
  elif [[ " $files" == *stdcall* ]]; then
    fail "$name.zip holds a stdcall companion: 64-bit Windows has one convention"
  fi
  # A user's documents only, and every text file a user opens with CR LF.
  for f in CONTRIBUTING.md bench/README.md tests/reliability/README.md tests/model/README.md; do
    [[ " $files" != *" $f "* ]] || fail "$name.zip ships the contributors' $f"
  done
  lf=$(cd "$work/$arch" && find . -type f \( -name '*.md' -o -name '*.c' -o -name '*.h' -o -name '*.cs' \
    -o -name '*.def' -o -name LICENSE \) -exec grep -lP '(?<!\r)$' {} + 2>/dev/null || true)
  [ -z "$lf" ] || fail "$name.zip: text files with bare LF line ends: $lf"
  texts=$(cd "$work/$arch" && find . -type f \( -name '*.md' -o -name '*.c' -o -name '*.h' -o -name '*.cs' \
    -o -name '*.def' -o -name LICENSE \) | wc -l)
  (cd "$work/$arch/" && sha256sum --quiet -c SHA256SUMS) || fail "$name.zip: SHA256SUMS"
  [ "$(wc -l < "$work/$arch/SHA256SUMS")" -eq $(( $(wc -w <<<"$want") - 1 )) ] ||
    fail "$name.zip: SHA256SUMS does not list every file"
  echo "ok:   $name.zip: one folder $name/, every file of its install manifest, SHA256SUMS checked," \
    "no contributor's document, $texts text files with CR LF"
done
# Both DLLs of both zips: exports, imports, version record.
# The watch's in the order of their ordinals (src/watch/vek_ctrl_watch.def).
watch_exports=(VekCtrlWatchCancel VekCtrlWatchClose VekCtrlWatchOpen VekCtrlWatchWait
  VekCtrlWatchOpenEx VekCtrlWatchNotifies VekCtrlWatchProcessRuns VekCtrlWatchTrackProcess
  VekCtrlWatchWaitOrEnd VekCtrlWatchRead)
for arch in "${WINDOWS_ARCHES[@]}"; do
  windows_arch "$arch"
  export MACHINE=$WIN_PE OBJDUMP=$WIN_TRIPLE-objdump WINDRES=$WIN_TRIPLE-windres
  bash "$ROOT/tests/check_dll.sh" "$work/$arch/bin/vek_ctrlDLL.dll" || fail "$arch: vek_ctrlDLL.dll"
  IMPORTS="kernel32.dll msvcrt.dll" bash "$ROOT/tests/check_dll.sh" "$work/$arch/bin/vek_ctrl_watch.dll" \
    vek_ctrl_watch.dll "${watch_exports[@]}" || fail "$arch: vek_ctrl_watch.dll"
  if [ "$arch" = win32 ]; then
    IMPORTS="kernel32.dll msvcrt.dll vek_ctrldll.dll" bash "$ROOT/tests/check_dll.sh" \
      "$work/$arch/bin/vek_ctrl_stdcall.dll" vek_ctrl_stdcall.dll DllVekCtrlGet DllVekCtrlInitClient \
      DllVekCtrlInitServer DllVekCtrlSet || fail "$arch: vek_ctrl_stdcall.dll"
  fi
  unset MACHINE OBJDUMP WINDRES
done

step "the zips' programs and DLLs read with a PE reader: version records, manifests, time stamps, symbols"
# The commit the packages were built from, as cmake/build_info.cmake names it.
commit=$(git -C "$ROOT" rev-parse --short=12 HEAD)
[ -z "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ] || commit+=-modified
# and the time their stripped files carry, as scripts/package.sh takes it.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
for arch in "${WINDOWS_ARCHES[@]}"; do
  name=vek_ctrl-$version-$arch
  sym=$work/symbols-$arch
  mkdir -p "$sym"
  (cd "$sym" && unzip -q "$DIST/$name-symbols.zip")
  (cd "$sym/$name" && sha256sum --quiet -c SHA256SUMS) || fail "$name-symbols.zip: SHA256SUMS"
  checked=0
  while read -r rel; do
    /usr/bin/python3 "$ROOT/tests/check_pe.py" --commit "$commit" --time-stamp "$stamp" \
      --symbols "$sym/$name/$(dirname "$rel")" "$work/$arch/$rel" > "$work/pe-check.txt" ||
      { cat "$work/pe-check.txt"; fail "$arch: $rel, read with a PE reader"; }
    [ "$rel" != bin/vek_ctrlDLL.dll ] && [ "$rel" != bin/vekctl.exe ] || sed 's/^/  /' "$work/pe-check.txt"
    checked=$((checked + 1))
  done < <(cd "$work/$arch" && find . -type f \( -name '*.dll' -o -name '*.exe' \) | sed 's|^\./||' |
    LC_ALL=C sort)
  [ "$checked" -ge 3 ] || fail "$name.zip: only $checked programs and DLLs"
  echo "ok:   $name.zip: $checked programs and DLLs: time stamps the commit's, the build named (commit $commit)," \
    "programs with their manifests, each stripped and linked to its symbols in $name-symbols.zip"
done

# ---------------------------------------------------------------------------
step "Wine prefix"
# One that runs 64-bit and 32-bit programs (scripts/setup-wine.sh).
bash "$ROOT/scripts/setup-wine.sh" "$BUILD/wineprefix"
export WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all DISPLAY=
# One server for every program below; Wine's services started with no
# output of ours attached.
"$wineserver" -p
"$WINE64" wineboot </dev/null >/dev/null 2>&1

# The names an executable imports from one DLL, sorted, on one line.
imports_of() { # exe dll
  { x86_64-w64-mingw32-objdump -p "$1" 2>/dev/null || i686-w64-mingw32-objdump -p "$1"; } |
    sed -n "/DLL Name: $2/,/^\$/p" |
    awk 'NR>2 && NF>=3{print $3}' | sort | tr '\n' ' '
}

step "MinGW programs against the zips, under Wine"
for arch in "${WINDOWS_ARCHES[@]}"; do
  windows_arch "$arch"
  z=$work/$arch
  dir=$work/consumer-mingw-$arch
  consumer_dir "$dir"
  cmake -S "$dir" -B "$dir/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" -Dvek_ctrl_DIR="$z/lib/cmake/vek_ctrl" >/dev/null
  cmake --build "$dir/cmake" >/dev/null
  mkdir -p "$dir/pc"
  flags=$(PKG_CONFIG_LIBDIR=$z/lib/pkgconfig pkg-config --cflags --libs vek_ctrl vek_ctrl_watch)
  for p in consumer host peer; do
    # shellcheck disable=SC2086
    "$WIN_TRIPLE-gcc" -std=c99 -Wall -Wextra -pedantic -Werror "$dir/$p.c" $flags -o "$dir/pc/$p.exe"
  done
  # A host links through the import library and binds the exports by their
  # plain names (on 32-bit Windows: no leading underscore, no @N).
  for exe in "$dir/cmake/consumer.exe" "$dir/pc/consumer.exe"; do
    bound=$(imports_of "$exe" vek_ctrlDLL.dll)
    [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ] ||
      fail "$arch: $(basename "$(dirname "$exe")")/consumer.exe binds [$bound] from vek_ctrlDLL.dll"
    cp "$z/bin/vek_ctrlDLL.dll" "$(dirname "$exe")/"
    "$WIN_LOADER" "$exe" </dev/null || fail "$exe under Wine"
  done
  echo "ok:   $arch: MinGW programs bind the five plain names through libvek_ctrlDLL.dll.a"
  RUN=$WIN_LOADER exchange "$arch MinGW, find_package" "$dir/cmake/host.exe" "$dir/cmake/peer.exe" \
    "$z/bin/vek_ctrlDLL.dll" "$z/bin/vek_ctrl_watch.dll"
  RUN=$WIN_LOADER exchange "$arch MinGW, pkg-config" "$dir/pc/host.exe" "$dir/pc/peer.exe" \
    "$z/bin/vek_ctrlDLL.dll" "$z/bin/vek_ctrl_watch.dll"
  echo "ok:   $arch MinGW programs built with find_package and with pkg-config ($flags) run under Wine"
  bash "$ROOT/tests/check_runtime_calls.sh" "$WIN_LOADER" "$z/bin/vek_ctrlDLL.dll" "$z/include" \
    "$z/lib/libvek_ctrlDLL.dll.a" "$WIN_TRIPLE-gcc" || fail "$arch: the run-time calls of a Get and a Set"
  # The DLL as a host loads it at run time (tests/dll_host.cpp): its exports
  # by name and ordinal, every failure's GetLastError(), a lock given up
  # after ten attempts, a client copy of the host exchanging records.
  host_dir=$(mktemp -d "$work/dll-host.XXXXXX")
  "$WIN_TRIPLE-g++-posix" -std=c++20 -O1 -Wall -Wextra -Werror -static -I"$z/include" \
    "$ROOT/tests/dll_host.cpp" -o "$host_dir/dll_host.exe"
  cp "$z/bin/vek_ctrlDLL.dll" "$host_dir/"
  out=$(cd "$host_dir" && "$WIN_LOADER" ./dll_host.exe </dev/null 2>&1) ||
    { echo "$out"; fail "$arch: dll_host.exe with the zip's vek_ctrlDLL.dll"; }
  echo "ok:   $arch: dll_host.exe loads the zip's vek_ctrlDLL.dll at run time; every check holds"
  if [ "$arch" = win32 ]; then
    # The stdcall companion as a Declare and a Delphi import call it: 0 bytes
    # left on the stack, the results and GetLastError() of vek_ctrlDLL.dll.
    "$WIN_TRIPLE-g++-posix" -std=c++20 -O1 -Wall -Wextra -Werror -static -I"$z/include" \
      "$ROOT/tests/stdcall_caller.cpp" "$z/lib/libvek_ctrl_stdcall.dll.a" -o "$host_dir/stdcall_caller.exe"
    bound=$(imports_of "$host_dir/stdcall_caller.exe" vek_ctrl_stdcall.dll)
    [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet " ] ||
      fail "stdcall_caller.exe binds [$bound] from vek_ctrl_stdcall.dll"
    cp "$z/bin/vek_ctrl_stdcall.dll" "$host_dir/"
    out=$(cd "$host_dir" && "$WIN_LOADER" ./stdcall_caller.exe </dev/null 2>&1 | tr -d '\r') ||
      { echo "$out"; fail "$arch: stdcall_caller.exe with the zip's DLLs"; }
    echo "$out" | sed 's/^/      /'
    echo "ok:   $arch: vek_ctrl_stdcall.dll called as a Declare and as an import by $bound"
  fi
done
[ "$("$WINE64" "$work/win64/bin/vekctl.exe" --version </dev/null | tr -d '\r')" == "vekctl $version" ] || fail "vekctl.exe --version"

step "the Windows notes' CMake project against both zips (MinGW standing in for Visual Studio)"
# The project as docs/windows.md gives it, beside the two unpacked zips, the
# consumer program as its my_host.c; each width's build finds its zip and
# puts the DLLs beside the program ($<TARGET_RUNTIME_DLLS>), which runs.
vs=$work/vs-project
mkdir -p "$vs"
awk '$0 == "```cmake" { on = 1; next } on && /^```/ { exit } on' "$ROOT/docs/windows.md" > "$vs/CMakeLists.txt"
cp "$ROOT/tests/consumer/consumer.c" "$vs/my_host.c"
for arch in "${WINDOWS_ARCHES[@]}"; do
  windows_arch "$arch"
  cp -r "$work/unpacked-$arch/vek_ctrl-$version-$arch" "$vs/"
  # A cross build looks for packages under the toolchain's root alone: the
  # project's own PATHS are what a Visual Studio build searches.
  printf 'include(%s)\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)\n' "$WIN_TOOLCHAIN" > "$vs/toolchain-$arch.cmake"
  cmake -S "$vs" -B "$vs/build-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$vs/toolchain-$arch.cmake" >/dev/null ||
    fail "$arch: the Windows notes' CMake project does not configure"
  cmake --build "$vs/build-$arch" >/dev/null || fail "$arch: the Windows notes' CMake project does not build"
  for f in my_host.exe vek_ctrlDLL.dll vek_ctrl_watch.dll; do
    [ -f "$vs/build-$arch/$f" ] || fail "$arch: the Windows notes' CMake project left no $f in its build folder"
  done
  cmp -s "$vs/build-$arch/vek_ctrlDLL.dll" "$work/$arch/bin/vek_ctrlDLL.dll" ||
    fail "$arch: the CMake project copied another width's vek_ctrlDLL.dll"
  (cd "$vs/build-$arch" && "$WIN_LOADER" ./my_host.exe </dev/null) || fail "$arch: my_host.exe under Wine"
  echo "ok:   $arch: the Windows notes' CMake project builds, copies the zip's DLLs beside my_host.exe, which runs"
done

step "hosts built with Microsoft's conventions against the zips' .lib files alone"
# kernel32's import libraries for msvc_host.c, made the same way.  The C
# host and peer use a C run-time: Wine's ucrtbase, its headers and import
# libraries standing in for Microsoft's (Wine's own i386 import libraries
# carry no safe exception handler tables, hence /safeseh:no).
for arch in "${WINDOWS_ARCHES[@]}"; do
  windows_arch "$arch"
  zipdir=$work/$arch
  case $arch in
    win32) safeseh=/safeseh:no winelib=/usr/lib/i386-linux-gnu/wine/i386-windows
           k32=$'GetStdHandle@4\nWriteFile@20\nExitProcess@4\nGetLastError@0\nSetLastError@4' ;;
    win64) safeseh= winelib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
           k32=$'GetStdHandle\nWriteFile\nExitProcess\nGetLastError\nSetLastError' ;;
  esac
  d=$work/msvc-$WIN_CPU
  mkdir -p "$d"
  printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n' "$k32" > "$d/kernel32.def"
  "llvm-dlltool-$LLVM_VERSION" -m "$WIN_DLLTOOL_M" -k -d "$d/kernel32.def" -l "$d/kernel32.lib"
  "clang-$LLVM_VERSION" --target="$WIN_CPU-pc-windows-msvc" -fms-compatibility -fms-extensions \
    -fno-builtin -O1 -Wall -Wextra -Werror -I"$zipdir/include" -c "$ROOT/tests/consumer/msvc_host.c" \
    -o "$d/host.obj"
  "lld-link-$LLVM_VERSION" /nologo /subsystem:console /entry:HostMain /nodefaultlib \
    /out:"$d/msvc_host.exe" "$d/host.obj" "$zipdir/lib/vek_ctrlDLL.lib" "$d/kernel32.lib"
  bound=$(imports_of "$d/msvc_host.exe" vek_ctrlDLL.dll)
  [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL " ] ||
    fail "the $WIN_CPU host imports [$bound] from vek_ctrlDLL.dll"
  echo "ok:   $WIN_CPU host linked by lld-link against vek_ctrlDLL.lib imports: $bound"

  for p in host peer; do
    "clang-$LLVM_VERSION" --target="$WIN_CPU-pc-windows-msvc" -std=c99 -O1 -Wall -Wextra -Werror \
      -nostdinc -isystem /usr/include/wine/wine/msvcrt -isystem /usr/include/wine/wine/windows \
      -isystem "$("clang-$LLVM_VERSION" -print-resource-dir)/include" -I"$zipdir/include" \
      -c "$ROOT/examples/c/$p.c" -o "$d/$p.obj"
    # shellcheck disable=SC2086
    "lld-link-$LLVM_VERSION" /nologo /subsystem:console /entry:mainCRTStartup /nodefaultlib $safeseh \
      /out:"$d/$p.exe" "$d/$p.obj" \
      "$zipdir/lib/vek_ctrlDLL.lib" "$zipdir/lib/vek_ctrl_watch.lib" \
      "$winelib/libucrtbase.a" "$winelib/libkernel32.a"
  done
  bound="$(imports_of "$d/host.exe" vek_ctrlDLL.dll)| $(imports_of "$d/host.exe" vek_ctrl_watch.dll)|"
  bound+=" $(imports_of "$d/peer.exe" vek_ctrlDLL.dll)| $(imports_of "$d/peer.exe" vek_ctrl_watch.dll)"
  [ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlSet | VekCtrlWatchClose VekCtrlWatchOpen \
VekCtrlWatchTrackProcess VekCtrlWatchWaitOrEnd | DllVekCtrlGet DllVekCtrlInitServer DllVekCtrlSet | \
VekCtrlWatchClose VekCtrlWatchOpenEx VekCtrlWatchProcessRuns VekCtrlWatchTrackProcess VekCtrlWatchWait \
VekCtrlWatchWaitOrEnd " ] || fail "the $WIN_CPU C host and peer import [$bound]"
  echo "ok:   $WIN_CPU C host and peer linked by lld-link against the two .lib files import: $bound"
  RUN=$WIN_LOADER exchange "$WIN_CPU lld-link" "$d/host.exe" "$d/peer.exe" \
    "$zipdir/bin/vek_ctrlDLL.dll" "$zipdir/bin/vek_ctrl_watch.dll"
done
# A 32-bit host with Microsoft's conventions calling through
# vek_ctrl_stdcall.lib alone (stdcall declarations: _DllVekCtrlGet@8).
d=$work/msvc-i686
"clang-$LLVM_VERSION" --target=i686-pc-windows-msvc -fms-compatibility -fms-extensions \
  -fno-builtin -O1 -Wall -Wextra -Werror -I"$work/win32/include" \
  -c "$ROOT/tests/consumer/msvc_stdcall_host.c" -o "$d/stdcall_host.obj"
"lld-link-$LLVM_VERSION" /nologo /subsystem:console /entry:HostMain /nodefaultlib \
  /out:"$d/msvc_stdcall_host.exe" "$d/stdcall_host.obj" "$work/win32/lib/vek_ctrl_stdcall.lib" \
  "$d/kernel32.lib"
bound=$(imports_of "$d/msvc_stdcall_host.exe" vek_ctrl_stdcall.dll)
[ "$bound" == "DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet " ] ||
  fail "the i686 stdcall host imports [$bound] from vek_ctrl_stdcall.dll"
cp "$work/win32/bin/vek_ctrlDLL.dll" "$work/win32/bin/vek_ctrl_stdcall.dll" "$d/"
out=$("$WINE32" "$d/msvc_stdcall_host.exe" </dev/null | tr -d '\r') || fail "the i686 stdcall host under Wine: $out"
[ "$out" == "msvc stdcall host ok: vek_ctrl $version" ] || fail "the i686 stdcall host said [$out]"
echo "ok:   $out (lld-link against vek_ctrl_stdcall.lib, imports $bound)"
cp "$work/win64/bin/vek_ctrlDLL.dll" "$work/msvc-x86_64/"
out=$("$WINE64" "$work/msvc-x86_64/msvc_host.exe" </dev/null | tr -d '\r') || fail "the x86_64 lld-link host under Wine: $out"
[ "$out" == "msvc host ok: vek_ctrl $version" ] || fail "the x86_64 lld-link host said [$out]"
echo "ok:   $out (under Wine)"

# ---------------------------------------------------------------------------
step "the NuGet package: its layout, and the C# peer built from it"
nupkg=$DIST/VekCtrl.$version.nupkg
[ -f "$nupkg" ] || fail "no $nupkg"
parts=$(unzip -Z1 "$nupkg" | tr '\n' ' ')
want="VekCtrl.nuspec LICENSE [Content_Types].xml _rels/.rels build/net45/VekCtrl.targets lib/net45/VekCtrl.dll \
runtimes/win-x64/native/vek_ctrlDLL.dll runtimes/win-x64/native/vek_ctrl_watch.dll \
runtimes/win-x86/native/vek_ctrlDLL.dll runtimes/win-x86/native/vek_ctrl_watch.dll "
[ "$parts" == "$want" ] || fail "the package holds [$parts], not [$want]"
mkdir -p "$work/nupkg"
(cd "$work/nupkg" && unzip -q "$nupkg")
/usr/bin/python3 - "$work/nupkg/VekCtrl.nuspec" "$version" <<'PY' || fail "the package's nuspec"
import sys, xml.etree.ElementTree as ET
ns = "{http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd}"
meta = ET.parse(sys.argv[1]).getroot().find(ns + "metadata")
got = (meta.findtext(ns + "id"), meta.findtext(ns + "version"))
if got != ("VekCtrl", sys.argv[2]):
    sys.exit(f"id and version {got}")
PY
/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as ET; [ET.parse(f) for f in sys.argv[1:]]' \
  "$work/nupkg/[Content_Types].xml" "$work/nupkg/_rels/.rels" "$work/nupkg/build/net45/VekCtrl.targets" ||
  fail "the package's XML parts"
for arch in "${WINDOWS_ARCHES[@]}"; do
  case $arch in win32) rid=win-x86 ;; win64) rid=win-x64 ;; esac
  for dll in vek_ctrlDLL.dll vek_ctrl_watch.dll; do
    cmp -s "$work/nupkg/runtimes/$rid/native/$dll" "$work/$arch/bin/$dll" ||
      fail "runtimes/$rid/native/$dll is not the $arch zip's"
  done
done
echo "ok:   VekCtrl.$version.nupkg: $parts"
# Installed by NuGet (Debian's, from the folder as its source), the peer
# built by Mono against the package's assembly serves the C host, on the
# Linux libraries (a dllmap sends the DLL names to them).
(
  cd "$work/nupkg" && export HOME=$work/nuget-home
  nuget install VekCtrl -Version "$version" -Source "$DIST" -OutputDirectory "$work/nuget-packages" \
    -NonInteractive >/dev/null
) || fail "nuget install VekCtrl from $DIST"
installed=$work/nuget-packages/VekCtrl.$version
[ -f "$installed/lib/net45/VekCtrl.dll" ] || fail "nuget install left no lib/net45/VekCtrl.dll"
peer_dir=$work/nuget-peer
mkdir -p "$peer_dir"
cp "$installed/lib/net45/VekCtrl.dll" "$peer_dir/"
mcs -nologo -warnaserror -r:"$peer_dir/VekCtrl.dll" -out:"$peer_dir/peer.exe" "$ROOT/bindings/csharp/Peer.cs"
cat > "$peer_dir/VekCtrl.dll.config" <<'XML'
<configuration>
  <dllmap dll="vek_ctrlDLL" target="libvek_ctrl.so.1" />
  <dllmap dll="vek_ctrl_watch" target="libvek_ctrl_watch.so.1" />
</configuration>
XML
printf '#!/bin/sh\nexec mono "%s/peer.exe" "$@"\n' "$peer_dir" > "$peer_dir/peer"
chmod +x "$peer_dir/peer"
LD_LIBRARY_PATH=$BUILD/release-make exchange "the C# peer built from the NuGet package" \
  "$BUILD/release-make/examples/c/bin/host" "$peer_dir/peer"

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
# The listing whole first: grep -q would stop reading at its match, and
# dpkg-deb, killed by the broken pipe, fail the pipeline.
listing=$(dpkg-deb -c "$DIST"/libvek-ctrl-dev_*.deb)
grep -q ' \./usr/share/doc/libvek-ctrl-dev/examples/host\.c$' <<<"$listing" ||
  fail "libvek-ctrl-dev: no examples/host.c"
echo "ok:   every package's documentation in /usr/share/doc/<package>/"

step "dpkg -i into a throwaway root, use, dpkg -r"
# dpkg with a database of its own, copied from the machine's without any
# package of ours (so the dependencies are checked against what the machine
# has), installing under $root: whether or not the machine has the packages,
# its own copy is neither used nor changed.  The maintainer scripts, if any,
# run without a chroot (DPKG_ROOT names the root).
root=$work/root
admin=$work/dpkg
ours="libvek-ctrl1 libvek-ctrl-dev vekctl python3-vek-ctrl"
mkdir -p "$root" "$admin/info" "$admin/updates" "$admin/triggers"
awk -v ours=" $ours " 'BEGIN { RS = ""; ORS = "\n\n" }
  { split($0, lines, "\n"); name = lines[1]; sub(/^Package: /, "", name)
    if (index(ours, " " name " ") == 0) print }' /var/lib/dpkg/status > "$admin/status"
: > "$admin/available"
in_root=(--root="$root" --admindir="$admin" --force-script-chrootless --log=/dev/null)
$sudo dpkg "${in_root[@]}" -i "$DIST"/libvek-ctrl1_*.deb "$DIST"/libvek-ctrl-dev_*.deb \
  "$DIST"/vekctl_*.deb "$DIST"/python3-vek-ctrl_*_all.deb >/dev/null || fail "dpkg -i into $root"
for p in $ours; do
  dpkg-query --admindir="$admin" -W -f='${Status}' "$p" | grep -q 'install ok installed' ||
    fail "$p is not installed in the throwaway root"
done
rlib=$(dirname "$(find "$root/usr/lib" -name libvek_ctrl.so.1 -print -quit)")
[ -n "$rlib" ] && [ "$rlib" != . ] || fail "no libvek_ctrl.so.1 under $root/usr/lib"
got=$(LD_LIBRARY_PATH=$rlib "$root/usr/bin/vekctl" --version)
[ "$got" == "vekctl $version" ] || fail "the installed vekctl --version: $got"
echo "ok:   $root/usr/bin/vekctl --version: vekctl $version"
consume_native deb "$root/usr" "${rlib#"$root/usr/"}" moved
# --- Python package: the module's tests against the installed copy (nothing
# of the source tree on the path; the record, its failures, the watch and the
# read without a lock,
# without the nine-second lock case that stage 12 runs) ---
(
  cd /
  unset VEK_CTRL_BUILD
  export PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$rlib PYTHONDONTWRITEBYTECODE=1
  where=$(/usr/bin/python3 -c 'import vek_ctrl; print(vek_ctrl.__file__)')
  [ "$where" == "$root/usr/lib/python3/dist-packages/vek_ctrl/__init__.py" ] ||
    fail "vek_ctrl imported from $where"
  /usr/bin/python3 -m pytest -p no:cacheprovider -q -r a -k "not locked" \
    "$ROOT/bindings/python/tests/test_record.py" "$ROOT/bindings/python/tests/test_errors.py" \
    "$ROOT/bindings/python/tests/test_watch.py" "$ROOT/bindings/python/tests/test_read.py"
) || fail "the installed Python module"
echo "ok:   python3-vek-ctrl: vek_ctrl imported from the root's dist-packages, its tests pass"
# --- end of the Python package ---
# shellcheck disable=SC2086
$sudo dpkg "${in_root[@]}" -r $ours >/dev/null || fail "dpkg -r in $root"
left=$(dpkg-query --admindir="$admin" -W -f='${Package} ${Status}\n' $ours 2>/dev/null |
  grep ' installed$' || true)
[ -z "$left" ] || fail "still installed: $left"
left=$(cd "$root" && find . ! -type d | sed 's|^\./||')
[ -z "$left" ] || fail "left after dpkg -r: $left"
echo "ok:   the four packages removed from the throwaway root, nothing of theirs left"
step "done"
