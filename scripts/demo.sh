#!/usr/bin/env bash
# The main job, end to end: a host attaches as the client, starts the peer and
# the two exchange records through the control file in the example protocol
# of docs/guide.md, each step printed with its sequence number and keptValue
# before the write it makes (so the lines come in the order of the writes).
#
#   bash scripts/demo.sh                  install what is missing, build, run
#   bash scripts/demo.sh --no-build DIR   run the vek_host and vek_peer built in DIR
#
# The programs are copied into a fresh directory of their own, so the run
# starts from no control file; it is removed afterwards.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [ "${1:-}" = "--no-build" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 [--no-build DIR]" >&2; exit 64; }
  bin=$2
else
  need base
  # A build of its own with only the library and the two programs, so that
  # the demo needs nothing the tests or tools need.
  build=$ROOT/build-demo
  echo "== building the library and the examples in $build"
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEK_CTRL_BUILD_TESTS=OFF -DVEK_CTRL_BUILD_TOOLS=OFF -DVEK_CTRL_BUILD_BENCH=OFF \
    -DVEK_CTRL_BUILD_EXAMPLES=ON >/dev/null
  cmake --build "$build" -j "$JOBS" --target vek_host vek_peer >/dev/null
  bin=$build/examples
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vek_demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$bin/vek_host" "$bin/vek_peer" "$work/"
echo "== $work/vek_host (it starts $work/vek_peer)"
status=0
"$work/vek_host" --rounds 3 --timeout 20 || status=$?
echo "== control file left by the run: $(stat -c %s "$work/vek_ctrl.tmp" 2>/dev/null || echo 0) bytes"
exit $status
