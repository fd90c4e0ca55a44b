# Shared by the scripts: package installation and build helpers.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Wine as Debian installs it: 32-bit programs run under the i386 loader (an
# i386 Linux program, itself under qemu-i386: scripts/setup-wine.sh), 64-bit
# ones under wine64; one server for both.
WINE32=/usr/lib/wine/wine
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
# The LLVM that stands in for Microsoft's compiler and linker (clang
# --target=...-windows-msvc, lld-link, llvm-dlltool) and builds the fuzzers.
LLVM_VERSION=14

# "== what (N s)": a step of a script, with the seconds since the script began.
VEK_SCRIPT_START=$(date +%s)
step() { echo "== $* ($(( $(date +%s) - VEK_SCRIPT_START )) s)"; }

# Installs the Debian packages that are missing (needs root or sudo).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "${VEK_NO_INSTALL:-0}" != 0 ]; then
    echo "== VEK_NO_INSTALL is set; not installing: ${missing[*]}" >&2
    return 0
  fi
  echo "== installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ -z "${VEK_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq
    export VEK_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs the packages of the named groups of scripts/deps.sh.
need() {
  bash "$ROOT/scripts/deps.sh" "$@"
}

# The build directory of a configure preset: its binaryDir in
# CMakePresets.json (or that of the preset it inherits from).
preset_dir() { # preset
  /usr/bin/python3 - "$ROOT" "$1" <<'PY'
import json, sys
root, name = sys.argv[1], sys.argv[2]
presets = {p["name"]: p for p in json.load(open(f"{root}/CMakePresets.json"))["configurePresets"]}
preset = presets.get(name)
while preset is not None and "binaryDir" not in preset:
    parents = preset.get("inherits", [])
    preset = presets.get(parents if isinstance(parents, str) else (parents or [None])[0])
if preset is None:
    sys.exit(f"preset_dir: no preset '{name}' with a binaryDir in CMakePresets.json")
print(preset["binaryDir"].replace("${sourceDir}", root))
PY
}

# Builds one preset (only the targets named, when some are), configuring it
# first when it is new or the presets have changed since.  The builds of one
# directory take turns (flock): stages that run side by side share build/.
build_preset() { # preset [target...]
  local preset=$1 dir
  shift
  dir=$(preset_dir "$preset")
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  mkdir -p "$dir"
  (
    flock 9
    cd "$ROOT"
    if [ ! -f "$dir/CMakeCache.txt" ] || [ CMakePresets.json -nt "$dir/CMakeCache.txt" ]; then
      cmake --preset "$preset" >/dev/null
    fi
    cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}"
  ) 9>"$dir/.vek-build-lock"
}

# Runs the tests of one preset.
test_preset() {
  local preset=$1
  shift
  (cd "$ROOT" && ctest --preset "$preset" -j "$JOBS" "$@")
}


# --- The library's version ---------------------------------------------------
# Prints the version written in include/vek_ctrl.h, e.g. 1.0.0.1, from the
# same four lines the build reads (CMakeLists.txt); fails when one is missing.
vek_version() {
  local part number version=""
  for part in MAJOR MINOR PATCH TWEAK; do
    number=$(sed -n "s/^#define VEK_CTRL_VERSION_$part \+\([0-9]\+\)$/\1/p" "$ROOT/include/vek_ctrl.h")
    if ! [[ $number =~ ^[0-9]+$ ]]; then
      echo "include/vek_ctrl.h has no VEK_CTRL_VERSION_$part line" >&2
      return 1
    fi
    version+=${version:+.}$number
  done
  echo "$version"
}

# --- The two Windows architectures ---------------------------------------------
# One table for every script: `windows_arch win32` (or win64) sets
#   WIN_CPU        i686 / x86_64 (the toolchain file's and clang's name)
#   WIN_TRIPLE     the MinGW-w64 triple (its gcc, objdump, windres)
#   WIN_TOOLCHAIN  the CMake toolchain file
#   WIN_LOADER     the Wine loader that runs its programs
#   WIN_PE         the PE machine tests/check_dll.sh expects (MACHINE)
#   WIN_DLLTOOL_M  llvm-dlltool's -m
#   WIN_PRESET     the test build's preset (its directory: preset_dir)
WINDOWS_ARCHES=(win32 win64)
windows_arch() { # win32|win64
  case $1 in
    win32) WIN_CPU=i686 WIN_LOADER=$WINE32 WIN_PE=i386 WIN_DLLTOOL_M=i386 WIN_PRESET=mingw-i686 ;;
    win64) WIN_CPU=x86_64 WIN_LOADER=$WINE64 WIN_PE=x86_64 WIN_DLLTOOL_M=i386:x86-64 \
             WIN_PRESET=mingw-x64 ;;
    *) echo "windows_arch: no architecture '$1' (win32, win64)" >&2; return 1 ;;
  esac
  WIN_TRIPLE=$WIN_CPU-w64-mingw32
  WIN_TOOLCHAIN=$ROOT/cmake/toolchain-mingw-$WIN_CPU.cmake
}

# --- The watch benchmark as a Windows program ----------------------------------
# build_bench_wine SOURCE BUILD ARCH: a Release build of vek_bench_watch.exe
# from the tree SOURCE into BUILD (the MinGW presets are the instrumented test
# builds), with a Wine prefix of its own.  ARCH: i686 or x86_64.
# REV's tree checked out (detached) as a worktree at DIR, for the
# before/after scripts; kept when it is REV's already.
checkout_tree() { # rev dir
  if [ "$(git -C "$2" rev-parse HEAD 2>/dev/null)" != "$1" ]; then
    git -C "$ROOT" worktree remove --force "$2" 2>/dev/null || rm -rf "$2"
    git -C "$ROOT" worktree prune
    git -C "$ROOT" worktree add --detach "$2" "$1" >/dev/null
  fi
}

build_bench_wine() { # source build arch
  local source=$1 build=$2 arch=$3
  (cd "$source" && cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-mingw-$arch.cmake" -DVEK_CTRL_BUILD_BENCH=ON \
    -DVEK_CTRL_BUILD_TESTS=OFF -DVEK_CTRL_BUILD_TOOLS=OFF -DVEK_CTRL_BUILD_EXAMPLES=OFF \
    -DVEK_CTRL_INSTALL=OFF >/dev/null && cmake --build "$build" -j "$JOBS" --target vek_bench_watch)
  bash "$ROOT/scripts/setup-wine.sh" "$build/wineprefix"
}

# run_bench_wine BUILD LOADER JSON ARGS...: runs BUILD's vek_bench_watch.exe
# under the Wine LOADER, its JSON written to JSON.  A --dir among ARGS names
# the directory of the control file.  Run from the root with relative paths,
# since Wine maps the working directory.
run_bench_wine() { # build loader json args...
  local build loader=$2 json=$3
  build=$(realpath "$1")
  shift 3
  local args=() status=0
  while [ $# -gt 0 ]; do
    case $1 in
      --dir) args+=(--dir "$(realpath --relative-to="$ROOT" "$2")"); shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  (cd "$ROOT" && WINEPREFIX=$build/wineprefix WINEDEBUG=-all DISPLAY= \
    "$loader" "$build/bench/vek_bench_watch.exe" "${args[@]}" \
    --json "$(realpath --relative-to="$ROOT" "$json")" </dev/null) || status=$?
  WINEPREFIX=$build/wineprefix "$WINESERVER" -k >/dev/null 2>&1 || true
  return "$status"
}
