/* vek_ctrl_stdcall.dll: the four working functions of vek_ctrlDLL.dll for
 * 32-bit callers that can only call stdcall functions (a VB6 or VBA Declare,
 * a Delphi or Free Pascal import with the stdcall directive).  Each removes
 * its own arguments and passes them unchanged to the function of the same
 * name in vek_ctrlDLL.dll, whose result it returns unchanged; it touches
 * neither errno nor the last error, so GetLastError() after a failed call
 * says what it says after the same call of vek_ctrlDLL.dll.  The module
 * keeps no state: every handle, sequence number and failure belongs to the
 * one vek_ctrlDLL.dll of the process.
 *
 * The C names carry a prefix of their own so that the functions they call
 * keep theirs; vek_ctrl_stdcall_link.def exports them under the plain names. */
#include "vek_ctrl.h"

#if !defined(_WIN32) || defined(_WIN64)
#error "vek_ctrl_stdcall.dll is for 32-bit Windows: 64-bit Windows has one calling convention"
#endif

int __stdcall VekStdcallGet(const char* handle, CtrlRecord* record);
const char* __stdcall VekStdcallInitClient(void);
int __stdcall VekStdcallInitServer(const char* handle);
int __stdcall VekStdcallSet(const char* handle, CtrlRecord* record);

int __stdcall VekStdcallGet(const char* handle, CtrlRecord* record) {
    return DllVekCtrlGet(handle, record);
}

const char* __stdcall VekStdcallInitClient(void) { return DllVekCtrlInitClient(); }

int __stdcall VekStdcallInitServer(const char* handle) { return DllVekCtrlInitServer(handle); }

int __stdcall VekStdcallSet(const char* handle, CtrlRecord* record) {
    return DllVekCtrlSet(handle, record);
}
