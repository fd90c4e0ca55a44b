// The POSIX side of test_support.h: how a child process is named here.
#pragma once

#include <sys/types.h>

namespace vektest {

// A started child, as this system knows it: by its process id.
struct ChildProcess {
    pid_t pid = -1;
};

inline constexpr const char* kExecutableSuffix = "";
inline constexpr char kPathSeparator = '/';

// The library's messages for a person: one line on standard error.
inline constexpr bool kMessagesGoToStandardError = true;

} // namespace vektest
