// A peer in C#: serves the requests of a vek_ctrl host (vek_host).
//
//   mono peer.exe CONTROL-FILE [--timeout SECONDS]
//
// It checks the path with DllVekCtrlInitServer, then reads the record every
// 20 ms and answers each request -- shortText "REQ" for a round (valueB) not
// answered yet -- with shortText "ANS", valueC = 10 * length of textA +
// valueA and textB = "done: " + textA, changing only those fields of the
// record it read, until the host writes "END".  Anything else is ignored: a
// new sequence number alone is no request.
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;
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
        if (args.Length < 1) {
            Console.Error.WriteLine("usage: peer.exe CONTROL-FILE [--timeout SECONDS]");
            return 64;
        }
        string path = args[0];
        double timeout = 30;
        if (args.Length >= 3 && args[1] == "--timeout")
            timeout = double.Parse(args[2], System.Globalization.CultureInfo.InvariantCulture);
        Native.CheckLayout();

        if (Native.DllVekCtrlInitServer(path) != 0) {
            Say("cannot serve " + path + ": error " + Marshal.GetLastWin32Error());
            return 2;
        }
        Say("serving " + path);

        var record = new CtrlRecord();
        int? seen = null;
        int? lastRound = null;
        int answered = 0;
        var quiet = Stopwatch.StartNew();
        while (true) {
            if (Native.DllVekCtrlGet(path, record) == 0) {
                if (record.sequence != seen) quiet.Restart();
                seen = record.sequence;
                string mark = CtrlRecord.Text(record.shortText);
                if (mark == "END") {
                    Say("read the end of the exchange: sequence " + record.sequence + "; "
                        + answered + " requests answered");
                    return 0;
                }
                if (mark == "REQ" && record.valueB != lastRound) {
                    string request = CtrlRecord.Text(record.textA);
                    Say("round " + record.valueB + ": read request \"" + request + "\": sequence "
                        + record.sequence);
                    CtrlRecord.SetText(record.shortText, "ANS");
                    record.valueC = 10 * request.Length + record.valueA;
                    CtrlRecord.SetText(record.textB, "done: " + request);
                    if (Native.DllVekCtrlSet(path, record) != 0) {
                        Say("writing the answer failed: error " + Marshal.GetLastWin32Error());
                        return 4;
                    }
                    answered++;
                    lastRound = record.valueB;
                    seen = record.sequence;
                    Say("round " + record.valueB + ": answer written: sequence " + record.sequence
                        + ", keptValue " + record.keptValue);
                }
            }
            if (quiet.Elapsed.TotalSeconds > timeout) {
                Say("no new record for " + timeout + " s: ending");
                return 5;
            }
            Thread.Sleep(20);
        }
    }
}
