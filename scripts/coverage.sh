#!/usr/bin/env bash
# Line and branch coverage of the library on every system it runs on, from
# the instrumented builds the test stages run: natively the unoptimised build
# whose suite the valgrind stage runs (preset coverage, build-coverage/,
# stage 60), for 32- and 64-bit Windows the MinGW
# test builds (presets mingw-i686 and mingw-x64, build-i686/ and build-x64/,
# stage 30; the programs run under Wine and write their counts there).  A
# system whose build holds no counts of its present objects is built and its
# suite run here first.  Prints one line per source file and system:
#
#   linux    src/channel/attach.cpp       lines 100.0% (48/48)   branches  96.2% (25/26)
#
# with an HTML report per system under out/coverage/ (out/coverage/index.html
# links them).  Branches that cannot be taken (gcovr's
# --exclude-unreachable-branches) and those only exceptions take
# (--exclude-throw-branches) are not counted.
#
#   scripts/coverage.sh [SOURCE_DIR...]      (default: src)
#
# SOURCE_DIRs are relative to the repository (say `src/record src/watch` for
# those alone); every file under them that a build compiles is reported.
# VEK_COVERAGE_SYSTEMS="linux i686 x86_64" (the default) picks the systems;
# VEK_COVERAGE_FRESH=1 builds and runs every system's suite again first.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(src)
filters=()
for d in "${dirs[@]}"; do
  d=${d%/}
  [ -d "$ROOT/$d" ] || { echo "coverage.sh: no directory $ROOT/$d" >&2; exit 2; }
  filters+=(--filter "$ROOT/$d/")
done
read -r -a systems <<<"${VEK_COVERAGE_SYSTEMS:-linux i686 x86_64}"

need base coverage
for s in "${systems[@]}"; do
  case $s in i686 | x86_64) need windows; break ;; esac
done

out=$ROOT/out/coverage
mkdir -p "$out"
export WINEDEBUG=-all DISPLAY=
failed=()
servers=()
stop_servers() {
  local p
  for p in "${servers[@]}"; do WINEPREFIX=$p "$WINESERVER" -k >/dev/null 2>&1 || true; done
}
trap stop_servers EXIT

# True when a build holds counts written since its objects were compiled.
has_counts() { # build-dir
  local newest
  newest=$(find "$1" -name '*.gcda' -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -n 1 | cut -d' ' -f2-)
  [ -n "$newest" ] && [ -z "$(find "$1" -name '*.gcno' -newer "$newest" -print -quit)" ]
}

# Builds one preset and runs its suite afresh (the counts of earlier runs are
# dropped), as stages 60 and 30 do (natively without valgrind here).
run_suite() { # label preset build-dir
  local label=$1 preset=$2 build=$3
  step "$label: build and suite (preset $preset)"
  build_preset "$preset" || { echo "FAIL: $label build"; failed+=("$label build"); return 0; }
  find "$build" -name '*.gcda' -delete
  if [ "$label" = linux ]; then
    test_preset "$preset" || { echo "FAIL: $label suite"; failed+=("$label suite"); }
    return 0
  fi
  # The prefix of the Windows stage, made once by setup-wine.sh.
  bash "$ROOT/scripts/setup-wine.sh" "$build/wineprefix" >/dev/null
  export WINEPREFIX=$build/wineprefix
  "$WINESERVER" -p 2>/dev/null || true # one may run there already
  servers+=("$build/wineprefix")
  "$wine" wineboot </dev/null >/dev/null 2>&1
  test_preset "$preset" || { echo "FAIL: $label suite"; failed+=("$label suite"); }
  "$WINESERVER" -k 2>/dev/null || true # what a test left running writes nothing more
}

# One line per file, then the HTML report: the library's own objects (those
# of the fault-injection variant included), not what the tests and tools
# compile of its headers.  Not through the Wine prefix either: its drive Z:
# is the whole file system, with whatever notes files other builds left.
report() { # label build-dir gcov
  local label=$1 build=$2 gcov=$3
  mkdir -p "$out/$label"
  # Only the object folders the build makes now: a folder of a target that
  # has moved or gone keeps its old notes files, which do not match the
  # sources any more.
  local objdirs=()
  mapfile -t objdirs < <(cd "$build" && ninja -t targets all | sed -nE 's/^(.*\.o(bj)?): .*/\1/p' |
    xargs -r -n1 dirname | sort -u | sed "s|^|$build/|")
  [ ${#objdirs[@]} -gt 0 ] || { echo "coverage.sh: no objects in $build" >&2; return 1; }
  (cd "$ROOT" && gcovr --root "$ROOT" "${filters[@]}" --object-directory "$build" \
    --gcov-executable "$gcov" --exclude-unreachable-branches --exclude-throw-branches \
    --gcov-ignore-parse-errors --exclude-directories '.*/CMakeFiles/[0-9.]+/.*' \
    --exclude-directories '.*/googletest/.*' --exclude-directories '.*/wineprefix/.*' \
    --exclude-directories '.*/(tests|tools|examples|bench)/(.*/)?CMakeFiles/(?!vek_ctrl_faulty_objects).*' \
    --json "$out/$label/coverage.json" --json-summary "$out/$label/summary.json" \
    --html-details "$out/$label/index.html" --html-title "vek_ctrl coverage: $label" \
    "${objdirs[@]}") >/dev/null
  python3 - "$label" "$out/$label/summary.json" <<'PY'
import json, sys
label, path = sys.argv[1], sys.argv[2]
data = json.load(open(path))
def pct(covered, total):
    return f"{100.0 * covered / total:5.1f}%" if total else "   --"
rows = [(f["filename"], f["line_covered"], f["line_total"], f["branch_covered"], f["branch_total"])
        for f in data["files"]]
rows.append(("total", data["line_covered"], data["line_total"],
             data["branch_covered"], data["branch_total"]))
width = max(len(r[0]) for r in rows)
for name, lc, lt, bc, bt in rows:
    print(f"{label:<7} {name:<{width}}  lines {pct(lc, lt)} {f'({lc}/{lt})':<11}"
          f" branches {pct(bc, bt)} ({bc}/{bt})")
PY
}

for system in "${systems[@]}"; do
  case $system in
    linux) preset=coverage gcov=gcov wine= ;;
    i686 | x86_64)
      windows_arch "$([ "$system" = i686 ] && echo win32 || echo win64)"
      preset=$WIN_PRESET gcov=$WIN_TRIPLE-gcov wine=$WIN_LOADER
      ;;
    *)
      echo "coverage.sh: no system '$system' (linux, i686, x86_64)" >&2
      exit 2
      ;;
  esac
  build=$(preset_dir "$preset")
  if [ "${VEK_COVERAGE_FRESH:-0}" != 0 ] || ! has_counts "$build"; then
    run_suite "$system" "$preset" "$build"
  else
    step "$system: the counts of the last run of $build"
  fi
  report "$system" "$build" "$gcov"
done

# The lines with a branch that no system took (a line counts as taken when
# one system took all its branches, or, built alike, each was taken
# somewhere).  Each such line of src/ must be marked (src/common/branch_marks.h):
# the line, or the statement it belongs to, holds VEK_NEVER, VEK_ALWAYS or
# VEK_UNTESTED_HERE, as the macro around the condition or, for a switch's
# edges, in a comment.  A statement runs from the line after one whose code
# (a // comment left out) ends in ';', '{', '}' or ':', is empty or is a
# preprocessor line, down to the next such line.  The marked lines are
# counted; an unmarked one is listed and fails the report.
step "branches taken on no system (${systems[*]})"
python3 - "$ROOT" "${systems[@]/#/$out/}" <<'PY' || failed+=("unmarked branches")
import json, os, re, sys
root, runs = sys.argv[1], sys.argv[2:]
lines = {}  # (file, line) -> list of per-system lists of branch counts
for run in runs:
    for f in json.load(open(os.path.join(run, "coverage.json")))["files"]:
        for l in f["lines"]:
            counts = [b["count"] for b in l["branches"] if not b.get("throw")]
            if counts:
                lines.setdefault((f["file"], l["line_number"]), []).append(counts)

MARKS = ("VEK_NEVER", "VEK_ALWAYS", "VEK_UNTESTED_HERE")
MARK = re.compile(r"\b(" + "|".join(MARKS) + r")\b")
sources = {}

def code_of(text):  # the line without its // comment (string literals emptied)
    return re.sub(r'"(\\.|[^"\\])*"|\'(\\.|[^\'\\])*\'', '""', text).split("//")[0]

def ends(text):
    code = code_of(text).strip()
    return code == "" or code.startswith("#") or code[-1] in ";{}:"

def statement(text, i):
    first = i
    while first > 0 and not ends(text[first - 1]):
        first -= 1
    last = i
    while last < len(text) - 1 and not ends(text[last]):
        last += 1
    return text[first:last + 1]

marked = {m: 0 for m in MARKS}
marked_lines = 0
unmarked, elsewhere = [], []
for (name, number), per_system in sorted(lines.items()):
    if any(all(per_system_counts) for per_system_counts in per_system):
        continue
    if len({len(c) for c in per_system}) == 1 and all(any(c[i] for c in per_system)
                                                     for i in range(len(per_system[0]))):
        continue
    if name not in sources:
        sources[name] = open(os.path.join(root, name)).read().split("\n")
    text = sources[name]
    where = f"{name}:{number}: {text[number - 1].strip()}"
    if not name.startswith("src/"):
        elsewhere.append(where)
        continue
    found = set(MARK.findall("\n".join(statement(text, number - 1))))
    if not found:
        unmarked.append(where)
        continue
    marked_lines += 1
    for m in found:
        marked[m] += 1
print(f"  {marked_lines} line(s) of src/ marked: "
      + ", ".join(f"{m} {n}" for m, n in marked.items()))
for where in elsewhere:
    print(f"  {where}")
if unmarked:
    print(f"  UNMARKED: {len(unmarked)} line(s) of src/ with a branch taken on no system"
          " and no mark (src/common/branch_marks.h):")
    for where in unmarked:
        print(f"    {where}")
    sys.exit(1)
PY

{
  echo "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>vek_ctrl coverage</title></head><body>"
  echo "<h1>vek_ctrl coverage</h1><p>$(date -u +%Y-%m-%d), sources: ${dirs[*]}</p><ul>"
  for system in "${systems[@]}"; do echo "<li><a href=\"$system/index.html\">$system</a></li>"; done
  echo "</ul></body></html>"
} >"$out/index.html"
step "HTML reports: $out/index.html"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
