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
#   VEK_BENCH_PARTS        which parts to run ("transfer processes memory watch")
#   VEK_BENCH_WINE=0       the watch benchmark natively only, not also under Wine
#
# The watch benchmark (vek_bench_watch: two processes taking turns woken by
# the watch library, beside polling, a pipe and the limit of a round trip; an
# idle waiter) runs natively, under `strace -c -f` for its system calls per
# round trip, and as the 64-bit and 32-bit Windows programs under Wine (the
# MinGW presets' build of it; Wine set up by scripts/setup-wine.sh).  It
# writes JSON; bench/watch_report.py makes its tables, which go after the
# others, and its picture, out/bench/watch-latency.png (Debian's own
# interpreter, /usr/bin/python3, with its matplotlib).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need base bench
PARTS=${VEK_BENCH_PARTS:-transfer processes memory watch}
part() { [[ " $PARTS " == *" $1 "* ]]; }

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
if ! part transfer; then
  :
elif [ "${VEK_BENCH_PERF:-0}" = 1 ]; then
  ensure_packages linux-perf
  perf stat -o "$OUT/perf-stat.txt" -e task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter \
    -- "$BIN/vek_bench_transfer" --benchmark_out="$OUT/transfer.json" --benchmark_out_format=json \
    "${TRANSFER_ARGS[@]}" >"$OUT/transfer.txt" 2>&1
else
  run transfer "${TRANSFER_ARGS[@]}"
fi
part processes && run processes
part memory && run memory

# --- Waiting for the other side ----------------------------------------------
# Each way 3 x 3 s interleaved, one watch run of 10 s, an idle waiter of 10 s:
# about a minute per platform.
watch_args=(--dir "$VEK_BENCH_DISK_DIR" --seconds "${VEK_BENCH_WATCH_SECONDS:-3}"
            --repetitions "${VEK_BENCH_WATCH_REPETITIONS:-3}" --long-seconds 10 --idle-seconds 10)
STRACE_ROUNDS=${VEK_BENCH_STRACE_ROUNDS:-2000}
watch_native() {
  echo "== watch (Linux)" >&2
  "$BIN/vek_bench_watch" "${watch_args[@]}" --label "$VEK_BENCH_DISK_LABEL" \
    --json "$OUT/watch-linux.json"
  # System calls per round trip: strace counts every call of the three
  # processes (perf's syscall tracepoints would need a kernel that lets us
  # have them; strace needs nothing).  Two runs of each way, of N and 2N round
  # trips: the report divides their difference by N, so that the start-up and
  # the end, the same in both, cancel out.
  echo "== watch, pipe-woken exchange and pipe under strace -c -f, $STRACE_ROUNDS and" \
    "$((2 * STRACE_ROUNDS)) round trips each" >&2
  local way rounds
  for way in watch pipe_transfers pipe; do
    for rounds in "$STRACE_ROUNDS" "$((2 * STRACE_ROUNDS))"; do
      strace -c -f -o "$OUT/watch-strace-$way-$rounds.txt" \
        "$BIN/vek_bench_watch" --only "$way" --rounds "$rounds" --dir "$VEK_BENCH_DISK_DIR" \
        --json "$OUT/watch-strace-$way-$rounds.json"
    done
  done
}
watch_wine() { # arch wine-loader key
  echo "== watch ($1 under $(basename "$2"))" >&2
  build_bench_wine "$ROOT" "$ROOT/build-bench-$1" "$1"
  run_bench_wine "$ROOT/build-bench-$1" "$2" "$OUT/watch-$3.json" "${watch_args[@]}" \
    --label "$VEK_BENCH_DISK_LABEL"
}
if part watch; then
  rm -f "$OUT"/watch-*.json "$OUT"/watch-strace-*
  watch_native
  if [ "${VEK_BENCH_WINE:-1}" != 0 ]; then
    need windows
    watch_wine x86_64 /usr/lib/wine/wine64 wine64
    watch_wine i686 /usr/lib/wine/wine wine32
  fi
fi

{
  if part transfer && part processes && part memory; then
    /usr/bin/python3 "$ROOT/bench/report.py" "$OUT"
    echo
  fi
  if part watch; then
    echo "Waiting for the other side:"
    echo
    /usr/bin/python3 "$ROOT/bench/watch_report.py" "$OUT" --plot "$OUT/watch-latency.png"
  fi
} | tee "$OUT/table.md"
echo
echo "raw results: $OUT/*.json, $OUT/*.txt"
