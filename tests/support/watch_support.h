// What the watch tests need to know of the system: where a failure's reason
// is left, and the codes the watch reports.
#pragma once

#include "host_errors.h"

#ifdef VEK_CTRL_FAULT_PLAN
#include "common/fault_plan.h"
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
// A number that a handle left open changes: the value the next handle gets,
// since Windows (and Wine) give out the lowest free one.  (Wine's
// GetProcessHandleCount answers 0.)
inline int OpenHandleMark() {
    const HANDLE probe = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (probe == nullptr) return -1;
    ::CloseHandle(probe);
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(probe));
}
#else
inline bool RunningUnderWine() { return false; }
inline int LastSystemError() { return errno; }
inline void ClearSystemError() { errno = 0; }
// A number that a descriptor left open changes: how many are open.
int OpenDescriptorCount(); // test_support.h
inline int OpenHandleMark() { return OpenDescriptorCount(); }
#endif

// The codes the watch leaves, by each system's name for them.
struct WatchCodes {
    static constexpr int kCancelled = VEK_HOST_ERROR(ECANCELED, ERROR_CANCELLED);
    static constexpr int kGone = VEK_HOST_ERROR(ENOENT, ERROR_FILE_NOT_FOUND);
    static constexpr int kInvalid = VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER);
    static constexpr int kNoFile = VEK_HOST_ERROR(ENOENT, ERROR_FILE_NOT_FOUND);
    static constexpr int kDirectory = VEK_HOST_ERROR(EISDIR, ERROR_INVALID_PARAMETER);
    static constexpr int kNotAFile = VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER);
    static constexpr int kTooLong = VEK_HOST_ERROR(ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE);
};

#ifdef VEK_CTRL_FAULT_PLAN
namespace fault = vek::fault;
using fault::Kind;

// Looks at the file since the fault plan's counts were last reset.
inline unsigned Looks() { return fault::Calls(Kind::Look); }

// Every call of `kind` from now on fails with `error` (errno; Windows: the
// last error), until fault::Clear(kind).
inline void FailEvery(Kind kind, int error) {
    fault::Add(kind, 1, fault::Mode::FailFromThenOn, error);
}

// Every watch opened from now on starts with its notification, or without
// one, as on a system whose limits are reached.
inline void SetNotifications(bool available) {
    if (available) {
        fault::Clear(Kind::WatchNotify);
    } else {
        FailEvery(Kind::WatchNotify, VEK_HOST_ERROR(EMFILE, ERROR_TOO_MANY_OPEN_FILES));
    }
}
#endif

} // namespace vektest
