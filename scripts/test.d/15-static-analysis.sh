# Static analysis and house style: cppcheck over the library and the
# examples, clang-tidy over the library with the checks of .clang-tidy, the
# library's layout against .clang-format, and the 100-column limit for every
# C and C++ source.  Any finding fails.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base analysis
cd "$ROOT"

cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --quiet \
  --error-exitcode=1 -I include -I src src examples
echo "cppcheck: no findings"

cmake -S . -B build-analysis -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DVEK_CTRL_BUILD_TESTS=OFF -DVEK_CTRL_BUILD_TOOLS=OFF >/dev/null
# The checks come from .clang-tidy.
clang-tidy -p build-analysis --quiet \
  src/record/*.cpp src/channel/*.cpp src/boundary/exports.cpp src/platform/posix.cpp \
  src/watch/*.cpp src/platform/watch_linux.cpp \
  2> >(grep -v 'warnings generated' >&2)
echo "clang-tidy: no findings"

mapfile -t library < <(git ls-files 'src/*.cpp' 'src/*.h')
clang-format --dry-run --Werror "${library[@]}"
echo "clang-format: the library follows .clang-format"

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
long=$(awk 'length > 100 { print FILENAME ":" FNR ": " length " columns" }' "${sources[@]}")
if [ -n "$long" ]; then
  echo "lines longer than 100 columns:"
  echo "$long"
  exit 1
fi
echo "line length: every source within 100 columns"

# The README's failure tables say what the tables in the library say: each
# code's name, message, errno and Windows error, and the reasons without a
# code.  Every row of the library's tables must be read here (one row a line).
header=src/record/ctrl_file.h
missing=0
rows=0
while IFS='|' read -r name code message errno_name win_name win_number; do
  rows=$((rows + 1))
  errno_cell="\`$errno_name\`"
  win_cell="\`$win_name\` ($win_number)"
  [ "$errno_name" = 0 ] && errno_cell="the system's own"
  [ "$win_number" = 0 ] && win_cell="the system's own"
  row="| $code | \`CTRL_ERR_$name\` | $message | $errno_cell | $win_cell |"
  grep -qF "$row" README.md || { echo "README.md lacks the row: $row"; missing=1; }
done < <(sed -nE 's/^ *XX\(([A-Z_]+), ([0-9]+), "([^"]*)", ([A-Z0-9_]+), ([A-Z_]+), ([0-9]+)\).*/\1|\2|\3|\4|\5|\6/p' \
  "$header")
while IFS='|' read -r name errno_name win_name win_number; do
  rows=$((rows + 1))
  row="| \`$errno_name\` | \`$win_name\` ($win_number) |"
  grep -qF "$row" README.md || { echo "README.md lacks the reason $name: ... $row"; missing=1; }
done < <(sed -nE 's/^ *XX\(([A-Z_]+), ([A-Z0-9_]+), ([A-Z_]+), ([0-9]+)\).*/\1|\2|\3|\4/p' "$header")
listed=$(grep -cE '^ *XX\(' "$header")
if [ "$rows" -ne "$listed" ]; then
  echo "read $rows rows of the failure tables in $header, which lists $listed"
  missing=1
fi
[ "$missing" -eq 0 ]
echo "README: the failure tables follow src/record/ctrl_file.h ($rows rows)"
