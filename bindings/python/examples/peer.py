#!/usr/bin/env python3
"""A peer in Python: serves the requests of a host (vek_host, or host.py).

    peer.py CONTROL-FILE [--die-after N] [--timeout SECONDS]

It checks the path it was given with init_server, then reads each new record
and answers a request -- shortText b"REQ" for a round (valueB) it has not
answered yet -- with shortText b"ANS", valueC = 10 * len(request text) +
operation (valueA) and textB = b"done: " + request text, until the host
writes b"END".  It changes only those fields and writes the record it read,
so what the host wrote stays.  Anything else in the file (another writer,
vekctl set) is reported and ignored: a new sequence number alone is no
request.

It sleeps with vek_ctrl.Watch when the watch library is there, and polls
every 20 ms otherwise.  --die-after N ends (status 7) instead of answering
request N+1; the peer also ends (status 5) when no new record comes for
--timeout seconds (default 30).
"""
import sys
import time

import vek_ctrl


def say(text):
    # One write per line, so that the lines of host and peer interleave whole.
    sys.stdout.write("peer: " + text + "\n")
    sys.stdout.flush()


def shown(raw):
    """Bytes from the record, safe for a terminal: \\xNN for anything else
    than printable ASCII, quote and backslash escaped."""
    out = []
    for b in raw:
        if b in (0x22, 0x5C):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def main(argv):
    if len(argv) >= 2 and argv[1] in ("--help", "-h"):
        print(__doc__.strip())
        return 0
    if len(argv) < 2:
        print("usage: peer.py CONTROL-FILE [--die-after N] [--timeout SECONDS]", file=sys.stderr)
        return 64
    path = argv[1]
    die_after, timeout = -1, 30.0
    for option, value in zip(argv[2::2], argv[3::2]):
        if option == "--die-after":
            die_after = int(value)
        elif option == "--timeout":
            timeout = float(value)

    try:
        vek_ctrl.init_server(path)
    except vek_ctrl.Error as e:
        say("cannot serve %s: %s" % (shown(path.encode()), e.strerror))
        return 2
    say("serving %s" % shown(path.encode()))
    watch = vek_ctrl.Watch(path) if vek_ctrl.WATCH_AVAILABLE else None

    seen = None          # the sequence of the last record read or written
    answered = 0
    last_round = None    # the round of the last answer
    quiet_since = time.monotonic()
    try:
        while True:
            try:
                rec = vek_ctrl.get(path)
            except vek_ctrl.Error as e:
                say("cannot read the record (%s), trying again" % e.strerror)
                rec = None
            if rec is not None:
                fresh = rec.sequence != seen
                seen = rec.sequence
                if fresh:
                    quiet_since = time.monotonic()
                if rec.shortText == b"END":
                    say("read the end of the exchange: sequence %d; %d requests answered"
                        % (rec.sequence, answered))
                    return 0
                if rec.shortText == b"REQ" and rec.valueB != last_round:
                    request = rec.textA
                    say('round %d: read request "%s": sequence %d'
                        % (rec.valueB, shown(request), rec.sequence))
                    if answered == die_after:
                        say("ending without an answer (--die-after %d)" % die_after)
                        return 7
                    rec.shortText = b"ANS"
                    rec.valueC = 10 * len(request) + rec.valueA
                    rec.textB = (b"done: " + request)[:255]
                    vek_ctrl.set(path, rec)
                    answered += 1
                    last_round = rec.valueB
                    seen = rec.sequence      # our own write must not wake us
                    say("round %d: answer written: sequence %d" % (rec.valueB, rec.sequence))
                elif fresh:
                    say('sequence %d is no new request (shortText "%s", round %d): ignored'
                        % (rec.sequence, shown(rec.shortText), rec.valueB))
            left = timeout - (time.monotonic() - quiet_since)
            if left <= 0:
                say("no new record for %.1f s: ending" % timeout)
                return 5
            if watch is not None and seen is not None:
                watch.wait(seen, timeout=left)
            else:
                time.sleep(0.02)
    finally:
        if watch is not None:
            watch.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
