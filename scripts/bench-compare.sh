#!/usr/bin/env bash
# The watch benchmark of an earlier commit and of this tree, side by side in
# one run: the two programs take turns, natively and under 64-bit and 32-bit
# Wine, so that both share whatever else the machine is doing, and each run
# measures its own limit (a pipe round trip plus two Gets and two Sets).
# Prints the before/after table (bench/watch_report.py --compare) and keeps
# it with the JSON in out/bench-compare/.
#
#   bash scripts/bench-compare.sh REV
#
#   VEK_COMPARE_ROUNDS       native runs of each tree, alternating (5)
#   VEK_COMPARE_WINE_ROUNDS  runs of each tree per Wine architecture (1; 0: none)
#   VEK_BENCH_STRACE_ROUNDS  round trips of the shorter strace run (2000)
#
# REV's tree is checked out in out/bench-compare/before-tree (a worktree) and
# built there with its own scripts; the Wine programs of both trees are
# Release builds of their own (build_bench_wine).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ $# -eq 1 ] || { sed -n '2,17p' "$0" >&2; exit 2; }
need base bench

OUT=$ROOT/out/bench-compare
rev=$(git -C "$ROOT" rev-parse --verify "$1^{commit}")
tree_before=$OUT/before-tree
mkdir -p "$OUT"
checkout_tree "$rev" "$tree_before"
declare -A TREE=([before]=$tree_before [after]=$ROOT)
rounds=${VEK_COMPARE_ROUNDS:-5}
wine_rounds=${VEK_COMPARE_WINE_ROUNDS:-1}
strace_rounds=${VEK_BENCH_STRACE_ROUNDS:-2000}
dir=$ROOT/build-bench/bench-files
mkdir -p "$dir"
# Each way 3 x 3 s interleaved; the long run and the idle waiter, which the
# comparison does not read, cut to a second.
args=(--dir "$dir" --seconds 3 --repetitions 3 --long-seconds 1 --idle-seconds 1)

for side in before after; do
  step "building $side (${TREE[$side]})"
  (cd "${TREE[$side]}" && bash -c 'source scripts/lib.sh && build_preset bench vek_bench_watch' \
    >"$OUT/build-$side.log" 2>&1) || { cat "$OUT/build-$side.log"; exit 1; }
  if [ "$wine_rounds" != 0 ]; then
    need windows
    for arch in x86_64 i686; do
      build_bench_wine "${TREE[$side]}" "$OUT/build-$side-$arch" "$arch" >>"$OUT/build-$side.log" 2>&1 ||
        { cat "$OUT/build-$side.log"; exit 1; }
    done
  fi
  rm -rf "${OUT:?}/$side"
  mkdir -p "$OUT/$side"
done

for i in $(seq "$rounds"); do
  for side in before after; do
    step "Linux, run $i of $rounds: $side"
    "${TREE[$side]}/build-bench/bench/vek_bench_watch" "${args[@]}" \
      --json "$OUT/$side/watch-linux-$i.json"
  done
done
for side in before after; do
  for n in "$strace_rounds" "$((2 * strace_rounds))"; do
    step "strace -c -f, $n round trips: $side"
    strace -c -f -o "$OUT/$side/watch-strace-watch-$n.txt" \
      "${TREE[$side]}/build-bench/bench/vek_bench_watch" --only watch --rounds "$n" --dir "$dir" \
      --json "$OUT/$side/strace-$n.json"
  done
done
for i in $(seq "$wine_rounds"); do
  for side in before after; do
    for arch in x86_64 i686; do
      loader=$WINE64 key=wine64
      [ "$arch" = x86_64 ] || loader=$WINE32 key=wine32
      step "Wine ($arch), run $i of $wine_rounds: $side"
      run_bench_wine "$OUT/build-$side-$arch" "$loader" "$OUT/$side/watch-$key-$i.json" "${args[@]}"
    done
  done
done

/usr/bin/python3 "$ROOT/bench/watch_report.py" --compare "$OUT/before" "$OUT/after" \
  --labels "$(git -C "$ROOT" rev-parse --short "$rev")" \
  "$(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD -- src || echo '+')" |
  tee "$OUT/compare.md"
