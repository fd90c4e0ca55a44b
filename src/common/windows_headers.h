// <windows.h> without the parts the libraries never use and without the min
// and max macros that would break std::min and std::max.  Every Windows file
// of both libraries, their tools and tests includes it through here.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
