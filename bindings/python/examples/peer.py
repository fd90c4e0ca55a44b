#!/usr/bin/env python3
"""A peer in Python: serves the requests of its host (the C host of
examples/c, or host.py beside this file) until the host says "END".

    peer.py CONTROL-FILE [--timeout SECONDS] [--die-after N]

The fields as host and peer share them; each side writes only its own and
leaves everything else as it read it (get, change your own fields, set):
  host: shortText b"REQ" (a request) or b"END" (stop), valueA the round
        (1, 2, ...), textA the request
  peer: valueB the round answered, valueC the result (round * round), textB
        the answer

A request is pending while shortText is b"REQ" and valueB differs from
valueA.  This peer answers one only when its round is 1 or one more than the
round it answered last: every host starts at round 1 (its attach writes a
record of zeros), so a request left in the file by an earlier run ("REQ",
round 5) is no request of the host being served, and is ignored.  Any other
write (another program, vekctl set) is reported and ignored too: a new
sequence number alone is no request.

It sleeps with vek_ctrl.Watch between writes (polling every 20 ms where the
watch library is missing) and ends with status 5 when nothing is written for
--timeout seconds (default 30).  --die-after N ends (status 7) instead of
answering round N+1.
"""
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

    try:
        vek_ctrl.init_server(path)
        rec = vek_ctrl.get(path)
    except vek_ctrl.Error as e:
        say("cannot serve %s: %s" % (shown(path.encode()), e.strerror))
        return 2
    say("serving %s" % shown(path.encode()))
    watch = vek_ctrl.Watch(path) if vek_ctrl.WATCH_AVAILABLE else None

    answered = 0         # the round of the last answer, for the host being served
    first = True         # rec is the record found at the start
    try:
        while True:
            asked = rec.valueA
            if rec.shortText == b"END":
                say("the host ended the exchange after %d rounds" % answered)
                return 0
            if rec.shortText == b"REQ" and rec.valueB != asked and asked in (1, answered + 1):
                if asked - 1 == die_after:
                    say("ending without answering round %d (--die-after %d)" % (asked, die_after))
                    return 7
                say('round %d: request "%s", answering' % (asked, shown(rec.textA)))
                rec.valueB = asked
                rec.valueC = asked * asked
                rec.textB = b"round %d done" % asked
                vek_ctrl.set(path, rec)      # rec.sequence: the number this write stamped
                answered = asked
            elif rec.shortText == b"REQ" and rec.valueB != asked:
                say("sequence %d: round %d is no request of this host (last answered: %d),"
                    " ignored" % (rec.sequence, asked, answered))
            elif not first:
                say("sequence %d is no new request, ignored" % rec.sequence)
            # rec.sequence is that of this peer's last get or set, so its own
            # writes never wake it.
            if watch is not None:
                changed = watch.wait(rec.sequence, timeout=timeout)
            else:
                deadline, changed = time.monotonic() + timeout, False
                while not changed and time.monotonic() < deadline:
                    time.sleep(0.02)
                    changed = vek_ctrl.get(path).sequence != rec.sequence
            if not changed:
                say("nothing written for %g s, giving up" % timeout)
                return 5
            vek_ctrl.get(path, rec)
            first = False
    except vek_ctrl.Error as e:
        say("%s" % e)
        return 1
    finally:
        if watch is not None:
            watch.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
