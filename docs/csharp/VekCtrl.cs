// The declarations a .NET program needs to call vek_ctrl.
//
// Windows: vek_ctrlDLL.dll next to the program's .exe; the 32-bit DLL needs a
// 32-bit process (platform target x86), the 64-bit DLL an x64 one.
// Mono on Linux: the program's .exe.config maps the name to the shared
// library (see README.md beside this file):
//     <dllmap dll="vek_ctrlDLL" target="libvek_ctrl.so.1" />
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
            return System.Text.Encoding.GetEncoding(28591).GetString(field, 0, n < 0 ? field.Length : n);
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
                    throw new InvalidOperationException(names[i] + " at " + at + ", not " + offsets[i]);
            }
        }
    }
}
