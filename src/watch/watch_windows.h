// <windows.h> for the watch's Windows file, with the same trimming as the
// record library's (no rarely used parts, no min and max macros).  The watch
// is a library of its own and includes nothing of the record library's
// sources, so it keeps its own copy of these three lines.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
