#!/usr/bin/env bash
# The C host tells a third writer's record from its peer's answer: a writer
# (vekctl set) writes after the host's first request and before the peer
# starts, so the first write the host wakes for is not the answer.
#
#   check_third_writer.sh HOST PEER VEKCTL
set -euo pipefail
host=$1 peer=$2 vekctl=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$host" "$work/host"
cp "$peer" "$work/peer.real"
# The host attaches (the record then carries sequence 1) and starts "peer"
# beside it; this one waits for the first request, writes as a third
# program, waits until the host has said what it made of that write (so that
# the answer cannot come first), then becomes the real peer.
cat > "$work/peer" <<EOS
#!/usr/bin/env bash
set -e
"$vekctl" wait --after 1 --timeout 30 "\$1" >/dev/null
"$vekctl" set "\$1" textC=third >/dev/null
for _ in \$(seq 600); do grep -q 'is no answer to round 1' "$work/host.out" && break; sleep 0.1; done
exec "$work/peer.real" "\$1"
EOS
chmod +x "$work/peer"
status=0
(cd "$work" && timeout 100 ./host 2 > "$work/host.out" 2>&1) || status=$?
out=$(cat "$work/host.out")
echo "$out"
[ "$status" -eq 0 ] || { echo "FAIL: the host failed (status $status)"; exit 1; }
grep -q '^host: sequence 3 is no answer to round 1: another writer, ignored$' <<<"$out" ||
  { echo "FAIL: the host did not report the third writer's record"; exit 1; }
grep -q '^host: 2 rounds done, the peer ended with status 0$' <<<"$out" ||
  { echo "FAIL: the exchange did not finish"; exit 1; }
[ "$("$vekctl" show "$work/vek_ctrl.tmp" | grep -c 'third')" -ge 1 ] ||
  { echo "FAIL: the third writer's field was lost"; "$vekctl" show "$work/vek_ctrl.tmp"; exit 1; }
echo "ok:   the host ignored the third writer's record and kept its field"
