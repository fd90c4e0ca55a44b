#!/usr/bin/env bash
# The Debian packages that building, testing, benchmarking and packaging
# vek_ctrl need, in one place.  scripts/test.sh, scripts/demo.sh and the
# other scripts call it for the groups they use; run it yourself to set a
# machine up ahead of time, or set VEK_NO_INSTALL=1 to install nothing (then
# it only names what is missing).
#
#   scripts/deps.sh [GROUP...]      (no group: all of them)
#
# Groups: base analysis mingw windows package python sanitizers valgrind fuzz bench
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

packages_of() {
  case $1 in
    base) echo cmake ninja-build make g++ pkg-config binutils strace libgtest-dev libgmock-dev \
               libcli11-dev nlohmann-json3-dev ;;
    analysis) echo cppcheck clang-tidy clang-format ;;
    mingw) echo g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 googletest ;;
    # The cross compilers, then Wine for 32-bit and 64-bit programs: qemu,
    # the i386 architecture and wine come from setup-wine.sh.
    windows) packages_of mingw ;;
    package) echo dpkg-dev lintian clang-14 lld-14 llvm-14 zip unzip help2man ;;
    # The Python package's tests (Debian's own interpreter and pytest) and
    # Mono for the C# declarations.
    python) echo python3 python3-pytest python3-venv mono-mcs mono-runtime ;;
    sanitizers) echo libtsan2 ;;
    valgrind) echo valgrind ;;
    fuzz) echo clang-14 libclang-rt-14-dev ;;
    bench) echo libbenchmark-dev libsqlite3-dev python3 ;;
    *) echo "deps.sh: no group '$1'" >&2; return 1 ;;
  esac
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] ||
  groups=(base analysis windows package python sanitizers valgrind fuzz bench)
wanted=()
for group in "${groups[@]}"; do
  read -r -a list <<<"$(packages_of "$group")"
  wanted+=("${list[@]}")
done
ensure_packages "${wanted[@]}"
for group in "${groups[@]}"; do
  if [ "$group" = windows ]; then bash "$here/setup-wine.sh"; fi
done
