# Static analysis: cppcheck over the library and the examples, and clang-tidy
# over the library with the bug-prone, performance, portability and analyzer
# checks.  Any finding fails.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_packages cppcheck clang-tidy
cd "$ROOT"

cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --quiet \
  --error-exitcode=1 -I include -I src src examples
echo "cppcheck: no findings"

cmake -S . -B build-analysis -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DVEK_CTRL_BUILD_TESTS=OFF -DVEK_CTRL_BUILD_TOOLS=OFF >/dev/null
clang-tidy -p build-analysis --quiet --warnings-as-errors='*' \
  --checks='-*,bugprone-*,-bugprone-easily-swappable-parameters,performance-*,portability-*,clang-analyzer-*' \
  src/record/*.cpp src/channel/*.cpp src/boundary/exports.cpp src/platform/posix.cpp \
  2> >(grep -v 'warnings generated' >&2)
echo "clang-tidy: no findings"
