# Static analysis and house style: cppcheck over the library and the
# examples, clang-tidy over the library with the checks of .clang-tidy, the
# layout of every C and C++ source against .clang-format, and the
# 100-column limit for every one.  Any finding fails.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base analysis
cd "$ROOT"

cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --quiet \
  --error-exitcode=1 -I include -I src src examples
echo "cppcheck: no findings"

# The compile commands of the native build (stage 10's; its two libraries are
# built here too, for the README's peer below), one entry a source: the build
# compiles the library's files for several variants, and the shared
# libraries' are the ones shipped.
build_preset default vek_ctrl vek_ctrl_watch >/dev/null
mkdir -p out/analysis
python3 - build/compile_commands.json out/analysis/compile_commands.json <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))
shipped = ("/vek_ctrl_objects.dir/", "/vek_ctrl_watch_objects.dir/")
chosen = {}
for e in entries:
    if e["file"] not in chosen or any(s in e["command"] for s in shipped):
        chosen[e["file"]] = e
json.dump(list(chosen.values()), open(sys.argv[2], "w"), indent=1)
PY
# The checks come from .clang-tidy.
clang-tidy -p out/analysis --quiet \
  src/record/*.cpp src/channel/*.cpp src/boundary/exports.cpp src/platform/posix.cpp \
  src/platform/stream_check.cpp \
  src/watch/watch.cpp src/watch/watch_linux.cpp src/watch/record_read.cpp \
  src/watch/record_read_linux.cpp \
  2> >(grep -v 'warnings generated' >&2)
echo "clang-tidy: no findings"

mapfile -t formatted < <(git ls-files 'include/*.h' 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' \
  'tests/*.c' 'tests/*.cpp' 'tests/*.h' 'examples/*.c' 'examples/*.cpp' 'examples/*.h' \
  'bench/*.cpp' 'bench/*.h')
clang-format --dry-run --Werror "${formatted[@]}"
echo "clang-format: every C and C++ source follows .clang-format (include/ its own)"

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
long=$(awk 'length > 100 { print FILENAME ":" FNR ": " length " columns" }' "${sources[@]}")
if [ -n "$long" ]; then
  echo "lines longer than 100 columns:"
  echo "$long"
  exit 1
fi
echo "line length: every source within 100 columns"

# The guide's failure tables say what the tables in the library say: each
# code's name, message, errno and Windows error, and the reasons without a
# code.  Every row of the library's tables must be read here (one row a line).
header=src/record/ctrl_error.h
guide=docs/guide.md
missing=0
rows=0
while IFS='|' read -r name code message errno_name win_name win_number; do
  rows=$((rows + 1))
  errno_cell="\`$errno_name\`"
  win_cell="\`$win_name\` ($win_number)"
  [ "$errno_name" = 0 ] && errno_cell="the system's own"
  [ "$win_number" = 0 ] && win_cell="the system's own"
  row="| $code | \`CTRL_ERR_$name\` | $message | $errno_cell | $win_cell |"
  grep -qF "$row" "$guide" || { echo "$guide lacks the row: $row"; missing=1; }
done < <(sed -nE 's/^ *XX\(([A-Z_]+), ([0-9]+), "([^"]*)", ([A-Z0-9_]+), ([A-Z_]+), ([0-9]+)\).*/\1|\2|\3|\4|\5|\6/p' \
  "$header")
while IFS='|' read -r name errno_name win_name win_number; do
  rows=$((rows + 1))
  row="| \`$errno_name\` | \`$win_name\` ($win_number) |"
  grep -qF "$row" "$guide" || { echo "$guide lacks the reason $name: ... $row"; missing=1; }
done < <(sed -nE 's/^ *XX\(([A-Z_]+), ([A-Z0-9_]+), ([A-Z_]+), ([0-9]+)\).*/\1|\2|\3|\4/p' "$header")
listed=$(grep -cE '^ *XX\(' "$header")
if [ "$rows" -ne "$listed" ]; then
  echo "read $rows rows of the failure tables in $header, which lists $listed"
  missing=1
fi
[ "$missing" -eq 0 ]
echo "$guide: the failure tables follow src/record/ctrl_error.h ($rows rows)"

# Every relative link of the README and docs/ names a file of the tree (the
# part before any #anchor).
broken=0
for doc in README.md CONTRIBUTING.md CHANGELOG.md docs/*.md; do
  dir=$(dirname "$doc")
  while IFS= read -r target; do
    target=${target%%#*}
    [ -n "$target" ] || continue
    [ -e "$dir/$target" ] || { echo "$doc: the link $target names no file"; broken=1; }
  done < <(grep -oE '\]\([^)[:space:]]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/' |
           grep -vE '^[a-z]+:' || true)
done
[ "$broken" -eq 0 ]
echo "docs: every relative link names a file"

# The README's peer in C compiles without a warning and serves a request: it
# is built against the libraries, answers round 1 and ends at "END" after it.
# A writer made with the same libraries plays the host.  (The peers stage runs
# it with the real hosts.)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^## A peer in C/ { inpeer = 1 } inpeer && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code { print }' README.md > "$work/peer.c"
[ -s "$work/peer.c" ] || { echo "README.md: no C block under \"A peer in C\""; exit 1; }
cat > "$work/writer.c" <<'C'
#include <stdlib.h>
#include <string.h>
#include <vek_ctrl.h>
/* writer FILE TEXT ROUND: Get, set shortText and valueA, Set. */
int main(int argc, char **argv) {
    CtrlRecord rec;
    if (argc != 4 || DllVekCtrlGet(argv[1], &rec) != 0) return 1;
    memset(rec.shortText, 0, sizeof rec.shortText);
    memcpy(rec.shortText, argv[2], strlen(argv[2]) < 4 ? strlen(argv[2]) : 4);
    rec.valueA = atoi(argv[3]);
    return DllVekCtrlSet(argv[1], &rec) == 0 ? 0 : 1;
}
C
libs=(-I include -L build -Wl,-rpath,"$ROOT/build" -lvek_ctrl -lvek_ctrl_watch)
cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/peer.c" "${libs[@]}" -o "$work/peer"
cc -std=c99 -Wall -Wextra -Werror "$work/writer.c" "${libs[@]}" -o "$work/writer"
file=$work/vek_ctrl.tmp
head -c 1752 /dev/zero > "$file"
"$work/writer" "$file" REQ 1
timeout 60 "$work/peer" "$file" & peer=$!
answer=""
for _ in $(seq 300); do
  answer=$(dd if="$file" bs=1 skip=280 count=12 status=none | tr -d '\0')
  [ "$answer" = "round 1 done" ] && break
  sleep 0.1
done
[ "$answer" = "round 1 done" ] || { echo "README peer: no answer to round 1 (textB \"$answer\")"; kill "$peer" 2>/dev/null || true; exit 1; }
"$work/writer" "$file" END 1
wait "$peer" || { echo "README peer: ended with status $? after END"; exit 1; }
echo "README: the peer in C compiles, answers round 1 and ends at END"
