#!/usr/bin/env bash
# Line and branch coverage of the library on every system it runs on: builds
# with gcov instrumentation natively (Linux) and for 32- and 64-bit Windows
# (MinGW-w64; the programs run under Wine and write their .gcda files there),
# runs the test suites, and prints one line per source file and system:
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
# VEK_COVERAGE_REPORT_ONLY=1 reports the counts of the last run again
# without building or running anything.
# Build directories: build-coverage, build-coverage-i686, build-coverage-x64.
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
fresh=1
[ "${VEK_COVERAGE_REPORT_ONLY:-0}" = 0 ] || fresh=0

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

# The instrumented build: unoptimised, so that every line and branch of the
# source is one in the object code.  The compiler flags reach the link lines
# too (libgcov), beside the toolchains' own linker flags.  Without vekctl and the examples for
# Windows: their tests run natively, and under Wine they would only add time.
configure() { # build-dir [cmake args...]
  local build=$1
  shift
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_CTRL_WERROR=ON \
    -DVEK_CTRL_INSTALL=OFF -DCMAKE_C_FLAGS=--coverage \
    "-DCMAKE_CXX_FLAGS=--coverage -DVEK_CTRL_COVERAGE" "$@" >/dev/null
}

build() { # build-dir: quiet unless it fails
  cmake --build "$1" -j "$JOBS" >"$1/build.log" 2>&1 || { tail -n 40 "$1/build.log"; return 1; }
}

# Runs the suite of one build afresh (the counts of earlier runs are dropped).
# The load tests with the lighter knobs of the valgrind stage: what they reach,
# a few rounds reach; their figures stay those of the full run.
export VEK_RELIABILITY_NO_FIGURES=1 VEK_STRESS_OPS=300 VEK_KILL_ROUNDS=10 VEK_THREAD_OPS=200
run_suite() { # label build-dir ctest-args...
  local label=$1 build=$2
  shift 2
  find "$build" -name '*.gcda' -delete
  step "$label: test suite"
  (cd "$build" && ctest --output-on-failure "$@") || { echo "FAIL: $label suite"; failed+=("$label suite"); }
}

# One line per file, then the HTML report: the library's own objects (those
# of the fault-injection variant included), not what the tests and tools
# compile of its headers.
report() { # label build-dir gcov
  local label=$1 build=$2 gcov=$3
  mkdir -p "$out/$label"
  (cd "$ROOT" && gcovr --root "$ROOT" "${filters[@]}" --object-directory "$build" \
    --gcov-executable "$gcov" --exclude-unreachable-branches --exclude-throw-branches \
    --gcov-ignore-parse-errors --exclude-directories '.*/CMakeFiles/[0-9.]+/.*' \
    --exclude-directories '.*/googletest/.*' \
    --exclude-directories '.*/(tests|tools|examples|bench)/(.*/)?CMakeFiles/(?!vek_ctrl_faulty_objects).*' \
    --json "$out/$label/coverage.json" --json-summary "$out/$label/summary.json" \
    --html-details "$out/$label/index.html" --html-title "vek_ctrl coverage: $label" \
    "$build") >/dev/null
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
    linux)
      build=$ROOT/build-coverage
      if [ "$fresh" = 1 ]; then
        step "linux: instrumented build ($build)"
        configure "$build"
        build "$build"
        run_suite linux "$build" -j "$JOBS"
      fi
      report linux "$build" gcov
      ;;
    i686 | x86_64)
      if [ "$system" = i686 ]; then
        build=$ROOT/build-coverage-i686 toolchain=i686 wine=$WINE32 triple=i686-w64-mingw32
        prefix=$ROOT/build-i686/wineprefix
      else
        build=$ROOT/build-coverage-x64 toolchain=x86_64 wine=$WINE64 triple=x86_64-w64-mingw32
        prefix=$ROOT/build-x64/wineprefix
      fi
      if [ "$fresh" = 1 ]; then
        step "$system: instrumented build ($build)"
        configure "$build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$toolchain.cmake" \
          -DVEK_CTRL_BUILD_TOOLS=OFF -DVEK_CTRL_BUILD_EXAMPLES=OFF
        build "$build"
        # The prefix of the Windows stage, made once by setup-wine.sh.
        bash "$ROOT/scripts/setup-wine.sh" "$prefix" >/dev/null
        export WINEPREFIX=$prefix
        "$WINESERVER" -p 2>/dev/null || true # one may run there already
        servers+=("$prefix")
        "$wine" wineboot </dev/null >/dev/null 2>&1
        # The programs write their .gcda files to the object directories'
        # Unix paths, which Wine reaches through drive Z:.  One test after
        # another: several measure waits of nine seconds.
        # The DLL's loaders and the no-trace check reach no line that
        # windows_test and the others do not.
        run_suite "$system" "$build" -j 1 -E '^(dll_host|c_api_dll_test|release_has_no_fault_points)$'
        "$WINESERVER" -k 2>/dev/null || true # what a test left running writes nothing more
      fi
      report "$system" "$build" "$triple-gcov"
      ;;
    *)
      echo "coverage.sh: no system '$system' (linux, i686, x86_64)" >&2
      exit 2
      ;;
  esac
done

# The lines with a branch that no system took (a line counts as taken when
# one system took all its branches, or, built alike, each was taken
# somewhere); tests/reliability/README.md says why each cannot or need not be.
step "branches taken on no system (${systems[*]})"
python3 - "$ROOT" "${systems[@]/#/$out/}" <<'PY'
import json, os, sys
root, runs = sys.argv[1], sys.argv[2:]
lines = {}  # (file, line) -> list of per-system lists of branch counts
for run in runs:
    for f in json.load(open(os.path.join(run, "coverage.json")))["files"]:
        for l in f["lines"]:
            counts = [b["count"] for b in l["branches"] if not b.get("throw")]
            if counts:
                lines.setdefault((f["file"], l["line_number"]), []).append(counts)
missing = 0
for (name, number), per_system in sorted(lines.items()):
    if any(all(per_system_counts) for per_system_counts in per_system):
        continue
    if len({len(c) for c in per_system}) == 1 and all(any(c[i] for c in per_system)
                                                     for i in range(len(per_system[0]))):
        continue
    source = open(os.path.join(root, name)).read().split("\n")[number - 1].strip()
    print(f"  {name}:{number}: {source}")
    missing += 1
print(f"  {missing} line(s)")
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
