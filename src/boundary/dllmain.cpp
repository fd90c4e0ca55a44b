// Entry point of vek_ctrlDLL.dll.  It does no work: nothing is set up at
// load, nothing is torn down at unload, and every notification -- process
// attach (1), thread attach (2), thread detach (3), process detach (0) --
// reports success.  Thread notifications stay switched on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
