# The benchmarks are not measured by the tests (scripts/bench.sh measures
# them), but they must keep building against the library and running: the
# preset "bench" builds them all, and each runs here briefly (the transfer
# benchmarks for a moment each, the host's memory probe once, the watch's
# three ways for a few round trips, the process benchmarks listed), its JSON
# read back.  The Windows build of vek_bench_watch comes with the MinGW
# presets (VEK_CTRL_BUILD_BENCH in both), built by the Windows stage.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need bench
build_preset bench
bin=$ROOT/build-bench/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
json_ok() { /usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$1"; }
for name in transfer memory; do
  "$bin/vek_bench_$name" --benchmark_min_time=0.01 --benchmark_out="$work/$name.json" \
    --benchmark_out_format=json >"$work/$name.txt" 2>&1 || { cat "$work/$name.txt"; exit 1; }
  json_ok "$work/$name.json"
  echo "ok:   vek_bench_$name ran ($(grep -c '"name"' "$work/$name.json") results)"
done
listed=$("$bin/vek_bench_processes" --benchmark_list_tests | wc -l)
[ "$listed" -gt 0 ] || { echo "FAIL: vek_bench_processes lists no benchmark"; exit 1; }
echo "ok:   vek_bench_processes lists $listed benchmarks"
for way in watch pipe_transfers pipe; do
  "$bin/vek_bench_watch" --only "$way" --rounds 200 --dir "$work" --json "$work/watch-$way.json" \
    >"$work/watch-$way.txt" 2>&1 || { cat "$work/watch-$way.txt"; exit 1; }
  json_ok "$work/watch-$way.json"
done
echo "ok:   vek_bench_watch ran 200 round trips each way"
