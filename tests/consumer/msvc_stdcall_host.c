/* A 32-bit host built with Microsoft's conventions (clang in MSVC mode,
 * lld-link) that calls the record library through vek_ctrl_stdcall.dll,
 * linked against vek_ctrl_stdcall.lib alone: its compiler names the
 * functions _DllVekCtrlGet@8 and the like, which the import library binds to
 * the plain export names.  vek_ctrlDLL.dll must lie beside the DLL at run
 * time.  Like msvc_host.c it has no C run-time library and writes through
 * kernel32. */
#define DllVekCtrlGet        VekCdeclDeclaredGet
#define DllVekCtrlInitClient VekCdeclDeclaredInitClient
#define DllVekCtrlInitServer VekCdeclDeclaredInitServer
#define DllVekCtrlSet        VekCdeclDeclaredSet
#include "vek_ctrl.h"
#undef DllVekCtrlGet
#undef DllVekCtrlInitClient
#undef DllVekCtrlInitServer
#undef DllVekCtrlSet

__declspec(dllimport) int __stdcall DllVekCtrlGet(const char* handle, CtrlRecord* record);
__declspec(dllimport) const char* __stdcall DllVekCtrlInitClient(void);
__declspec(dllimport) int __stdcall DllVekCtrlInitServer(const char* handle);
__declspec(dllimport) int __stdcall DllVekCtrlSet(const char* handle, CtrlRecord* record);

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long code);

#define ERROR_INVALID_PARAMETER_ 87ul
#define ERROR_BUSY_              170ul
#define CALLERS_VALUE            4321ul
#define STD_OUTPUT_HANDLE_       ((unsigned long)-11)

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

static unsigned Run(void) {
    const char* handle;
    unsigned i;
    /* Many calls in a row: were the arguments left on the stack, the
     * function's own frame would drift with each. */
    for (i = 0; i < 1000; ++i) {
        SetLastError(CALLERS_VALUE);
        if (DllVekCtrlGet(0, &first) != -1) return 20;
        if (GetLastError() != ERROR_INVALID_PARAMETER_) return 21;
    }
    SetLastError(CALLERS_VALUE);
    handle = DllVekCtrlInitClient();
    if (handle == 0) return 10;
    if (GetLastError() != CALLERS_VALUE) return 22;
    if (DllVekCtrlGet(handle, &first) != 0) return 11;
    if (first.ownerPid == 0) return 12;
    if (DllVekCtrlInitServer(handle) != 0) return 13;
    for (i = 0; i < sizeof(CtrlRecord); ++i)
        ((unsigned char*)&out)[i] = ((unsigned char*)&first)[i];
    out.valueA = 77;
    out.keptValue = first.keptValue + 1000;
    if (DllVekCtrlSet(handle, &out) != 0) return 14;
    if (out.keptValue != first.keptValue || out.sequence != first.sequence + 1) return 15;
    if (DllVekCtrlGet(handle, &back) != 0) return 16;
    if (!Same(&back, &out)) return 17;
    if (DllVekCtrlInitClient() != 0 || GetLastError() != ERROR_BUSY_) return 18;
    return 0;
}

void HostMain(void) {
    unsigned code = Run();
    Say(code == 0 ? "msvc stdcall host ok: vek_ctrl " VEK_CTRL_VERSION_STRING "\n"
                  : "msvc stdcall host FAILED\n");
    ExitProcess(code);
}
