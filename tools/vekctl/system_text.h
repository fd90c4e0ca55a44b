// The system's own words for the reason of a failure.
#pragma once

#include <cstdint>
#include <string>

namespace vekctl {

// What the system says of a failure whose reason is `errnoValue` (the C
// run-time's) and `systemError` (the thread's errno on POSIX, its last error
// on Windows, as the record library leaves them for a host):
//   POSIX    strerror(errnoValue), "Permission denied";
//   Windows  the system's message for the Win32 error with its number, "The
//            process cannot access the file because another process has
//            locked a portion of the file (Windows error 33)"; strerror's
//            words where no Win32 error was left (0).
std::string SystemErrorText(int errnoValue, std::uint32_t systemError);

} // namespace vekctl
