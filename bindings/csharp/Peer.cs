// A peer in C#: serves the requests of its host (the C host of examples/c,
// which starts `peer CONTROL-FILE` from its own folder, or the Python
// host.py) until the host says "END".
//
//   mono peer.exe CONTROL-FILE [--timeout SECONDS]
//
// It speaks the one example protocol of every sample (docs/guide.md, "The
// example protocol"); each side writes only its own fields and leaves
// everything else as it read it (Get, change your own fields, Set):
//   host: shortText "REQ" (a request) or "END" (stop), valueA the round
//         (1, 2, ...), textA the request
//   peer: valueB the round answered, valueC the result (round * round),
//         textB the answer, tailValue bytes 0..3 its process id (the
//         peer's id, little-endian)
// A request is pending while shortText is "REQ" and valueB differs from
// valueA.  This peer answers the round one above the last it answered, so
// round 1 first: every host starts at round 1 (its attach writes a record
// of zeros), so a request that an earlier run left in the file is none of
// the new host's.  At its first answer it takes the host named in ownerPid
// for the one it serves and follows that process with the watch: it ends
// when that host ends or another host's attach takes the file, so a peer
// left behind by a killed host never answers the next one.  It ends at once
// when the record names another peer that runs beside a running host, and
// at "END" of its host whose round is the last one answered (an END an
// earlier host left never ends it).  Any other write is reported and
// ignored: a new sequence number alone is no request.  It may start before
// its host: it then waits for the host's file.
//
// Between writes it sleeps with the watch, on the sequence of its own last
// Get or Set; nothing written for --timeout seconds (default 30): status 5.
// Status 6: the host served is gone; 8: another peer serves the host.
// Ctrl-C cancels the wait from the thread that runs Console.CancelKeyPress
// (under Mono, on a terminal only): status 130.
using System;
using System.Diagnostics;
using System.Globalization;
using System.Runtime.InteropServices;
using VekCtrl;

static class Peer
{
    static void Say(string text)
    {
        Console.Out.WriteLine("peer: " + text);
        Console.Out.Flush();
    }

    // The peer's id: tailValue bytes 0..3, little-endian (0: none yet).
    static uint PeerId(CtrlRecord record)
    {
        byte[] b = record.tailValue;
        return (uint)b[0] | (uint)b[1] << 8 | (uint)b[2] << 16 | (uint)b[3] << 24;
    }

    static void SetPeerId(CtrlRecord record, uint id)
    {
        for (int i = 0; i < 4; i++)
            record.tailValue[i] = (byte)(id >> (8 * i));
    }

    static int Main(string[] args)
    {
        if (args.Length != 1 && !(args.Length == 3 && args[1] == "--timeout")) {
            Console.Error.WriteLine("usage: peer.exe CONTROL-FILE [--timeout SECONDS]");
            return 64;
        }
        string path = args[0];
        int timeoutMs = 30000;
        if (args.Length == 3)
            timeoutMs = (int)(double.Parse(args[2], CultureInfo.InvariantCulture) * 1000);
        Native.CheckLayout();
        uint me = (uint)Process.GetCurrentProcess().Id;

        // The host may not have attached yet: the watch accepts a missing
        // file (its folder must exist) and wakes once the file holds a record.
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path, VekCtrlWatch.MayBeMissing)) {
            if (watch.IsInvalid) {
                Say("cannot watch " + path + ": error " + Marshal.GetLastWin32Error());
                return 2;
            }
            Console.CancelKeyPress += (sender, e) => { e.Cancel = true; watch.Cancel(); };
            int found = watch.Wait(0, 0);
            if (found == 0) {
                Say("waiting for the host's record in " + path);
                found = watch.Wait(0, timeoutMs);
            }
            if (found != 1) {
                int reason = Marshal.GetLastWin32Error();
                Say(found == 0 ? "no record for " + timeoutMs / 1000.0 + " s, giving up"
                               : "waiting failed: error " + reason);
                return found == 0 ? 5 : reason == Errors.Cancelled ? 130 : 3;
            }
            var record = new CtrlRecord();
            if (Native.DllVekCtrlInitServer(path) != 0 || Native.DllVekCtrlGet(path, record) != 0) {
                Say("cannot serve " + path + ": error " + Marshal.GetLastWin32Error());
                return 2;
            }
            Say("serving " + path + " as pid " + me);

            int answered = 0;      // the round of the last answer; 0: none yet
            uint host = 0;         // the host served: ownerPid at the first answer
            bool followed = false; // the watch follows that host's process
            bool first = true;     // record is the one found at the start
            while (true) {
                string mark = CtrlRecord.Text(record.shortText);
                int asked = record.valueA;
                if (answered > 0 && record.ownerPid != host) {
                    if (followed) {
                        Say("host " + host + " no longer owns the file (ownerPid "
                            + record.ownerPid + "): ending");
                        return 6;
                    }
                    // A host this peer could not follow has gone: serve the new one.
                    Say("host " + host + " gave way to host " + record.ownerPid
                        + ": serving it from round 1");
                    answered = 0;
                }
                uint other = PeerId(record);
                if (other != 0 && other != me && VekCtrlWatch.ProcessRuns(other)
                    && VekCtrlWatch.ProcessRuns(record.ownerPid)) {
                    Say("another peer (pid " + other + ") already serves host " + record.ownerPid);
                    return 8;
                }
                if (answered > 0 && mark == "END" && asked == answered) {
                    Say("the host ended the exchange after " + answered + " rounds");
                    return 0;
                }
                bool pending = mark == "REQ" && record.valueB != asked;
                if (pending && asked == answered + 1 && asked <= 46340) {
                    if (answered == 0) {
                        host = record.ownerPid;
                        followed = host != 0 && watch.TrackProcess(host) == 0;
                        Say(followed ? "serving host " + host
                                     : "cannot follow host " + host
                                           + ": it does not run as a process of this system");
                    }
                    Say("round " + asked + ": request \"" + CtrlRecord.Text(record.textA)
                        + "\", answering");
                    record.valueB = asked;
                    record.valueC = asked * asked;
                    CtrlRecord.SetText(record.textB, "round " + asked + " done");
                    SetPeerId(record, me);
                    if (Native.DllVekCtrlSet(path, record) != 0) {
                        Say("writing the answer failed: error " + Marshal.GetLastWin32Error());
                        return 4;
                    }
                    answered = asked;
                } else if (pending) {
                    Say("sequence " + record.sequence + ": round " + asked
                        + " is no request of this host (last answered: " + answered + "), ignored");
                } else if (!first) {
                    Say("sequence " + record.sequence + " is no new request, ignored");
                }
                // record.sequence is that of this peer's last Get or Set, so its
                // own writes never wake it.
                int woke = watch.WaitOrEnd(record.sequence, timeoutMs);
                if (woke < 0) {
                    int reason = Marshal.GetLastWin32Error();
                    Say("waiting failed: error " + reason);
                    return reason == Errors.Cancelled ? 130 : 3;
                }
                if (woke == VekCtrlWatch.Ended) {
                    Say("host " + host + " ended without ending the exchange");
                    return 6;
                }
                if (woke == 0) {
                    Say("nothing written for " + timeoutMs / 1000.0 + " s, giving up");
                    return 5;
                }
                if (Native.DllVekCtrlGet(path, record) != 0) {
                    Say("reading the record failed: error " + Marshal.GetLastWin32Error());
                    return 4;
                }
                first = false;
            }
        }
    }
}
