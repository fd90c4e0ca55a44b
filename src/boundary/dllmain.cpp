// Entry point of vek_ctrlDLL.dll.  It does no work: nothing is set up at
// load, nothing is torn down at unload, and every notification -- process
// attach (1), thread attach (2), thread detach (3), process detach (0) --
// reports success.  Thread notifications stay switched on.
#include "common/windows_headers.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
