// The declarations a .NET program needs to call vek_ctrl and its watch.
//
// Windows: vek_ctrlDLL.dll and vek_ctrl_watch.dll next to the program's .exe;
// the 32-bit DLLs need a 32-bit process (platform target x86), the 64-bit
// DLLs an x64 one.  Mono on Linux: the program's .exe.config maps the names
// to the shared libraries (see README.md beside this file):
//     <dllmap dll="vek_ctrlDLL" target="libvek_ctrl.so.1" />
//     <dllmap dll="vek_ctrl_watch" target="libvek_ctrl_watch.so.1" />
using System;
using System.Runtime.InteropServices;

namespace VekCtrl
{
    // The 1752-byte control record, byte for byte as in vek_ctrl.h (little-
    // endian integers, no padding).  A class, so that the functions below
    // take it by reference and copy it in and out.  Text fields are bytes:
    // NUL-terminated when shorter than the field.
    [StructLayout(LayoutKind.Sequential, Pack = 1, Size = 1752)]
    public class CtrlRecord
    {
        public uint ownerPid;                                               //    0
        public int valueA;                                                  //    4
        public int valueB;                                                  //    8
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)]
        public byte[] shortText = new byte[4];                              //   12
        public int keptValue;                                               //   16
        public int valueC;                                                  //   20
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)]
        public byte[] textA = new byte[256];                                //   24
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)]
        public byte[] textB = new byte[256];                                //  280
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)]
        public byte[] textC = new byte[256];                                //  536
        public int sequence;                                                //  792
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)]
        public byte[] starMark = new byte[9];                               //  796
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 939)]
        public byte[] freeArea = new byte[939];                             //  805
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)]
        public byte[] tailValue = new byte[8];                              // 1744

        // A text field up to its first NUL (Latin-1: one character per byte).
        public static string Text(byte[] field)
        {
            int n = Array.IndexOf(field, (byte)0);
            return System.Text.Encoding.GetEncoding(28591).GetString(field, 0,
                                                                     n < 0 ? field.Length : n);
        }

        // Stores `text` in a text field, cut to leave room for a NUL, the rest zero.
        public static void SetText(byte[] field, string text)
        {
            byte[] raw = System.Text.Encoding.GetEncoding(28591).GetBytes(text);
            Array.Clear(field, 0, field.Length);
            Array.Copy(raw, field, Math.Min(raw.Length, field.Length - 1));
        }
    }

    // The four working exports.  cdecl on both Windows builds, undecorated
    // names.  A handle is the control file's path, a narrow string: the ANSI
    // code page on Windows, UTF-8 under Mono on Linux.  After a -1 (or a zero
    // IntPtr), Marshal.GetLastWin32Error() holds the reason: GetLastError()'s
    // value on Windows, errno on Linux.
    public static class Native
    {
        const string Library = "vek_ctrlDLL";

        // 0, or -1 on failure.  Creates an empty file when there is none.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int DllVekCtrlGet(string handle, [In, Out] CtrlRecord record);

        // 0, or -1 on failure.  record.keptValue becomes the file's value and
        // record.sequence the number stamped on this write.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int DllVekCtrlSet(string handle, [In, Out] CtrlRecord record);

        // 0 when the file exists and can be opened for update, -1 otherwise.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int DllVekCtrlInitServer(string handle);

        // The handle (a buffer of the library's, never to be freed) or IntPtr.Zero:
        // read it with Marshal.PtrToStringAnsi.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
        public static extern IntPtr DllVekCtrlInitClient();

        // Throws when this CtrlRecord is not laid out as the library's.
        public static void CheckLayout()
        {
            string[] names = { "ownerPid", "valueA", "valueB", "shortText", "keptValue", "valueC",
                               "textA", "textB", "textC", "sequence", "starMark", "freeArea",
                               "tailValue" };
            int[] offsets = { 0, 4, 8, 12, 16, 20, 24, 280, 536, 792, 796, 805, 1744 };
            if (Marshal.SizeOf(typeof(CtrlRecord)) != 1752)
                throw new InvalidOperationException("CtrlRecord is not 1752 bytes");
            for (int i = 0; i < names.Length; i++) {
                int at = Marshal.OffsetOf(typeof(CtrlRecord), names[i]).ToInt32();
                if (at != offsets[i])
                    throw new InvalidOperationException(names[i] + " at " + at + ", not "
                                                        + offsets[i]);
            }
        }
    }

    // Reasons a caller tells apart, as Marshal.GetLastWin32Error() gives them:
    // errno on Linux, GetLastError() on Windows.
    public static class Errors
    {
        static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        // ENOENT / ERROR_FILE_NOT_FOUND
        public static readonly int FileNotFound = 2;
        // ECANCELED / ERROR_CANCELLED: a watch's Wait ended by Cancel or Dispose
        public static readonly int Cancelled = Windows ? 1223 : 125;
        // EBUSY / ERROR_BUSY: attach found the recorded owner running
        public static readonly int Busy = Windows ? 170 : 16;
        // ETIMEDOUT / ERROR_TIMEOUT: VekCtrlWatch.Read found the record locked
        // through the time it was given
        public static readonly int TimedOut = Windows ? 1460 : 110;
        // ESRCH / ERROR_INVALID_PARAMETER: TrackProcess of a process that does not run
        public static readonly int NotRunning = Windows ? 87 : 3;
    }

    // A watch on one control file (vek_ctrl_watch.h): Wait sleeps until the
    // record's sequence differs from the one given and no transfer holds the
    // record's lock.  It only reads the file, never locks or writes it.
    //
    //     using (VekCtrlWatch watch = VekCtrlWatch.Open(path)) {
    //         if (watch.IsInvalid) ... Marshal.GetLastWin32Error() says why
    //         Native.DllVekCtrlSet(path, record);           // record.sequence stamped
    //         if (watch.Wait(record.sequence, 5000) == 1)   // someone else wrote
    //             Native.DllVekCtrlGet(path, record);
    //     }
    //
    // A SafeHandle: Dispose (or the finalizer) closes the watch once, and
    // never while a Wait is running on it.  One thread waits at a time; any
    // other thread may Cancel, or Dispose (which cancels a Wait in progress
    // and closes the watch when that Wait has returned).
    //
    // The library's other functions are here too: Read, the record read
    // without a lock for observers; ProcessRuns, the owner rule; and, on a
    // watch, TrackProcess and WaitOrEnd, which also tells when the followed
    // process has ended.
    public sealed class VekCtrlWatch : SafeHandle
    {
        const string Library = "vek_ctrl_watch";

        // Open's flag: the file need not exist yet (its directory must).
        public const uint MayBeMissing = 0x1;
        // WaitOrEnd's result once the followed process has ended.
        public const int Ended = 2;

        VekCtrlWatch() : base(IntPtr.Zero, true) {}

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        // A watch on the control file at `path`, which must exist.  When it
        // fails the result IsInvalid and Marshal.GetLastWin32Error() gives the
        // reason (ENOENT / ERROR_FILE_NOT_FOUND, EACCES / ERROR_ACCESS_DENIED, ...).
        public static VekCtrlWatch Open(string path) { return VekCtrlWatchOpen(path); }

        // Open with flags: MayBeMissing accepts a path whose directory exists
        // but which names no file yet (a peer started before its host); Wait
        // returns 1 once a file with a whole record is there.  Flags 0 is Open.
        public static VekCtrlWatch Open(string path, uint flags)
        {
            return VekCtrlWatchOpenEx(path, flags);
        }

        // Reads the record at `path` into `record` without taking its lock,
        // for observers (a monitor, a tool): it never makes a transfer wait
        // and never returns half a write; a transfer under way is waited for,
        // timeoutMs at most (-1: as long as it lasts).  Returns the number of
        // the record's bytes the file holds: 1752 for a whole record, fewer
        // for a short file (the rest zero); -1 on failure, the reason in
        // Marshal.GetLastWin32Error(): Errors.TimedOut when the record stayed
        // locked, ENOENT / ERROR_FILE_NOT_FOUND, EINVAL / ERROR_INVALID_PARAMETER
        // for what is no regular file, ...  Creates nothing, and takes no
        // sequence number over.
        public static int Read(string path, CtrlRecord record, int timeoutMs)
        {
            return VekCtrlWatchRead(path, record, timeoutMs);
        }

        // Whether process `pid` runs, by the rule attach uses for the recorded
        // owner: an ended process the system still keeps does not; another
        // user's process does.  False for 0.
        public static bool ProcessRuns(uint pid) { return VekCtrlWatchProcessRuns(pid) == 1; }

        // True when the system notifies the watch of changes; false when it
        // looks at the file every 10 ms instead.
        public bool Notifies { get { return VekCtrlWatchNotifies(this) == 1; } }

        // Makes WaitOrEnd also return Ended once process `pid` has ended; 0
        // stops following.  0, or -1 with Errors.NotRunning when it does not
        // run.  Only between Waits, from the thread that waits.
        public int TrackProcess(uint pid) { return VekCtrlWatchTrackProcess(this, pid); }

        // Wait, and Ended (2) once the process of TrackProcess has ended.  A
        // change that is there too wins (1); the end, once seen, is kept.
        public int WaitOrEnd(int seenSequence, int timeoutMs)
        {
            return VekCtrlWatchWaitOrEnd(this, seenSequence, timeoutMs);
        }

        // 1 when the record's sequence differs from `seenSequence` (pass that
        // of your own last Get or Set), 0 when timeoutMs ran out first (-1:
        // no limit, 0: look once), -1 on failure with the reason in
        // Marshal.GetLastWin32Error(): ECANCELED / ERROR_CANCELLED after
        // Cancel or Dispose, ENOENT / ERROR_FILE_NOT_FOUND when the file was
        // removed or replaced.  ObjectDisposedException once disposed.
        public int Wait(int seenSequence, int timeoutMs)
        {
            return VekCtrlWatchWait(this, seenSequence, timeoutMs);
        }

        // Makes the Wait in progress -- or, when none is, the next one -- return
        // -1 with ECANCELED / ERROR_CANCELLED.  From any thread; nothing once
        // the watch is disposed.
        public void Cancel()
        {
            bool added = false;
            try {
                DangerousAddRef(ref added);
                VekCtrlWatchCancel(handle);
            } catch (ObjectDisposedException) {
                // closed already: there is no Wait to end
            } finally {
                if (added) DangerousRelease();
            }
        }

        protected override void Dispose(bool disposing)
        {
            // A Wait in progress holds a reference, so the close below waits
            // for it: end it first.  (The finalizer runs only when no Wait can.)
            if (disposing && !IsInvalid) Cancel();
            base.Dispose(disposing);
        }

        protected override bool ReleaseHandle()
        {
            VekCtrlWatchClose(handle);
            return true;
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        static extern VekCtrlWatch VekCtrlWatchOpen(string handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
        static extern int VekCtrlWatchWait(VekCtrlWatch watch, int seenSequence, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        static extern VekCtrlWatch VekCtrlWatchOpenEx(string handle, uint flags);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        static extern int VekCtrlWatchRead(string handle, [Out] CtrlRecord record, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int VekCtrlWatchProcessRuns(uint pid);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int VekCtrlWatchNotifies(VekCtrlWatch watch);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
        static extern int VekCtrlWatchTrackProcess(VekCtrlWatch watch, uint pid);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
        static extern int VekCtrlWatchWaitOrEnd(VekCtrlWatch watch, int seenSequence,
                                                int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern void VekCtrlWatchCancel(IntPtr watch);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern void VekCtrlWatchClose(IntPtr watch);
    }
}
