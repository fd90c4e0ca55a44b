# Windows: the 32-bit and 64-bit test builds (MinGW-w64, unoptimised and
# counting coverage for stage 90), each whole suite run once under Wine (32-bit
# Wine for i686, wine64 for x86_64), the read-only case of each as an
# unprivileged user, the Windows build of the watch benchmark for a few round
# trips, and a Windows host under Wine exchanging records with a native peer.
# The DLLs users get (package.sh's Release builds) have their headers,
# exports, imports, version records and run-time calls checked in stage 35.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need windows

step "machine set-up for Wine (scripts/setup-wine.sh)"
# The prefixes the test presets name, and one of an unprivileged user's own
# (kept between runs: its creation takes about twenty seconds).
user_dir=${TMPDIR:-/tmp}/vek_ctrl_wine_user_$(printf %s "$ROOT" | md5sum | cut -c1-8)
user_prefix=$user_dir/prefix
mkdir -p "$user_dir"
chmod 755 "$user_dir"
bash "$ROOT/scripts/setup-wine.sh" "$ROOT/build-i686/wineprefix" "$ROOT/build-x64/wineprefix"
bash "$ROOT/scripts/setup-wine.sh" --user nobody "$user_prefix"

wineserver=$WINESERVER
export WINEDEBUG=-all DISPLAY=
servers=()
# Every part runs even when an earlier one failed; the stage fails at the end.
failed=()
check() { # what command...
  local what=$1
  shift
  "$@" || { echo "FAIL: $what"; failed+=("$what"); }
}
stop_servers() {
  local p
  for p in "${servers[@]}"; do WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1 || true; done
  runuser -u nobody -- env WINEPREFIX="$user_prefix" "$wineserver" -k >/dev/null 2>&1 || true
}
trap stop_servers EXIT

# A persistent wineserver for a prefix spares every test program the server
# start-up.  Wine's own services are started now, with nothing of ours as
# their output: the first program to start them hands them its standard
# error, and a service of a persistent server holding the pipe of a test
# would keep CTest waiting for that test's output to end.
start_server() { # prefix wine-loader
  export WINEPREFIX=$1
  "$wineserver" -p
  servers+=("$1")
  "$2" wineboot </dev/null >/dev/null 2>&1
}

# The read-only case of windows_test as the unprivileged user: Wine run as
# root writes a read-only file (root passes the Unix mode bits), so there the
# case skips itself; here it must run and pass.  The programs are copied where
# that user can reach them.
read_only_case() { # build-dir wine-loader
  local work
  work=$(mktemp -d "$user_dir/run.XXXXXX")
  cp "$1/tests/windows_test.exe" "$1/tests/vek_test_peer.exe" "$1/tests/vek_ctrlDLL.dll" "$work/"
  mkdir "$work/gcov"
  chmod -R a+rX "$work"
  chmod a+w "$work/gcov"
  local out
  # The instrumented programs write their counts under GCOV_PREFIX: the
  # build's own folders are not that user's to write.
  out=$(cd "$work" && runuser -u nobody -- env WINEPREFIX="$user_prefix" WINEDEBUG=-all DISPLAY= \
    GCOV_PREFIX="$work/gcov" \
    "$2" "$work/windows_test.exe" --gtest_filter='WindowsTest.ReadOnly*' 2>&1) || true
  rm -rf "$work"
  echo "$out" | grep -E '^\[ *(OK|SKIPPED|FAILED) *\]|error|Failure' || true
  if ! grep -q '^\[       OK \] WindowsTest.ReadOnly' <<<"$out"; then
    echo "$out"
    echo "FAIL: the read-only case did not run and pass as user nobody"
    return 1
  fi
}

# The Windows build of the watch benchmark runs: a few round trips each way,
# its JSON read back.
bench_runs() { # build-dir wine-loader
  local work way
  work=$(mktemp -d "$1/bench-run.XXXXXX")
  for way in watch pipe_transfers pipe; do
    (cd "$work" && "$2" "$1/bench/vek_bench_watch.exe" --only "$way" --rounds 20 --dir . \
      --json "watch-$way.json" </dev/null >"watch-$way.txt" 2>&1) &&
      /usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/watch-$way.json" ||
      { cat "$work/watch-$way.txt"; rm -rf "$work"; return 1; }
  done
  rm -rf "$work"
  echo "ok:   vek_bench_watch.exe ran 20 round trips each way"
}

# Everything for one build: build, the whole suite under Wine (the tests that
# measure time run alone: CTest's RUN_SERIAL), the read-only case as user
# nobody, the watch benchmark; for i686 also a Windows host with a native
# peer.
windows_build() { # label preset build-dir wine-loader
  local label=$1 preset=$2 dir=$3 wine=$4
  step "$label: build (preset $preset)"
  if ! build_preset "$preset"; then
    echo "FAIL: $label build"
    failed+=("$label build")
    return 0
  fi
  find "$dir" -name '*.gcda' -delete # the counts of this run only
  step "$label: test suite under Wine ($wine)"
  start_server "$dir/wineprefix" "$wine"
  # dll_host loads the DLL users get: stage 35 runs it with the zips' DLLs.
  check "$label test suite" test_preset "$preset" -E '^dll_host$'
  step "$label: read-only case as user nobody"
  check "$label read-only case" read_only_case "$dir" "$wine"
  step "$label: the watch benchmark's Windows build"
  check "$label watch benchmark" bench_runs "$dir" "$wine"
  if [ "$label" = i686 ]; then
    step "$label: Windows host under Wine with a native peer"
    check "Wine/native exchange" wine_native_exchange "$dir"
  fi
  stop_servers
  servers=()
}
wine_native_exchange() { # windows-build-dir
  build_preset default vek_peer vek_test_peer vek_watch_peer vekctl vekctl_counted &&
    bash "$ROOT/tests/check_wine_native.sh" "$1" "$ROOT/build"
}

for arch in "${WINDOWS_ARCHES[@]}"; do
  windows_arch "$arch"
  windows_build "$WIN_CPU" "$WIN_PRESET" "$(preset_dir "$WIN_PRESET")" "$WIN_LOADER"
done
step "done"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
