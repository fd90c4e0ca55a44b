#!/usr/bin/env bash
# Runs scripts/demo.sh on already built programs and checks what it shows:
# exit status 0, every round requested and answered in turn, each line after
# the write it depends on (the host's request, the peer's reading of it, the
# peer's answer, the host's reading of that), the sequence numbers rising,
# keptValue kept at the file's 0 whatever the host asked for, the peer ending
# on the end of the exchange.
#   check_demo.sh DIR-WITH-vek_host-AND-vek_peer
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../scripts/demo.sh" --no-build "$1" 2>&1)
status=$?
echo "$out"
fail() { echo "check_demo: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "demo exited with status $status"
# The four lines of each round, in this order (other lines may fall between).
expected=""
for r in 1 2 3; do
  expected+="host: round $r: writing request \"[^\"]*\": sequence $((2 * r)), keptValue 0 (asked for $((1000 + r)))"$'\n'
  expected+="peer: round $r: read request \"[^\"]*\": sequence $((2 * r)), keptValue 0"$'\n'
  expected+="peer: round $r: writing the answer, result $((r * r)): sequence $((2 * r + 1)), keptValue 0"$'\n'
  expected+="host: round $r: answer read: sequence $((2 * r + 1)), keptValue 0, result $((r * r)), \"round $r done\""$'\n'
done
expected+="host: writing the end of the exchange: sequence 8, keptValue 0"$'\n'
expected+="peer: read the end of the exchange: sequence 8, keptValue 0; 3 requests answered"$'\n'
expected+="host: the peer ended with status 0; 3 rounds done"$'\n'
rest=$out
while IFS= read -r line; do
  [ -n "$line" ] || continue
  # The first line from here on that matches, and what follows it.
  found=$(grep -n -m1 -x -- "$line" <<<"$rest" | cut -d: -f1)
  [ -n "$found" ] || fail "no line \"$line\" after the ones before it"
  rest=$(tail -n +"$((found + 1))" <<<"$rest")
done <<<"$expected"
echo "check_demo: ok"
