// Test-only switches and counter of the watch library's test variant
// (compiled with VEK_CTRL_WATCH_TESTING; never part of the shipped library):
// every watch opened from then on can be made to start without
// notifications, as on a system whose limits are reached, so that the
// fall-back path can be tested; one kind of system call can be made to fail,
// so that each failure a wait can meet is tested; and the looks at the file
// are counted, so that a test can tell how often an idle waiter woke up.
#pragma once

#include <atomic>

namespace vek::watch::testing {

inline std::atomic<bool> g_notificationsUnavailable{false};
// Looks at the file since the last reset: how often a waiter woke up.
inline std::atomic<unsigned> g_looks{0};

// When not 0: the period of the look that stands in for lost notifications
// (1000 ms normally).  A test that sets it far above its own time limit
// proves that no wake-up was lost rather than made up for by the look.
inline std::atomic<int> g_notifiedLookMs{0};

// The system calls of the platform layer that can be made to fail (Linux:
// inotify_add_watch, pread, fcntl(F_OFD_GETLK), poll; Windows: ReadFile, with
// the error a Windows program reads, e.g. ERROR_LOCK_VIOLATION for a read
// refused while a transfer holds the lock).
enum class Call : int { None, AddWatch, Read, LockQuery, Sleep };
inline std::atomic<int> g_failingCall{static_cast<int>(Call::None)};
inline std::atomic<int> g_failingError{0};

// Every call of `call` from now on fails with `error` (errno; Windows: the last
// error), until FailCalls(Call::None, 0).
inline void FailCalls(Call call, int error) {
    g_failingError.store(error);
    g_failingCall.store(static_cast<int>(call));
}
// The error a call of `call` is to fail with, or 0 when it is to go through.
inline int FailureOf(Call call) {
    return g_failingCall.load() == static_cast<int>(call) ? g_failingError.load() : 0;
}

inline bool NotificationsUnavailable() { return g_notificationsUnavailable.load(); }
inline void SetNotificationsUnavailable(bool unavailable) {
    g_notificationsUnavailable.store(unavailable);
}

} // namespace vek::watch::testing
