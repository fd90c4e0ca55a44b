// The C# declarations against the Linux library, under Mono and NUnit: the
// record's layout and texts, a failure's reason, and the watch -- waking on a
// write from another thread, timeouts, Cancel and Dispose from another
// thread, a removed file, and every watch closed (by Dispose or by the
// finalizer).  Attaching as the client and the peer with the C host are in
// run.sh, which runs this too.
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

    // Watches nothing refers to once this returns: the finalizer's to close.
    [MethodImpl(MethodImplOptions.NoInlining)]
    void OpenAndDrop(int count)
    {
        for (int i = 0; i < count; i++) Assert.IsFalse(VekCtrlWatch.Open(path).IsInvalid);
    }
}
