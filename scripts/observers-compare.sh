#!/usr/bin/env bash
# The exchange beside vekctl observers, with an earlier commit's vekctl and
# with this tree's, side by side in one run (bench/observers_compare.py):
# the exchange alone, beside REV's observers and beside this tree's, taking
# turns.  Prints the table and keeps it with the JSON in out/observers-compare/.
#
#   bash scripts/observers-compare.sh REV
#
#   VEK_OBSERVERS_SECONDS      seconds of each run (4)
#   VEK_OBSERVERS_REPETITIONS  runs of each (3)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ $# -eq 1 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
need base bench

OUT=$ROOT/out/observers-compare
rev=$(git -C "$ROOT" rev-parse --verify "$1^{commit}")
tree_before=$OUT/before-tree
mkdir -p "$OUT"
checkout_tree "$rev" "$tree_before"

step "building $(git -C "$ROOT" rev-parse --short "$rev")'s vekctl and this tree's"
(cd "$tree_before" && bash -c 'source scripts/lib.sh && build_preset default vekctl') \
  >"$OUT/build-before.log" 2>&1 || { cat "$OUT/build-before.log"; exit 1; }
build_preset default vekctl >"$OUT/build-after.log" 2>&1 || { cat "$OUT/build-after.log"; exit 1; }
build_preset bench vek_bench_watch >>"$OUT/build-after.log" 2>&1 ||
  { cat "$OUT/build-after.log"; exit 1; }

dir=$ROOT/build-bench/observers-files
mkdir -p "$dir"
/usr/bin/python3 "$ROOT/bench/observers_compare.py" \
  --bench "$(preset_dir bench)/bench/vek_bench_watch" --dir "$dir" \
  --vekctl "$(git -C "$ROOT" rev-parse --short "$rev")=$(ROOT=$tree_before preset_dir default)/tools/vekctl" \
  --vekctl "$(git -C "$ROOT" rev-parse --short HEAD)=$(preset_dir default)/tools/vekctl" \
  --seconds "${VEK_OBSERVERS_SECONDS:-4}" --repetitions "${VEK_OBSERVERS_REPETITIONS:-3}" \
  --json "$OUT/observers.json" | tee "$OUT/observers.md"
