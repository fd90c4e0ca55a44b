// What the watch tests need to know of the system: where a failure's reason
// is left, and the codes the watch reports.
#pragma once

#ifdef _WIN32
#include "platform/windows_headers.h"
#else
#include <cerrno>
#endif

namespace vektest {

#ifdef _WIN32
// Wine runs Windows programs but does not refuse the read of a range another
// handle has locked, which is how a Windows waiter sees a transfer under way.
inline bool RunningUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
inline int LastSystemError() { return static_cast<int>(::GetLastError()); }
inline void ClearSystemError() { ::SetLastError(0); }
struct WatchCodes {
    static constexpr int kCancelled = ERROR_CANCELLED;
    static constexpr int kGone = ERROR_FILE_NOT_FOUND;
    static constexpr int kInvalid = ERROR_INVALID_PARAMETER;
    static constexpr int kNoFile = ERROR_FILE_NOT_FOUND;
    static constexpr int kDirectory = ERROR_ACCESS_DENIED;
    static constexpr int kTooLong = ERROR_FILENAME_EXCED_RANGE;
};
#else
inline bool RunningUnderWine() { return false; }
inline int LastSystemError() { return errno; }
inline void ClearSystemError() { errno = 0; }
struct WatchCodes {
    static constexpr int kCancelled = ECANCELED;
    static constexpr int kGone = ENOENT;
    static constexpr int kInvalid = EINVAL;
    static constexpr int kNoFile = ENOENT;
    static constexpr int kDirectory = EISDIR;
    static constexpr int kTooLong = ENAMETOOLONG;
};
#endif

} // namespace vektest
