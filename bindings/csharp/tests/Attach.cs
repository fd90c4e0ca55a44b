// Attaches as the client twice through the C# declarations: prints the
// handle, then the reason the second attach was refused.
using System;
using System.Runtime.InteropServices;
using VekCtrl;

static class Attach
{
    static int Main()
    {
        Native.CheckLayout();
        IntPtr handle = Native.DllVekCtrlInitClient();
        if (handle == IntPtr.Zero) {
            Console.WriteLine("refused " + Marshal.GetLastWin32Error());
            return 1;
        }
        string path = Marshal.PtrToStringAnsi(handle);
        var record = new CtrlRecord();
        if (Native.DllVekCtrlGet(path, record) != 0) return 2;
        Console.WriteLine("handle " + path);
        Console.WriteLine("owner " + record.ownerPid + " star " + CtrlRecord.Text(record.starMark)
                          + " sequence " + record.sequence);
        Console.WriteLine(Native.DllVekCtrlInitClient() == IntPtr.Zero
                          ? "second refused " + Marshal.GetLastWin32Error() : "second attached");
        return 0;
    }
}
