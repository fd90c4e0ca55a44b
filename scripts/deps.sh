#!/usr/bin/env bash
# The Debian packages that building, testing, benchmarking and packaging
# vek_ctrl need, in one place.  scripts/test.sh, scripts/demo.sh and the
# other scripts call it for the groups they use; run it yourself to set a
# machine up ahead of time, or set VEK_NO_INSTALL=1 to install nothing (then
# it only names what is missing).
#
#   scripts/deps.sh [GROUP...]      (no group: all of them)
#
# Groups: base analysis model mingw windows msvc package python nuget sanitizers valgrind fuzz bench
# coverage (in this order: msvc needs the i386 architecture that windows sets up)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

packages_of() {
  case $1 in
    base) echo cmake ninja-build make g++ pkg-config binutils strace python3 libgtest-dev libgmock-dev \
               libcli11-dev nlohmann-json3-dev ;;
    analysis) echo cppcheck clang-tidy clang-format ;;
    # tests/model/check.sh: spin writes the verifier in C, gcc builds it.
    model) echo spin gcc ;;
    mingw) echo g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 googletest ;;
    # The cross compilers, then Wine for 32-bit and 64-bit programs: qemu,
    # the i386 architecture and wine come from setup-wine.sh.
    # locales: localedef makes the locales from which Wine takes its code
    # pages (tests/check_code_pages.sh); tmux is the terminal of vekctl top
    # on Wine's console (tests/vekctl/check_top_console.sh).
    windows) echo "$(packages_of mingw) locales tmux" ;;
    # Wine's headers and import libraries of its C run-time (ucrtbase) and
    # system DLLs: with them clang and lld-link build C programs the way
    # Microsoft's tools do, for the packaging stage.
    msvc) echo libwine-dev libwine-dev:i386 ;;
    # fp-compiler: Free Pascal compiles the Delphi unit of docs/windows.md;
    # python3-pefile reads the Windows binaries (tests/check_pe.py).
    package) echo dpkg-dev lintian "clang-$LLVM_VERSION" "lld-$LLVM_VERSION" "llvm-$LLVM_VERSION" zip unzip \
      help2man fp-compiler python3-pefile ;;
    # The Python package's tests (Debian's own interpreter and pytest) and
    # Mono for the C# declarations; setuptools and pip for `pip install
    # bindings/python` offline, mypy for its type hints, NUnit for the C# tests.
    python) echo python3 python3-pytest python3-venv python3-setuptools python3-pip mypy mono-mcs \
      mono-runtime nunit-console libnunit-cil-dev ;;
    # Debian's NuGet client installs the package of scripts/package.sh
    # (stage 35), whose peer Mono builds.
    nuget) echo nuget mono-mcs mono-runtime ;;
    sanitizers) echo libtsan2 ;;
    valgrind) echo valgrind ;;
    fuzz) echo "clang-$LLVM_VERSION" "libclang-rt-$LLVM_VERSION-dev" ;;
    # The watch report draws its picture with matplotlib.
    bench) echo libbenchmark-dev libsqlite3-dev python3 python3-matplotlib ;;
    # scripts/coverage.sh: gcov comes with GCC (natively and with MinGW).
    coverage) echo gcovr ;;
    *) echo "deps.sh: no group '$1'" >&2; return 1 ;;
  esac
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] ||
  groups=(base analysis model windows msvc package python nuget sanitizers valgrind fuzz bench coverage)
for group in "${groups[@]}"; do
  read -r -a list <<<"$(packages_of "$group")"
  ensure_packages "${list[@]}"
  if [ "$group" = windows ]; then bash "$here/setup-wine.sh"; fi
done
