#!/usr/bin/env bash
# Compiles the public headers, include/vek_ctrl.h and include/vek_ctrl_watch.h,
# alone in every language mode they support, with every warning an error:
#   GCC and clang: C99, C11, C17 and C++98, C++11, C++17, C++20 (-Wall -Wextra -pedantic);
#   clang in Microsoft's mode for 32- and 64-bit Windows, C and C++ (-Wall);
#   MinGW-w64 GCC for 32-bit Windows, C99 and C11.
# Then the same modes with a copy of the header whose layout check is wrong
# must fail: the record's layout checks are live in every mode, the ones
# without static_assert / _Static_assert included.
#
#   tests/check_header.sh [INCLUDE_DIR]
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh" # LLVM_VERSION
include=${1:-$ROOT/include}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cat > "$work/probe.c" <<'SRC'
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"
int vek_probe(const CtrlRecord *r);
int vek_probe(const CtrlRecord *r) { return r->sequence + (int)sizeof(CtrlRecord) + VEK_CTRL_VERSION_MAJOR; }
int vek_probe_watch(VekCtrlWatch *w, const CtrlRecord *r);
int vek_probe_watch(VekCtrlWatch *w, const CtrlRecord *r) { return VekCtrlWatchWait(w, r->sequence, 0); }
SRC
cp "$work/probe.c" "$work/probe.cpp"
mkdir -p "$work/broken"
sed 's/offsetof(CtrlRecord, tailValue) == 1744/offsetof(CtrlRecord, tailValue) == 1745/' \
  "$include/vek_ctrl.h" > "$work/broken/vek_ctrl.h"
cp "$include/vek_ctrl_watch.h" "$work/broken/"
if cmp -s "$include/vek_ctrl.h" "$work/broken/vek_ctrl.h"; then
  echo "FAIL: the tailValue check was not found in $include/vek_ctrl.h"
  exit 1
fi

modes=()
for cc in gcc "clang-$LLVM_VERSION"; do
  for std in c99 c11 c17; do modes+=("$cc -std=$std -Wall -Wextra -pedantic|probe.c"); done
done
for cxx in g++ "clang++-$LLVM_VERSION"; do
  for std in c++98 c++11 c++17 c++20; do modes+=("$cxx -std=$std -Wall -Wextra -pedantic|probe.cpp"); done
done
for target in i686-pc-windows-msvc x86_64-pc-windows-msvc; do
  modes+=("clang-$LLVM_VERSION --target=$target -fms-compatibility -fms-extensions -Wall -Wextra|probe.c")
  modes+=("clang-$LLVM_VERSION --target=$target -fms-compatibility -fms-extensions -Wall -Wextra -x c++|probe.cpp")
done
for std in c99 c11; do modes+=("i686-w64-mingw32-gcc -std=$std -Wall -Wextra -pedantic|probe.c"); done

for mode in "${modes[@]}"; do
  flags=${mode%|*}
  src=${mode#*|}
  # shellcheck disable=SC2086
  if out=$($flags -Werror -I"$include" -c "$work/$src" -o "$work/probe.o" 2>&1); then
    echo "ok:   $flags"
  else
    echo "FAIL: $flags"
    echo "$out" | head -5
    failures=$((failures + 1))
  fi
  # shellcheck disable=SC2086
  if $flags -I"$work/broken" -c "$work/$src" -o "$work/probe.o" >/dev/null 2>&1; then
    echo "FAIL: $flags accepts a header whose tailValue offset check is wrong"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures header check(s) failed"
  exit 1
fi
echo "the headers compile cleanly in ${#modes[@]} modes and the layout checks hold in all of them"
