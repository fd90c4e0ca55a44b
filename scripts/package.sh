#!/usr/bin/env bash
# Builds what users download, into dist/ (or $DIST):
#   libvek-ctrl1_<v>_<arch>.deb, libvek-ctrl-dev_..., vekctl_...  (CPack, Release, prefix /usr)
#   vek_ctrl-<v>-win32.zip, vek_ctrl-<v>-win64.zip  (MinGW-w64 Release builds)
#   vek_ctrl-<v>-win32-symbols.zip, ...-win64-symbols.zip  (their debugging information)
# Each zip holds one folder named like it, vek_ctrl-<v>-win32/ (win64/), with
# bin/vek_ctrlDLL.dll, bin/vek_ctrl_watch.dll, bin/vekctl.exe,
# include/vek_ctrl.h, include/vek_ctrl_watch.h, and for each of the two
# libraries lib/<name>.lib (Microsoft's linker), lib/lib<name>.dll.a (MinGW),
# lib/<name>.def (the win32 zip the same for the stdcall companion
# vek_ctrl_stdcall.dll); lib/cmake/vek_ctrl/, lib/pkgconfig/vek_ctrl.pc and
# vek_ctrl_watch.pc, examples/host.c and peer.c, bindings/python/ (the
# Python package with copies of the DLLs), bindings/csharp/ (the C#
# declarations and peer), README.md with every document it links to, in the
# place its links look (docs/, LICENSE, CHANGELOG.md, ...), and SHA256SUMS.
# Its programs and DLLs are stripped; each symbols zip holds the same folder
# with <file>.debug beside the place of every program and DLL, and its own
# SHA256SUMS.
#
#   VekCtrl.<v>.nupkg  the C# declarations (an assembly built by Mono's mcs)
#     and both zips' native DLLs under runtimes/win-x86/native and
#     runtimes/win-x64/native, assembled as the zip it is (packaging/nuget)
#
#   bash scripts/package.sh [deb] [zip] [nupkg]     (default: all three; nupkg
#   takes the DLLs of the zips' builds)
# Build directories: build-package/{deb,win32,win64}.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

what=("$@")
[ ${#what[@]} -ne 0 ] || what=(deb zip nupkg)
want() { [[ " ${what[*]} " == *" $1 "* ]]; }

DIST=${DIST:-$ROOT/dist}
BUILD=$ROOT/build-package
# Every time the packages carry is the commit's: two runs on one commit give
# the same zips (the binaries' own time stamps are 0, cmake/mingw-common.cmake).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
# make_zip ZIP DIR FOLDER: DIR/FOLDER as ZIP (Info-ZIP), its files in byte
# order, each with the commit's time and no other attribute (-X), no folder
# entries (-D).
make_zip() {
  local zip=$1 dir=$2 folder=$3
  find "$dir/$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$zip"
  (cd "$dir" && find "$folder" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D "$zip" -@)
}
mkdir -p "$DIST"
version=$(vek_version)
common=(-DCMAKE_BUILD_TYPE=Release -DVEK_CTRL_WERROR=ON -DVEK_CTRL_BUILD_TESTS=OFF
        -DVEK_CTRL_BUILD_EXAMPLES=OFF -DVEK_CTRL_BUILD_TOOLS=ON -DVEK_CTRL_BUILD_BENCH=OFF)

if want deb; then
  need base package
  echo "== Debian packages $version"
  cmake -S "$ROOT" -B "$BUILD/deb" -G Ninja "${common[@]}" \
    -DCMAKE_INSTALL_PREFIX=/usr -DVEK_CTRL_DEB=ON >/dev/null
  cmake --build "$BUILD/deb" -j "$JOBS"
  rm -f "$BUILD"/deb/*.deb
  (cd "$BUILD/deb" && cpack -G DEB >/dev/null)
  for f in "$BUILD"/deb/*.deb; do cp "$f" "$DIST/"; echo "   $DIST/$(basename "$f")"; done
fi

if want zip; then
  need base package mingw
  for arch in "${WINDOWS_ARCHES[@]}"; do
    windows_arch "$arch"
    echo "== $arch zip $version"
    # With debugging information (-g changes no code), which goes into the
    # symbols zip.
    cmake -S "$ROOT" -B "$BUILD/$arch" -G Ninja "${common[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g >/dev/null
    cmake --build "$BUILD/$arch" -j "$JOBS"
    name=vek_ctrl-$version-$arch
    stage=$BUILD/$arch/stage
    symbols=$BUILD/$arch/symbols
    rm -rf "$stage" "$symbols"
    cmake --install "$BUILD/$arch" --prefix "$stage/$name" >/dev/null
    # Each program and DLL: its debugging sections into <file>.debug of the
    # symbols zip, in the same place, the file itself stripped and linked to
    # it by name and CRC (.gnu_debuglink), where gdb looks once both zips are
    # unpacked into one folder.
    while read -r rel; do
      mkdir -p "$symbols/$name/$(dirname "$rel")"
      "$WIN_TRIPLE-objcopy" --only-keep-debug "$stage/$name/$rel" "$symbols/$name/$rel.debug"
      "$WIN_TRIPLE-strip" --strip-all "$stage/$name/$rel"
      "$WIN_TRIPLE-objcopy" --add-gnu-debuglink="$symbols/$name/$rel.debug" "$stage/$name/$rel"
    done < <(cd "$stage/$name" && find . -type f \( -name '*.dll' -o -name '*.exe' \) | sed 's|^\./||' |
      LC_ALL=C sort)
    libs=(vek_ctrlDLL vek_ctrl_watch)
    [ "$arch" != win32 ] || libs+=(vek_ctrl_stdcall)
    for lib in "${libs[@]}"; do
      [ -f "$stage/$name/lib/$lib.lib" ] || { echo "no $lib.lib: llvm-dlltool is missing" >&2; exit 1; }
    done
    (cd "$stage/$name" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
       xargs sha256sum > SHA256SUMS)
    (cd "$symbols/$name" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
       xargs sha256sum > SHA256SUMS)
    zip=$DIST/$name.zip
    make_zip "$zip" "$stage" "$name"
    echo "   $zip"
    make_zip "$DIST/$name-symbols.zip" "$symbols" "$name"
    echo "   $DIST/$name-symbols.zip"
  done
fi

if want nupkg; then
  need base python
  echo "== NuGet package $version"
  nuget=$BUILD/nupkg
  rm -rf "$nuget"
  mkdir -p "$nuget/_rels" "$nuget/lib/net45" "$nuget/build/net45"
  copyright=$(grep -m1 '^Copyright ' "$ROOT/LICENSE")
  sed -e "s/@VERSION@/$version/" -e "s/@COPYRIGHT@/$copyright/" \
    "$ROOT/packaging/nuget/VekCtrl.nuspec.in" > "$nuget/VekCtrl.nuspec"
  cp "$ROOT/packaging/nuget/[Content_Types].xml" "$nuget/"
  cp "$ROOT/packaging/nuget/rels.xml" "$nuget/_rels/.rels"
  cp "$ROOT/packaging/nuget/VekCtrl.targets" "$nuget/build/net45/"
  cp "$ROOT/LICENSE" "$nuget/"
  mcs -nologo -warnaserror -target:library -out:"$nuget/lib/net45/VekCtrl.dll" \
    "$ROOT/bindings/csharp/VekCtrl.cs"
  for arch in "${WINDOWS_ARCHES[@]}"; do
    case $arch in win32) rid=win-x86 ;; win64) rid=win-x64 ;; esac
    bin=$BUILD/$arch/stage/vek_ctrl-$version-$arch/bin
    [ -f "$bin/vek_ctrlDLL.dll" ] || { echo "no $bin/vek_ctrlDLL.dll: bash scripts/package.sh zip first" >&2; exit 1; }
    mkdir -p "$nuget/runtimes/$rid/native"
    cp "$bin/vek_ctrlDLL.dll" "$bin/vek_ctrl_watch.dll" "$nuget/runtimes/$rid/native/"
  done
  # The package's parts at its top, in byte order after the nuspec (as NuGet
  # writes them), with the commit's time.
  find "$nuget" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$DIST/VekCtrl.$version.nupkg"
  (cd "$nuget" && { echo VekCtrl.nuspec; find . -type f ! -name VekCtrl.nuspec | sed 's|^\./||' |
    LC_ALL=C sort; } | TZ=UTC zip -q -X -D "$DIST/VekCtrl.$version.nupkg" -@)
  echo "   $DIST/VekCtrl.$version.nupkg"
fi
