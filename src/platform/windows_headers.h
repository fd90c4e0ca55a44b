// <windows.h> without the parts the library never uses and without the min
// and max macros that would break std::min and std::max.  Every Windows file
// of the record library, its tools and tests includes it through here (the
// watch has its own, src/watch/watch_windows.h).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
