# libFuzzer over the control file (Get, Set, attach's previous record) and
# vekctl's assignments and JSON input: a separate clang build, each target run
# for FUZZ_SECONDS (default 60) from the seed corpus in tests/reliability/corpus.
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
status=0
for target in ctrl_file_fuzz:ctrl_file vekctl_input_fuzz:vekctl_input; do
  exe=${target%%:*}
  seeds="$ROOT/tests/reliability/corpus/${target##*:}"
  work="$build/corpus/${target##*:}"   # grows here; the seeds in the repo stay as they are
  mkdir -p "$work"
  log="$build/$exe.log"
  echo "== $exe for ${seconds} s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/tests/reliability/$exe/$exe" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$exe-" \
      "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== $exe FAILED (artifacts in $build/artifacts)"
    status=1
    continue
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  line="fuzz: $exe ran $runs inputs in ${seconds} s (coverage $cov edges, corpus $(ls "$work" | wc -l) + $(ls "$seeds" | wc -l) seeds), no crash"
  echo "$line"
  echo "$line" >> "$figures"
done
exit $status
