#!/usr/bin/env bash
# Builds the benchmarks (preset "bench", build-bench/) and runs them all:
# one transfer against the hand-written system-call floor and against SQLite,
# two processes taking turns, 1/2/4/8 processes on one file, heap allocations
# per call and the memory of a long-running host.  Prints one table of ratios
# and figures; the raw Google Benchmark JSON goes next to it in out/bench/.
#
#   VEK_BENCH_REPETITIONS  repetitions of each transfer benchmark (10)
#   VEK_BENCH_SECONDS      length of each multi-process run in seconds (10)
#   VEK_BENCH_TMPFS_DIR    tmpfs directory (/dev/shm)
#   VEK_BENCH_DISK_DIR     directory on the working disk (build-bench/bench-files)
#   VEK_BENCH_PERF=1       also record `perf stat` of the transfer run (installs linux-perf)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need base bench

build_preset bench

OUT=$ROOT/out/bench
BIN=$ROOT/build-bench/bench
mkdir -p "$OUT"
export VEK_BENCH_TMPFS_DIR=${VEK_BENCH_TMPFS_DIR:-/dev/shm}
export VEK_BENCH_DISK_DIR=${VEK_BENCH_DISK_DIR:-$ROOT/build-bench/bench-files}
export VEK_BENCH_SECONDS=${VEK_BENCH_SECONDS:-10}
REPS=${VEK_BENCH_REPETITIONS:-10}
mkdir -p "$VEK_BENCH_DISK_DIR"
VEK_BENCH_DISK_LABEL="disk ($(findmnt -n -o FSTYPE -T "$VEK_BENCH_DISK_DIR" 2>/dev/null || echo '?'))"
export VEK_BENCH_DISK_LABEL

# Google Benchmark's own output goes to a log; its JSON is the record.
run() {
  local name=$1
  shift
  echo "== $name" >&2
  "$BIN/vek_bench_$name" --benchmark_out="$OUT/$name.json" --benchmark_out_format=json "$@" \
    >"$OUT/$name.txt" 2>&1 || { cat "$OUT/$name.txt" >&2; return 1; }
}

# Repetitions in random order, so that the side-by-side ratios share whatever
# else the machine is doing; the report takes medians.
TRANSFER_ARGS=(--benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true
               --benchmark_min_time=0.2)
if [ "${VEK_BENCH_PERF:-0}" = 1 ]; then
  ensure_packages linux-perf
  perf stat -o "$OUT/perf-stat.txt" -e task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter \
    -- "$BIN/vek_bench_transfer" --benchmark_out="$OUT/transfer.json" --benchmark_out_format=json \
    "${TRANSFER_ARGS[@]}" >"$OUT/transfer.txt" 2>&1
else
  run transfer "${TRANSFER_ARGS[@]}"
fi
run processes
run memory

python3 "$ROOT/bench/report.py" "$OUT" | tee "$OUT/table.md"
echo
echo "raw results: $OUT/{transfer,processes,memory}.json"
