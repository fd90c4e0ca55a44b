// A peer in C#: serves the requests of its host (the C host of examples/c,
// which starts `peer CONTROL-FILE` from its own folder, or the Python
// host.py) until the host says "END".
//
//   mono peer.exe CONTROL-FILE [--timeout SECONDS]
//
// The fields as host and peer share them; each side writes only its own and
// leaves everything else as it read it (Get, change your own fields, Set):
//   host: shortText "REQ" (a request) or "END" (stop), valueA the round
//         (1, 2, ...), textA the request
//   peer: valueB the round answered, valueC the result (round * round),
//         textB the answer
// A request is pending while shortText is "REQ" and valueB differs from
// valueA.  This peer answers one only when its round is 1 or one more than
// the round it answered last: every host starts at round 1 (its attach
// writes a record of zeros), so a request that an earlier run left in the
// file is none of the new host's.  Any other write is reported and ignored:
// a new sequence number alone is no request.
//
// Between writes it sleeps with the watch, on the sequence of its own last
// Get or Set; nothing written for --timeout seconds (default 30): status 5.
// Ctrl-C cancels the wait from the thread that runs Console.CancelKeyPress
// (under Mono, on a terminal only): status 130.
using System;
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

        var record = new CtrlRecord();
        if (Native.DllVekCtrlInitServer(path) != 0 || Native.DllVekCtrlGet(path, record) != 0) {
            Say("cannot serve " + path + ": error " + Marshal.GetLastWin32Error());
            return 2;
        }
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path)) {
            if (watch.IsInvalid) {
                Say("cannot watch " + path + ": error " + Marshal.GetLastWin32Error());
                return 2;
            }
            Console.CancelKeyPress += (sender, e) => { e.Cancel = true; watch.Cancel(); };
            Say("serving " + path);

            int answered = 0;   // the round of the last answer, for the host being served
            bool first = true;  // record is the one found at the start
            while (true) {
                string mark = CtrlRecord.Text(record.shortText);
                int asked = record.valueA;
                if (mark == "END") {
                    Say("the host ended the exchange after " + answered + " rounds");
                    return 0;
                }
                bool pending = mark == "REQ" && record.valueB != asked;
                if (pending && (asked == 1 || asked == answered + 1)) {
                    Say("round " + asked + ": request \"" + CtrlRecord.Text(record.textA)
                        + "\", answering");
                    record.valueB = asked;
                    record.valueC = asked * asked;
                    CtrlRecord.SetText(record.textB, "round " + asked + " done");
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
                int woke = watch.Wait(record.sequence, timeoutMs);
                if (woke < 0) {
                    int reason = Marshal.GetLastWin32Error();
                    Say("waiting failed: error " + reason);
                    return reason == Errors.Cancelled ? 130 : 3;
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
