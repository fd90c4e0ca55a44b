# libFuzzer over the control file (Get, Set, attach's previous record) and
# vekctl's assignments and JSON input: a separate clang build, the two targets
# run side by side for FUZZ_SECONDS (default 60) each, from the seed corpus in
# tests/reliability/corpus.
# Any crash, leak or broken rule fails the stage; the input is kept in
# build-fuzz/artifacts.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base fuzz
seconds=${FUZZ_SECONDS:-60}
build="$ROOT/build-fuzz"
CC=clang-$LLVM_VERSION CXX=clang++-$LLVM_VERSION cmake -S "$ROOT" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DVEK_CTRL_SANITIZE=address,undefined \
  -DVEK_CTRL_BUILD_FUZZERS=ON -DVEK_CTRL_BUILD_TOOLS=OFF -DVEK_CTRL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$JOBS" --target ctrl_file_fuzz vekctl_input_fuzz

mkdir -p "$build/artifacts" "$build/reliability-figures"
figures="$build/reliability-figures/fuzz.txt"
: > "$figures"
# The two targets side by side, one a core (each fuzzer is one process).
fuzz() { # exe corpus-name
  local exe=$1 seeds="$ROOT/tests/reliability/corpus/$2"
  local work="$build/corpus/$2" # grows here; the seeds in the repo stay as they are
  mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/reliability/$exe/$exe" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$exe-" \
    "$work" "$seeds" >"$build/$exe.log" 2>&1
}
targets=(ctrl_file_fuzz:ctrl_file vekctl_input_fuzz:vekctl_input)
pids=()
for target in "${targets[@]}"; do
  echo "== ${target%%:*} for ${seconds} s"
  fuzz "${target%%:*}" "${target##*:}" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  exe=${target%%:*}
  log="$build/$exe.log"
  if ! wait "${pids[$i]}"; then
    tail -n 60 "$log"
    echo "== $exe FAILED (artifacts in $build/artifacts)"
    status=1
    continue
  fi
  seeds="$ROOT/tests/reliability/corpus/${target##*:}"
  work="$build/corpus/${target##*:}"
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  line="fuzz: $exe ran $runs inputs in ${seconds} s (coverage $cov edges, corpus $(ls "$work" | wc -l) + $(ls "$seeds" | wc -l) seeds), no crash"
  echo "$line"
  echo "$line" >> "$figures"
done
exit $status
