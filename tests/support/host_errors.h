// The reason a host finds after a failure, by the name each system gives it:
// errno's names on POSIX, the Win32 ERROR_... names of <windows.h> on
// Windows.  Only the tests that compare such reasons include this, so that
// <windows.h> stays out of the others.
#pragma once

#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include "common/windows_headers.h"
// The other system's name is not evaluated.
#define VEK_HOST_ERROR(posixName, windowsName) static_cast<std::uint32_t>(windowsName)
#else
#define VEK_HOST_ERROR(posixName, windowsName) static_cast<std::uint32_t>(posixName)
#endif
