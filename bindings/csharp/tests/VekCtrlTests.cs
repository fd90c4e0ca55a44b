// The C# declarations against the Linux library, under Mono and NUnit: the
// record's layout and texts, a failure's reason, and the watch -- waking on a
// write from another thread, timeouts, Cancel and Dispose from another
// thread, a removed file, and every watch closed (by Dispose or by the
// finalizer); the record read without a lock, a watch on a file still
// missing, and the end of a followed process.  Attaching as the client and
// the peer with the C host are in run.sh, which runs this too.
using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using NUnit.Framework;
using VekCtrl;

[TestFixture]
public class VekCtrlTests
{
    string dir;
    string path;

    [SetUp]
    public void MakeControlFile()
    {
        dir = Path.Combine(Path.GetTempPath(), "vek_cs_" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        path = Path.Combine(dir, "vek_ctrl.tmp");
        File.WriteAllBytes(path, new byte[1752]);   // a record of zeros, sequence 0
    }

    [TearDown]
    public void RemoveControlFile()
    {
        Directory.Delete(dir, true);
    }

    [DllImport("libc", SetLastError = true)]
    static extern int readlink(string path, byte[] buffer, int size);

    // The descriptors a watch holds: the control file and an inotify instance.
    // (Counting every descriptor would count the runtime's own too.)
    int WatchDescriptors()
    {
        int count = 0;
        var target = new byte[4096];
        foreach (string fd in Directory.GetFiles("/proc/self/fd")) {
            int n = readlink(fd, target, target.Length);
            if (n <= 0) continue;
            string name = System.Text.Encoding.UTF8.GetString(target, 0, n);
            if (name == path || name == "anon_inode:inotify") count++;
        }
        return count;
    }

    [Test]
    public void TheRecordIsLaidOutAsTheHeaders()
    {
        Native.CheckLayout();
        Assert.AreEqual(1752, Marshal.SizeOf(typeof(CtrlRecord)));
    }

    [Test]
    public void FieldsGoThroughTheLibraryByteForByte()
    {
        var record = new CtrlRecord();
        record.valueA = -7;
        record.valueC = int.MaxValue;
        CtrlRecord.SetText(record.shortText, "REQUEST");      // cut to three and a NUL
        CtrlRecord.SetText(record.textA, "caf\u00e9");         // Latin-1: one byte each
        record.tailValue[7] = 0xAB;
        Assert.AreEqual(0, Native.DllVekCtrlSet(path, record));
        byte[] raw = File.ReadAllBytes(path);
        Assert.AreEqual(new byte[] { 0xF9, 0xFF, 0xFF, 0xFF }, Sub(raw, 4, 4));
        Assert.AreEqual(new byte[] { 0xFF, 0xFF, 0xFF, 0x7F }, Sub(raw, 20, 4));
        Assert.AreEqual(new byte[] { (byte)'R', (byte)'E', (byte)'Q', 0 }, Sub(raw, 12, 4));
        Assert.AreEqual(new byte[] { (byte)'c', (byte)'a', (byte)'f', 0xE9, 0 }, Sub(raw, 24, 5));
        Assert.AreEqual(0xAB, raw[1751]);
        Assert.AreEqual(BitConverter.ToInt32(raw, 792), record.sequence);
        var back = new CtrlRecord();
        Assert.AreEqual(0, Native.DllVekCtrlGet(path, back));
        Assert.AreEqual("REQ", CtrlRecord.Text(back.shortText));
        Assert.AreEqual("caf\u00e9", CtrlRecord.Text(back.textA));
        Assert.AreEqual(-7, back.valueA);
    }

    static byte[] Sub(byte[] raw, int at, int count)
    {
        var part = new byte[count];
        Array.Copy(raw, at, part, 0, count);
        return part;
    }

    [Test]
    public void AFailureLeavesItsReason()
    {
        string missing = Path.Combine(dir, "no", "file");
        Assert.AreEqual(-1, Native.DllVekCtrlInitServer(missing));
        Assert.AreEqual(Errors.FileNotFound, Marshal.GetLastWin32Error());
        using (VekCtrlWatch watch = VekCtrlWatch.Open(missing)) {
            Assert.IsTrue(watch.IsInvalid);
            Assert.AreEqual(Errors.FileNotFound, Marshal.GetLastWin32Error());
        }
        Assert.IsFalse(File.Exists(missing));
    }

    [Test]
    public void TheWatchWakesOnAnotherThreadsWriteOnly()
    {
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path)) {
            Assert.IsFalse(watch.IsInvalid);
            var record = new CtrlRecord();
            Assert.AreEqual(0, Native.DllVekCtrlGet(path, record));
            Assert.AreEqual(0, watch.Wait(record.sequence, 0));      // looks once: unchanged
            var clock = Stopwatch.StartNew();
            Assert.AreEqual(0, watch.Wait(record.sequence, 300));
            Assert.GreaterOrEqual(clock.ElapsedMilliseconds, 250);

            int seen = record.sequence;
            var writer = new Thread(() => {
                Thread.Sleep(200);
                var mine = new CtrlRecord();
                Native.DllVekCtrlGet(path, mine);
                mine.valueB = 4242;
                Native.DllVekCtrlSet(path, mine);
            });
            writer.Start();
            clock.Restart();
            Assert.AreEqual(1, watch.Wait(seen, 20000));
            Assert.Less(clock.ElapsedMilliseconds, 15000);
            writer.Join();
            Assert.AreEqual(0, Native.DllVekCtrlGet(path, record));
            Assert.AreEqual(4242, record.valueB);
            Assert.AreNotEqual(seen, record.sequence);
            // Its own last write, passed as seen, does not wake the waiter.
            Assert.AreEqual(0, Native.DllVekCtrlSet(path, record));
            Assert.AreEqual(0, watch.Wait(record.sequence, 100));
        }
    }

    // Cancel and Dispose from another thread end a Wait without a time limit.
    [TestCase(false)]
    [TestCase(true)]
    public void AnotherThreadEndsAWait(bool dispose)
    {
        VekCtrlWatch watch = VekCtrlWatch.Open(path);
        var other = new Thread(() => {
            Thread.Sleep(300);
            if (dispose) watch.Dispose(); else watch.Cancel();
        });
        other.Start();
        var clock = Stopwatch.StartNew();
        int result = watch.Wait(0, -1);
        int reason = Marshal.GetLastWin32Error();
        other.Join();
        Assert.AreEqual(-1, result);
        Assert.AreEqual(Errors.Cancelled, reason);
        Assert.Less(clock.ElapsedMilliseconds, 15000);
        Assert.AreEqual(dispose, watch.IsClosed);
        if (dispose) {
            Assert.Throws<ObjectDisposedException>(() => watch.Wait(0, 0));
            watch.Cancel();                                    // nothing to end: no error
            watch.Dispose();                                   // twice is allowed
        } else {
            Assert.AreEqual(0, watch.Wait(0, 0));              // one cancel, one Wait
            watch.Dispose();
        }
    }

    [Test]
    public void ACancelBeforeTheWaitEndsTheNextOne()
    {
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path)) {
            watch.Cancel();
            Assert.AreEqual(-1, watch.Wait(0, 10000));
            Assert.AreEqual(Errors.Cancelled, Marshal.GetLastWin32Error());
        }
    }

    [Test]
    public void AWatchOnARemovedFileFails()
    {
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path)) {
            File.Delete(path);
            Assert.AreEqual(-1, watch.Wait(0, 10000));
            Assert.AreEqual(Errors.FileNotFound, Marshal.GetLastWin32Error());
        }
    }

    [Test]
    public void EveryWatchIsClosed()
    {
        int before = WatchDescriptors();
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path))
            Assert.AreEqual(before + 2, WatchDescriptors(), "an open watch");
        for (int i = 0; i < 500; i++) {
            using (VekCtrlWatch watch = VekCtrlWatch.Open(path)) Assert.IsFalse(watch.IsInvalid);
        }
        Assert.AreEqual(before, WatchDescriptors(), "after Dispose");
        OpenAndDrop(500);
        GC.Collect();
        GC.WaitForPendingFinalizers();
        Assert.AreEqual(before, WatchDescriptors(), "after the finalizers");
    }

    // --- the record read without a lock, and who is there -----------------------

    // A record whose sequence is `sequence` and whose valueA is `value`, as
    // another program would have written it.
    void StoreRecord(int sequence, int value)
    {
        var raw = new byte[1752];
        BitConverter.GetBytes(value).CopyTo(raw, 4);
        BitConverter.GetBytes(sequence).CopyTo(raw, 792);
        File.WriteAllBytes(path, raw);
    }

    [Test]
    public void ReadIsTheRecordAndTakesNoSequenceOver()
    {
        var mine = new CtrlRecord();
        Assert.AreEqual(0, Native.DllVekCtrlGet(path, mine));    // this process's number: 0
        StoreRecord(41, 7);
        var record = new CtrlRecord();
        Assert.AreEqual(1752, VekCtrlWatch.Read(path, record, 0));
        Assert.AreEqual(41, record.sequence);
        Assert.AreEqual(7, record.valueA);
        // The next Set goes on from this process's own number, not the file's.
        Assert.AreEqual(0, Native.DllVekCtrlSet(path, record));
        Assert.AreEqual(mine.sequence + 1, record.sequence);
    }

    [Test]
    public void ReadCountsAShortFileAndSaysWhyItFailed()
    {
        var bytes = new byte[100];
        for (int i = 0; i < bytes.Length; i++) bytes[i] = 5;
        File.WriteAllBytes(path, bytes);
        var record = new CtrlRecord();
        record.valueB = -1;
        Assert.AreEqual(100, VekCtrlWatch.Read(path, record, 0));
        Assert.AreEqual(0x05050505, record.valueA);
        Assert.AreEqual(0, record.sequence);                     // beyond the file: zero
        string missing = Path.Combine(dir, "missing");
        Assert.AreEqual(-1, VekCtrlWatch.Read(missing, record, 0));
        Assert.AreEqual(Errors.FileNotFound, Marshal.GetLastWin32Error());
        Assert.IsFalse(File.Exists(missing));
        Assert.AreEqual(-1, VekCtrlWatch.Read(dir, record, 0));   // no regular file: EINVAL
        Assert.AreEqual(22, Marshal.GetLastWin32Error());
    }

    // The record locked by another process (the test peer of the native
    // build, VEK_TEST_PEER, holding it half a second): no time to wait gives
    // up, no limit waits for the holder.
    [Test]
    public void ReadWaitsForAHeldLock()
    {
        string peer = Environment.GetEnvironmentVariable("VEK_TEST_PEER");
        Assert.IsNotNull(peer, "VEK_TEST_PEER names the test peer (run.sh sets it)");
        StoreRecord(3, 9);
        string ready = Path.Combine(dir, "ready");
        using (Process holder = Process.Start(peer, "hold " + path + " " + ready + " 500")) {
            var clock = Stopwatch.StartNew();
            while (!File.Exists(ready) && clock.ElapsedMilliseconds < 30000) Thread.Sleep(5);
            Assert.IsTrue(File.Exists(ready), "the holder never held the lock");
            var record = new CtrlRecord();
            Assert.AreEqual(-1, VekCtrlWatch.Read(path, record, 0));
            Assert.AreEqual(Errors.TimedOut, Marshal.GetLastWin32Error());
            Assert.AreEqual(1752, VekCtrlWatch.Read(path, record, -1));
            Assert.AreEqual(9, record.valueA);
            holder.WaitForExit();
            Assert.AreEqual(0, holder.ExitCode);
        }
    }

    [Test]
    public void AWatchMayWaitForItsFile()
    {
        string later = Path.Combine(dir, "later.tmp");
        using (VekCtrlWatch watch = VekCtrlWatch.Open(later, VekCtrlWatch.MayBeMissing)) {
            Assert.IsFalse(watch.IsInvalid, "error " + Marshal.GetLastWin32Error());
            Assert.IsTrue(watch.Notifies);
            Assert.AreEqual(0, watch.Wait(0, 0));
            var raw = new byte[1752];
            BitConverter.GetBytes(5).CopyTo(raw, 792);
            File.WriteAllBytes(later, raw);
            Assert.AreEqual(1, watch.Wait(0, 20000));
        }
    }

    [Test]
    public void WaitOrEndTellsThatTheFollowedProcessEnded()
    {
        Assert.IsTrue(VekCtrlWatch.ProcessRuns((uint)Process.GetCurrentProcess().Id));
        Assert.IsFalse(VekCtrlWatch.ProcessRuns(0));
        using (VekCtrlWatch watch = VekCtrlWatch.Open(path))
        using (Process child = Process.Start("sleep", "0.3")) {
            uint pid = (uint)child.Id;
            Assert.AreEqual(0, watch.TrackProcess(pid));
            Assert.AreEqual(VekCtrlWatch.Ended, watch.WaitOrEnd(0, 20000));
            Assert.AreEqual(VekCtrlWatch.Ended, watch.WaitOrEnd(0, 0));   // kept
            Assert.AreEqual(0, watch.Wait(0, 0));                         // Wait tells no end
            child.WaitForExit();
            Assert.IsFalse(VekCtrlWatch.ProcessRuns(pid));
            Assert.AreEqual(-1, watch.TrackProcess(pid));
            Assert.AreEqual(Errors.NotRunning, Marshal.GetLastWin32Error());
        }
    }

    // Watches nothing refers to once this returns: the finalizer's to close.
    [MethodImpl(MethodImplOptions.NoInlining)]
    void OpenAndDrop(int count)
    {
        for (int i = 0; i < count; i++) Assert.IsFalse(VekCtrlWatch.Open(path).IsInvalid);
    }
}
