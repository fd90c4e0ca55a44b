// The Windows side of test_support.h: how a child process is named here.
#pragma once

namespace vektest {

// A started child, as this system knows it: a handle to the process (a
// HANDLE, kept as void* so that <windows.h> stays out of the tests).
struct ChildProcess {
    void* handle = nullptr;
};

inline constexpr const char* kExecutableSuffix = ".exe";
inline constexpr char kPathSeparator = '\\';

// The library's messages for a person: a message box, not standard error.
inline constexpr bool kMessagesGoToStandardError = false;

} // namespace vektest
