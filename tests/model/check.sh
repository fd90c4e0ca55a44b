#!/usr/bin/env bash
# The model check of the control file's protocol (vek_ctrl.pml, README.md):
# every property of the protocol as the library runs it must hold, searched
# exhaustively; every old variant must fail, with the violation expected of
# it, so the model is shown able to fail.  Prints each run's stored states,
# transitions and time.  Needs spin and gcc.
#
#   tests/model/check.sh [--full]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
compress=
# check NAME DEFINES PROPERTY=EXPECT...
#   PROPERTY: "safety" (assertions and end states) or the name of an ltl block
#   EXPECT:   "holds", or the text the violation report must contain
# One pan for the safety search, one for the ltl blocks; unoptimised, since on
# a loaded machine compiling pan.c takes longer than these searches.  Each
# search may take at most 3 GB (a model change that makes it grow past that
# fails here rather than swamping the machine).
check() {
  local name=$1 defines=$2
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir"
  cp "$here/vek_ctrl.pml" "$dir/"
  local -a spin_args=()
  [ -z "$defines" ] || read -r -a spin_args <<<"$defines"
  if ! (
    cd "$dir" || exit 1
    # (set -e does not hold in a subshell tested by if: each step says so)
    spin "${spin_args[@]}" -a vek_ctrl.pml >spin.log 2>&1 || { cat spin.log; exit 1; }
    gcc -O0 -w -DMEMLIM=3072 ${compress:+-DCOLLAPSE} -DSAFETY -DNOCLAIM -o pan-safety pan.c ||
      exit 1
    case " $* " in *" safety="*) [ "$#" -eq 1 ] && exit 0 ;; esac
    gcc -O0 -w -DMEMLIM=3072 ${compress:+-DCOLLAPSE} -o pan-ltl pan.c || exit 1
  ); then
    echo "FAIL  $name: the model did not build"
    failed=1
    return
  fi
  local item property expect log errors states transitions seconds summary
  for item in "$@"; do
    property=${item%%=*}
    expect=${item#*=}
    log="$dir/$property.log"
    if [ "$property" = safety ]; then
      (cd "$dir" && ./pan-safety -m100000 >"$log" 2>&1) || true
    else
      (cd "$dir" && ./pan-ltl -m100000 -a -N "$property" >"$log" 2>&1) || true
    fi
    errors=$(sed -nE 's/.*errors: ([0-9]+).*/\1/p' "$log")
    states=$(sed -nE 's/^ *([0-9e.+]+) states, stored.*/\1/p' "$log")
    transitions=$(sed -nE 's/^ *([0-9e.+]+) transitions.*/\1/p' "$log")
    seconds=$(sed -nE 's/.*elapsed time ([0-9.e+-]+) seconds.*/\1/p' "$log")
    summary="$states states, $transitions transitions, ${seconds:-0} s"
    if grep -q 'search not completed\|max search depth too small\|MEMLIM' "$log"; then
      echo "FAIL  $name $property: the search was cut short ($summary)"
      failed=1
    elif [ "$expect" = holds ]; then
      if [ "${errors:-1}" = 0 ]; then
        echo "ok    $name $property holds: $summary"
      else
        echo "FAIL  $name $property: $(grep -m1 -E 'violated|invalid end state|acceptance cycle' "$log")"
        failed=1
      fi
    elif [ "${errors:-0}" != 0 ] && grep -qF "$expect" "$log"; then
      echo "ok    $name $property fails as it must: $expect ($summary)"
    else
      echo "FAIL  $name $property: expected \"$expect\"; the search reported:"
      grep -E 'violated|invalid end state|acceptance cycle|errors:' "$log" || true
      failed=1
    fi
  done
}

echo "spin: $(spin -V)"
# The protocol as the library runs it: two hosts attaching at once, the
# winner's exchange with its peer; one host, its peer and a vekctl show.
# (Among the files the hosts find: a record naming a client that ended and
# that the system still keeps, a zombie: it has ended.)
check two-hosts "-DHOSTS=2" safety=holds answered=holds ends=holds
# vekctl show reading without a lock (VekCtrlWatchRead), a write being two
# steps: it never makes a transfer wait, never returns a torn record, and
# its close leaves no waiter asleep.
check reader "-DHOSTS=1 -DREADERS=1" safety=holds answered=holds ends=holds
# A tool that still takes the shared lock to read: it makes transfers wait
# (the assertion left out), but the watch beside it loses no wake-up.
check locking-reader "-DHOSTS=1 -DREADERS=1 -DOLD_READER -DREADER_MAY_LOCK" safety=holds \
  answered=holds ends=holds
# A host killed mid-exchange and kept (a zombie), then started again: the new
# host attaches, at most one client at any moment, and the old host's peer
# ends without writing over the new host's record.
check restart "-DHOSTS=1 -DRESTART" safety=holds
# vekctl init attaching for its own pid beside a host's attach: it never
# writes over an attached host's record, and the host's record names it.
check init "-DHOSTS=1 -DINIT" safety=holds
# A third writer (vekctl set): host and peer waiting in slices, with a Get
# after each slice that ran out (as the examples do), lose nothing; waiting
# without slices, a partner's message stamped with the number the third
# writer stamped wakes nobody.
check editor-slices "-DHOSTS=1 -DEDITOR -DSLICES" safety=holds answered=holds ends=holds
check editor "-DHOSTS=1 -DEDITOR" "safety=invalid end state"
# The old protocol, and a look without the lock query: each must fail.
check old-attach "-DHOSTS=2 -DOLD_ATTACH" "safety=assertion violated (clients<=1)"
check old-attach-init "-DHOSTS=1 -DINIT -DOLD_ATTACH" "safety=assertion violated (f_owner==me)"
check old-pid-reuse "-DHOSTS=2 -DOLD_PIDREUSE" \
  "safety=assertion violated ((attaches<2)||(clients==1))"
check old-watch "-DHOSTS=1 -DREADERS=1 -DOLD_READER -DREADER_MAY_LOCK -DOLD_WATCH" \
  "safety=invalid end state" "answered=acceptance cycle"
check no-lock-query "-DHOSTS=1 -DNO_LOCK_QUERY" \
  "safety=assertion violated ( !(woke)|| !((writeHeld&&(lookGen==gen))))"
# The reader before, under a shared lock: a transfer meets its lock and
# waits.  A read that asks about the lock once and reads once: a torn record.
check old-reader "-DHOSTS=1 -DREADERS=1 -DOLD_READER" \
  "safety=assertion violated  !((readerLocked&&(xholder==0)))"
check read-once "-DHOSTS=1 -DREADERS=1 -DREAD_ONCE" "safety=assertion violated (a1==b1)"
# The owner rule before, a kept process counted as running: the restarted
# host is refused.
check old-probe "-DHOSTS=1 -DRESTART -DOLD_PROBE" "safety=assertion violated (me!=2)"
# Not a fault of the library, the window of every Get-Set pair: a host
# killed right after it wrote a request; its peer answers it, and when the
# new host's attach lands between that Get and that Set, the answer is
# written over the new host's record.
check restart-any-moment "-DHOSTS=1 -DRESTART -DKILL_ANY_MOMENT" \
  "safety=assertion violated (f_owner==r_owner)"
# --full: all actors at once (minutes, not seconds; its states stored
# compressed, COLLAPSE, to stay within the bound).
if [ "${1:-}" = --full ]; then
  compress=1 check all "-DHOSTS=2 -DREADERS=1" safety=holds
fi

[ "$failed" -eq 0 ] || { echo "model check: FAILED"; exit 1; }
echo "model check: every property holds, every old variant fails"
