#!/usr/bin/env bash
# Runs scripts/demo.sh on already built programs and checks what it shows:
# exit status 0, every round requested and answered in turn, the sequence
# numbers rising, the peer ending on the end of the exchange.
#   check_demo.sh DIR-WITH-vek_host-AND-vek_peer
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../scripts/demo.sh" --no-build "$1" 2>&1)
status=$?
echo "$out"
fail() { echo "check_demo: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "demo exited with status $status"
for r in 1 2 3; do
  grep -q "^host: round $r: request .* written: sequence [0-9]*, keptValue 0 " <<<"$out" || fail "no request of round $r"
  grep -q "^peer: round $r: read request " <<<"$out" || fail "the peer did not read round $r"
  grep -q "^peer: round $r: answer written: sequence [0-9]*, keptValue 0" <<<"$out" || fail "no answer in round $r"
  grep -q "^host: round $r: answer read: sequence [0-9]*, keptValue 0, result " <<<"$out" || fail "the host did not read answer $r"
done
# The sequence numbers the host reports climb by two a round: its request,
# then the peer's answer.
seqs=$(sed -n 's/^host: round [0-9]*: [a-z]* [a-z]*.*sequence \([0-9-]*\),.*/\1/p' <<<"$out" | tr '\n' ' ')
[ "$seqs" = "2 3 4 5 6 7 " ] || fail "unexpected sequence numbers: $seqs"
grep -q "^peer: read the end of the exchange" <<<"$out" || fail "the peer did not see the end"
grep -q "^host: the peer ended with status 0; 3 rounds done" <<<"$out" || fail "no clean end"
echo "check_demo: ok"
