#!/usr/bin/env bash
# vekctl top on a console under Wine, in a terminal of tmux: the view comes
# up without an escape sequence shown as text (where the console prints them
# so, as Wine's does, top says it and prints the view as lines), a change by
# another process shows, and q quits with status 0.
#
#   tests/vekctl/check_top_console.sh VEKCTL.EXE WINE-LOADER
# WINEPREFIX names a ready prefix of the loader's width; needs tmux.
set -uo pipefail
vekctl=$(realpath "${1:?usage: check_top_console.sh VEKCTL.EXE WINE-LOADER}")
wine=${2:?usage: check_top_console.sh VEKCTL.EXE WINE-LOADER}
export WINEDEBUG=-all DISPLAY=
command -v tmux >/dev/null || { echo "FAIL: no tmux"; exit 1; }
work=$(mktemp -d)
socket=$work/tmux
trap 'tmux -S "$socket" kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  echo "--- the screen:"
  tmux -S "$socket" capture-pane -p -t top 2>/dev/null
  exit 1
}
cd "$work" || exit 1
"$wine" "$vekctl" init vek_ctrl.tmp </dev/null >/dev/null 2>&1 || fail "vekctl init"

# screen_has TEXT [SECONDS]: waits until the screen shows TEXT.
screen_has() {
  local until=$((SECONDS + ${2:-60}))
  while [ $SECONDS -lt $until ]; do
    tmux -S "$socket" capture-pane -p -t top 2>/dev/null | grep -qF -- "$1" && return 0
    sleep 0.5
  done
  return 1
}

tmux -S "$socket" new-session -d -s top -x 120 -y 40 \
  "'$wine' '$vekctl' top vek_ctrl.tmp; echo \"top ended \$?\" > '$work/status'; sleep 600"
screen_has "no change seen yet" || fail "the view did not come up"
screen=$(tmux -S "$socket" capture-pane -p -t top)
if grep -qE '\[(K|J|7m|0m|H|\?25l|\?1049h)' <<<"$screen"; then
  fail "escape sequences shown as text"
fi
if grep -qF "; the view is printed as lines instead" <<<"$screen"; then
  mode="lines ($(sed -n 's/^vekctl: top: \(.*\); the view is printed as lines instead$/\1/p' <<<"$screen"))"
else
  mode="drawn"
fi
"$wine" "$vekctl" set vek_ctrl.tmp valueA=42 </dev/null >/dev/null 2>&1 || fail "vekctl set"
screen_has "valueA     42" || fail "the change did not show"
tmux -S "$socket" send-keys -t top q
until=$((SECONDS + 60))
while [ ! -s "$work/status" ] && [ $SECONDS -lt $until ]; do sleep 0.5; done
[ "$(cat "$work/status" 2>/dev/null)" = "top ended 0" ] || fail "q did not end top with status 0"
echo "ok:   top on Wine's console, the view $mode: a change shown, q quits with status 0"
