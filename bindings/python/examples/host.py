#!/usr/bin/env python3
"""A host in Python: attaches as the client, starts a peer and asks it a few
rounds through the record.

    host.py [--rounds N] [--timeout SECONDS] [--peer PROGRAM] [-- PEER-ARGS...]

init_client places the control file next to the executable, here the Python
interpreter: run the host from an interpreter of its own, e.g.
`python3 -m venv --copies --without-pip DIR` and `DIR/bin/python3 host.py`
(the control file is then DIR/bin/vek_ctrl.tmp).

The peer is PROGRAM (default: peer.py next to this file, run by this
interpreter), started as `PROGRAM CONTROL-FILE PEER-ARGS...`; the C peer of
examples/c and peer.py both serve it.  The fields as host and peer share
them (each side writes only its own: get, change your own fields, set):
  host: shortText b"REQ" (a request) or b"END" (stop), valueA the round
        (1, 2, ...), textA the request
  peer: valueB the round answered, valueC the result (round * round), textB
        the answer, tailValue bytes 0..3 its process id
Each round writes a request, then waits with the watch on the sequence that
write stamped until the record holds the answer (valueB is the round); a
write that is not the answer (another program, vekctl set) is reported and
waited past.  The answers name the peer that wrote them: the host follows
that process with the watch, so a peer that ends before its answer, whoever
started it, ends the run at once.  A wrong result ends the run (status 1);
a peer that ends or stays silent for --timeout seconds (default 20) too
(status 5).
"""
import os
import subprocess
import sys
import time

import vek_ctrl

USAGE = "usage: host.py [--rounds N] [--timeout SECONDS] [--peer PROGRAM] [-- PEER-ARGS...]"


def say(text):
    # One write per line, so that the lines of host and peer interleave whole.
    sys.stdout.write("host: " + text + "\n")
    sys.stdout.flush()


def shown(raw):
    return "".join("\\" + chr(b) if b in (0x22, 0x5C) else chr(b) if 0x20 <= b < 0x7F
                   else "\\x%02x" % b for b in raw)


def main(argv):
    rounds, timeout, program, peer_args = 3, 20.0, None, []
    args = argv[1:]
    while args:
        option = args.pop(0)
        if option in ("--help", "-h"):
            print(__doc__.strip())
            return 0
        if option == "--":
            peer_args = args
            break
        if not args:
            print(USAGE, file=sys.stderr)
            return 64
        value = args.pop(0)
        if option == "--rounds":
            rounds = int(value)
        elif option == "--timeout":
            timeout = float(value)
        elif option == "--peer":
            program = value
        else:
            print(USAGE, file=sys.stderr)
            return 64
    if rounds < 1:
        # A peer takes an END only from the host it has answered.
        print(USAGE, file=sys.stderr)
        return 64

    try:
        handle = vek_ctrl.init_client()
    except vek_ctrl.Error as e:
        say("attach refused: %s" % e.strerror)
        return 2
    if program is None:
        command = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                "peer.py")]
    else:
        command = [program]
    watch = vek_ctrl.Watch(handle) if vek_ctrl.WATCH_AVAILABLE else None
    peer = subprocess.Popen(command + [handle] + peer_args)
    say("attached, control file %s; the peer %s started (pid %d)"
        % (shown(os.fsencode(handle)), shown(os.fsencode(command[-1])), peer.pid))
    followed = [0]       # the peer's id that the watch follows; 0: none yet

    def follow(got):
        """Follows the peer that `got` names when it names one not followed
        yet (the first answer's, or another peer's that took over).  A peer
        that has ended already cannot be followed, nor one of another system:
        the timeout is then all the host has."""
        pid = int.from_bytes(bytes(got.tailValue[0:4]), "little")
        if pid == 0 or pid == followed[0] or watch is None:
            return
        followed[0] = pid
        try:
            watch.track_process(pid)
            say("following the peer, pid %d" % pid)
        except vek_ctrl.Error:
            watch.track_process(0)
            say("cannot follow the peer (pid %d): it has ended, or runs outside this system"
                % pid)

    try:
        def answer_to(round_no, written):
            """The record that answers round_no, or None (reported)."""
            deadline = time.monotonic() + timeout
            seen = written
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    say("no answer to round %d within %g s" % (round_no, timeout))
                    return None
                # Short slices: a peer that ends is noticed even when it
                # writes nothing.  After each slice the record is read
                # anyway: a third writer can stamp the very number waited on.
                before = followed[0]
                woke = 0
                if watch is not None:
                    woke = watch.wait_or_end(seen, timeout=min(left, 0.2))
                else:
                    time.sleep(0.02)
                got = vek_ctrl.get(handle)
                follow(got)
                if got.valueB == round_no:
                    return got
                if woke == vek_ctrl.ENDED and followed[0] == before:
                    say("the peer (pid %d) ended without answering round %d"
                        % (followed[0], round_no))
                    return None
                if got.sequence != seen:
                    say("sequence %d is no answer to round %d: another writer, ignored"
                        % (got.sequence, round_no))
                    seen = got.sequence
                if peer.poll() is not None:
                    say("the peer ended (exit status %d) without answering round %d"
                        % (peer.returncode, round_no))
                    return None

        for round_no in range(1, rounds + 1):
            rec = vek_ctrl.get(handle)           # the peer's fields as it left them
            rec.shortText = b"REQ"
            rec.valueA = round_no
            rec.textA = b"request %d" % round_no
            say("round %d asked" % round_no)
            vek_ctrl.set(handle, rec)            # rec.sequence: the number this write stamped
            rec = answer_to(round_no, rec.sequence)
            if rec is None:
                return 5
            say('round %d answered, sequence %d, result %d: "%s"'
                % (round_no, rec.sequence, rec.valueC, shown(rec.textB)))
            if rec.valueC != round_no * round_no:
                say("the result of round %d is %d, not %d"
                    % (round_no, rec.valueC, round_no * round_no))
                return 1

        rec = vek_ctrl.get(handle)
        rec.shortText = b"END"
        say("asking the peer to end")
        vek_ctrl.set(handle, rec)
        try:
            status = peer.wait(timeout)
        except subprocess.TimeoutExpired:
            say("the peer did not end within %g s: stopping it" % timeout)
            return 5
        say("%d rounds done, the peer ended with status %d" % (rounds, status))
        return 0 if status == 0 else 6
    except vek_ctrl.Error as e:
        say("%s" % e)
        return 1
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        if watch is not None:
            watch.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
