#!/usr/bin/env python3
"""A host in Python: attaches as the client, starts a peer and exchanges
requests and answers with it through the record.

    host.py [--rounds N] [--timeout SECONDS] [--peer PROGRAM] [-- PEER-ARGS...]

init_client places the control file next to the executable, here the Python
interpreter: run the host from an interpreter of its own, e.g.
`python3 -m venv --copies --without-pip DIR` and `DIR/bin/python3 host.py`
(the control file is then DIR/bin/vek_ctrl.tmp).

The peer is PROGRAM (default: peer.py next to this file, run by this
interpreter), started as `PROGRAM CONTROL-FILE PEER-ARGS...`; vek_peer and
peer.py both serve it.  Each round writes a request (shortText b"REQ", the
round in valueB) and waits for the record that answers it (b"ANS" and the
same round); anything else is reported and ignored.  A peer that ends or
stays silent for --timeout seconds ends the run (status 5).
"""
import os
import subprocess
import sys
import time

import vek_ctrl

USAGE = "usage: host.py [--rounds N] [--timeout SECONDS] [--peer PROGRAM] [-- PEER-ARGS...]"
OPERATIONS = (b"Complete", b"Draft", b"Import marker", b"Edit piece", b"Export nest",
              b"Fix Nest", b"Nest Sheet")


def say(text):
    # One write per line, so that the lines of host and peer interleave whole.
    sys.stdout.write("host: " + text + "\n")
    sys.stdout.flush()


def shown(raw):
    return "".join("\\" + chr(b) if b in (0x22, 0x5C) else chr(b) if 0x20 <= b < 0x7F
                   else "\\x%02x" % b for b in raw)


def main(argv):
    rounds, timeout, program, peer_args = 3, 15.0, None, []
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

    try:
        handle = vek_ctrl.init_client()
    except vek_ctrl.Error as e:
        say("attach refused: %s" % e.strerror)
        return 2
    try:
        rec = vek_ctrl.get(handle)
    except vek_ctrl.Error as e:
        say("cannot read the record just written: %s" % e.strerror)
        return 2
    say("attached as the client (pid %d), control file %s" % (rec.ownerPid, shown(
        os.fsencode(handle))))

    if program is None:
        command = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                "peer.py")]
    else:
        command = [program]
    peer = subprocess.Popen(command + [handle] + peer_args)
    say("started the peer %s (pid %d)" % (shown(os.fsencode(command[-1])), peer.pid))
    watch = vek_ctrl.Watch(handle) if vek_ctrl.WATCH_AVAILABLE else None
    try:
        def await_answer(round_no, written):
            deadline = time.monotonic() + timeout
            seen = reported = written
            while True:
                try:
                    got = vek_ctrl.get(handle)
                except vek_ctrl.Error as e:
                    say("cannot read the record (%s), trying again" % e.strerror)
                else:
                    seen = got.sequence
                    if got.shortText == b"ANS" and got.valueB == round_no:
                        return got
                    if got.sequence != reported:
                        reported = got.sequence
                        say('round %d: sequence %d is not the answer (shortText "%s", round %d):'
                            ' ignored' % (round_no, got.sequence, shown(got.shortText),
                                          got.valueB))
                if peer.poll() is not None:
                    say("the peer ended (exit status %d) without answering round %d"
                        % (peer.returncode, round_no))
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    say("no answer for round %d within %.1f s: giving up" % (round_no, timeout))
                    return None
                # A short slice: the peer's end is noticed even when it
                # writes nothing.
                if watch is not None:
                    watch.wait(seen, timeout=min(left, 0.2))
                else:
                    time.sleep(0.02)

        for round_no in range(1, rounds + 1):
            op = (round_no - 1) % len(OPERATIONS)
            rec.shortText = b"REQ"
            rec.valueA = op
            rec.valueB = round_no
            rec.valueC = 0
            rec.textA = OPERATIONS[op] + b" for job %d" % (100 + round_no)
            rec.textB = b""
            vek_ctrl.set(handle, rec)
            say('round %d: request "%s" written: sequence %d'
                % (round_no, shown(rec.textA), rec.sequence))
            answer = await_answer(round_no, rec.sequence)
            if answer is None:
                return 5
            rec = answer
            say('round %d: answer read: sequence %d, result %d, "%s"'
                % (round_no, rec.sequence, rec.valueC, shown(rec.textB)))

        rec.shortText = b"END"
        rec.valueB = rounds + 1
        rec.textA = b"end of exchange"
        vek_ctrl.set(handle, rec)
        say("end of exchange written: sequence %d" % rec.sequence)
        try:
            status = peer.wait(timeout)
        except subprocess.TimeoutExpired:
            say("the peer did not end within %.1f s: stopping it" % timeout)
            return 5
        say("the peer ended with status %d; %d rounds done" % (status, rounds))
        return 0 if status == 0 else 6
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        if watch is not None:
            watch.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
