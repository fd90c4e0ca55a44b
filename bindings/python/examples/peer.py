#!/usr/bin/env python3
"""A peer in Python: serves the requests of its host (the C host of
examples/c, or host.py beside this file) until the host says "END".

    peer.py CONTROL-FILE [--timeout SECONDS] [--die-after N]

It speaks the one example protocol of every sample (docs/guide.md, "The
example protocol"); each side writes only its own fields and leaves
everything else as it read it (get, change your own fields, set):
  host: shortText b"REQ" (a request) or b"END" (stop), valueA the round
        (1, 2, ...), textA the request
  peer: valueB the round answered, valueC the result (round * round), textB
        the answer, tailValue bytes 0..3 its process id (the peer's id,
        little-endian)

A request is pending while shortText is b"REQ" and valueB differs from
valueA.  This peer answers the round one above the last it answered, so
round 1 first: every host starts at round 1 (its attach writes a record of
zeros), so a request left in the file by an earlier run ("REQ", round 5) is
no request of the host being served, and is ignored.  At its first answer
it takes the host named in ownerPid for the one it serves and follows that
process with the watch: it ends when that host ends or another host's
attach takes the file, so a peer left behind by a killed host never answers
the next one.  It ends at once when the record names another peer that
runs beside a running host, and at b"END" of its host whose round is the
last one answered (an END an earlier host left never ends it).  Any other
write (another program, vekctl set) is reported and ignored: a new
sequence number alone is no request.  It may start before its host: it
then waits for the host's file.

It sleeps with vek_ctrl.Watch between writes (it needs the watch library)
and ends with status 5 when
nothing is written for --timeout seconds (default 30).  --die-after N ends
(status 7) instead of answering round N+1.  Status 6: the host served is
gone; 8: another peer serves the host; 2: the file cannot be served.
"""
import os
import sys
import time

import vek_ctrl

USAGE = "usage: peer.py CONTROL-FILE [--timeout SECONDS] [--die-after N]"


def say(text):
    # One write per line, so that the lines of host and peer interleave whole.
    sys.stdout.write("peer: " + text + "\n")
    sys.stdout.flush()


def shown(raw):
    """Bytes from the record, safe for a terminal: \\xNN for anything but
    printable ASCII, quote and backslash escaped."""
    return "".join("\\" + chr(b) if b in (0x22, 0x5C) else chr(b) if 0x20 <= b < 0x7F
                   else "\\x%02x" % b for b in raw)


def peer_id(rec):
    """The peer's id: tailValue bytes 0..3, little-endian (0: none yet)."""
    return int.from_bytes(bytes(rec.tailValue[0:4]), "little")


def follow(watch, pid):
    """Makes the watch follow process `pid`; False when it does not run."""
    try:
        watch.track_process(pid)
        return True
    except vek_ctrl.Error:
        return False


def main(argv):
    if len(argv) >= 2 and argv[1] in ("--help", "-h"):
        print(__doc__.strip())
        return 0
    if len(argv) < 2 or len(argv) % 2 != 0:
        print(USAGE, file=sys.stderr)
        return 64
    path = argv[1]
    die_after, timeout = -1, 30.0
    for option, value in zip(argv[2::2], argv[3::2]):
        if option == "--die-after":
            die_after = int(value)
        elif option == "--timeout":
            timeout = float(value)
        else:
            print(USAGE, file=sys.stderr)
            return 64

    me = os.getpid()
    try:
        # The host may not have attached yet: the watch accepts a missing
        # file (its folder must exist) and wakes once the file holds a record.
        watch = vek_ctrl.Watch(path, may_be_missing=True)
    except vek_ctrl.Error as e:
        say("cannot watch %s: %s" % (shown(os.fsencode(path)), e.strerror))
        return 2
    try:
        if not watch.wait(0, timeout=0):
            say("waiting for the host's record in %s" % shown(os.fsencode(path)))
            if not watch.wait(0, timeout=timeout):
                say("no record for %g s, giving up" % timeout)
                return 5
        vek_ctrl.init_server(path)
        rec = vek_ctrl.get(path)
    except vek_ctrl.Error as e:
        watch.close()
        say("cannot serve %s: %s" % (shown(os.fsencode(path)), e.strerror))
        return 2
    say("serving %s as pid %d" % (shown(os.fsencode(path)), me))

    answered = 0         # the round of the last answer; 0: none yet
    host = 0             # the host served: ownerPid at the first answer
    followed = False     # the watch follows that host's process
    first = True         # rec is the record found at the start
    try:
        while True:
            asked = rec.valueA
            if answered and rec.ownerPid != host:
                if followed:
                    say("host %d no longer owns the file (ownerPid %d): ending"
                        % (host, rec.ownerPid))
                    return 6
                # A host this peer could not follow has gone: serve the new one.
                say("host %d gave way to host %d: serving it from round 1" % (host, rec.ownerPid))
                answered = 0
            other = peer_id(rec)
            if other not in (0, me) and vek_ctrl.process_runs(other) \
                    and vek_ctrl.process_runs(rec.ownerPid):
                say("another peer (pid %d) already serves host %d" % (other, rec.ownerPid))
                return 8
            if answered and rec.shortText == b"END" and asked == answered:
                say("the host ended the exchange after %d rounds" % answered)
                return 0
            if rec.shortText == b"REQ" and rec.valueB != asked and asked == answered + 1 \
                    and asked <= 46340:
                if asked - 1 == die_after:
                    say("ending without answering round %d (--die-after %d)" % (asked, die_after))
                    return 7
                if not answered:
                    host = rec.ownerPid
                    followed = host != 0 and follow(watch, host)
                    say("serving host %d" % host if followed else
                        "cannot follow host %d: it does not run as a process of this system"
                        % host)
                say('round %d: request "%s", answering' % (asked, shown(rec.textA)))
                rec.valueB = asked
                rec.valueC = asked * asked
                rec.textB = b"round %d done" % asked
                rec.tailValue[0:4] = list(me.to_bytes(4, "little"))
                vek_ctrl.set(path, rec)      # rec.sequence: the number this write stamped
                answered = asked
            elif rec.shortText == b"REQ" and rec.valueB != asked:
                say("sequence %d: round %d is no request of this host (last answered: %d),"
                    " ignored" % (rec.sequence, asked, answered))
            elif not first:
                say("sequence %d is no new request, ignored" % rec.sequence)
            # rec.sequence is that of this peer's last get or set, so its own
            # writes never wake it.
            woke = watch.wait_or_end(rec.sequence, timeout=timeout)
            if woke == vek_ctrl.ENDED:
                say("host %d ended without ending the exchange" % host)
                return 6
            if not woke:
                say("nothing written for %g s, giving up" % timeout)
                return 5
            vek_ctrl.get(path, rec)
            first = False
    except vek_ctrl.Error as e:
        say("%s" % e)
        return 1
    finally:
        watch.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
