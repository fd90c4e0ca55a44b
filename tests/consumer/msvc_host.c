/* A host built with Microsoft's conventions (clang in MSVC mode, lld-link)
 * against vek_ctrlDLL.lib alone.  No C run-time library is at hand without
 * Microsoft's own, so the program has its own entry point and writes through
 * kernel32; the records live in static storage (no memset or memcpy). */
#include "vek_ctrl.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long code);

#define ERROR_INVALID_PARAMETER_ 87ul
#define CALLERS_VALUE            4321ul

#define STD_OUTPUT_HANDLE_ ((unsigned long)-11)

static CtrlRecord first, out, back;

static void Say(const char* text) {
    unsigned long size = 0, written = 0;
    while (text[size] != '\0') ++size;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE_), text, size, &written, 0);
}

static int Same(const CtrlRecord* a, const CtrlRecord* b) {
    const unsigned char *x = (const unsigned char*)a, *y = (const unsigned char*)b;
    unsigned i;
    for (i = 0; i < sizeof(CtrlRecord); ++i)
        if (x[i] != y[i]) return 0;
    return 1;
}

static void Copy(CtrlRecord* to, const CtrlRecord* from) {
    unsigned char* x = (unsigned char*)to;
    const unsigned char* y = (const unsigned char*)from;
    unsigned i;
    for (i = 0; i < sizeof(CtrlRecord); ++i) x[i] = y[i];
}

static unsigned Run(void) {
    const char* handle;
    const char* text = "hello from lld-link";
    unsigned i;
    /* The reason for a failure is in this thread's last error; a success
     * leaves the caller's value. */
    SetLastError(CALLERS_VALUE);
    if (DllVekCtrlGet(0, &first) != -1) return 20;
    if (GetLastError() != ERROR_INVALID_PARAMETER_) return 21;
    SetLastError(CALLERS_VALUE);
    handle = DllVekCtrlInitClient();
    if (handle == 0) return 10;
    if (GetLastError() != CALLERS_VALUE) return 22;
    if (DllVekCtrlGet(handle, &first) != 0) return 11;
    if (first.ownerPid == 0) return 12;
    if (DllVekCtrlInitServer(handle) != 0) return 13;
    Copy(&out, &first);
    for (i = 0; text[i] != '\0'; ++i) out.textA[i] = text[i];
    out.keptValue = first.keptValue + 1000;
    if (DllVekCtrlSet(handle, &out) != 0) return 14;
    if (out.keptValue != first.keptValue || out.sequence == first.sequence) return 15;
    if (DllVekCtrlGet(handle, &back) != 0) return 16;
    if (!Same(&back, &out)) return 17;
    if (fnVek_ctrlDLL() != 42) return 18;
    return 0;
}

void HostMain(void) {
    unsigned code = Run();
    Say(code == 0 ? "msvc host ok: vek_ctrl " VEK_CTRL_VERSION_STRING "\n" : "msvc host FAILED\n");
    ExitProcess(code);
}
