// Test-only fault points of both libraries, and the one plan that drives them.
//
// Each system call whose result a library acts on goes through a fault point
// of its kind: VEK_FAULT_POINT(kind, failValue) where the call reports its
// failure in errno (the record library everywhere, the watch on Linux),
// VEK_FAULT_POINT_WIN32(kind, failValue) where it reports it as the thread's
// last error (the watch on Windows).  VEK_FAULT_COUNT(kind) only counts (the
// looks of a waiter).  In an ordinary build every one of them expands to
// nothing and no trace of this file is left in a library
// (tests/check_no_fault_plan.sh proves it on the shipped libraries).  The test
// variants -- vek_ctrl_faulty and vek_ctrl_watch_internal, compiled with
// VEK_CTRL_FAULT_PLAN -- let a test plan, per kind, that the Nth call from
// then on fail, once or from then on, with the error of its choice (by
// default EIO, or ERROR_IO_DEVICE for a Win32 call), or (POSIX) stop the
// process with SIGSTOP at that call (to freeze a process while it holds the
// record lock).  The calls of every kind are counted, planned or not.
//
//   vek::fault::Arm(Kind::Write, 3, Mode::FailOnce);   // this kind alone
//   ... the third write request from now returns -1 (errno EIO) ...
//   vek::fault::Add(Kind::WatchRead, 1, Mode::FailFromThenOn, ERROR_LOCK_VIOLATION);
//   ... and besides, every read of a look is refused as for a lock ...
//   vek::fault::Disarm();                               // no plan, no counts
//
// The state is a handful of atomics, one per process: an inline variable,
// which the linker makes one for a program that links both test variants
// (both are static libraries; no shared-library variant has the points).  It
// may be used from any thread and allocates nothing.
//
// The settings beside the plan: SkipPauses lets the pauses between lock
// attempts return at once; SlowCloses(us) makes every close return only `us`
// microseconds after the descriptor was really closed (and so after the
// unlock before it), widening the moment between a transfer's end and what
// its caller does next; ShortenPauses(ms) makes the pauses between lock
// attempts that long; LookEvery(ms) sets the period of the watch's look that
// stands in for lost notifications.
#pragma once

#ifdef VEK_CTRL_FAULT_PLAN

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "common/branch_marks.h"

#ifdef SIGSTOP
#define VEK_FAULT_CAN_STOP 1
#else
#define VEK_FAULT_CAN_STOP 0 // Windows: no signal freezes a process
#endif

namespace vek::fault {

enum class Kind : int {
    // The record library (src/platform/).
    Open,       // opening the control file
    Lock,       // one non-waiting lock attempt
    Unlock,     // the single unlock attempt
    Read,       // one read request
    Write,      // one write request
    Close,      // closing a descriptor (the descriptor is released all the same)
    Pause,      // the pause between lock attempts (see SkipPauses)
    StreamOpen, // the server's open of the file as a stream (CheckStreamOpens)
    // The watch (src/watch/), Linux / Windows.
    WatchOpen,       // the open of VekCtrlWatchOpen: open / CreateFileA
    WatchFileInfo,   // what file it is: fstat / GetFileInformationByHandle (the looks' too)
    WatchWakeEvent,  // Linux: the process's hub's stop signal (eventfd), then its thread
                     // (pthread_create), failing: the watch goes on without notifications;
                     // Windows: the wake-up for Cancel (CreateEventA)
    WatchNotify,     // the notification's set-up: the hub's inotify_init1, then its
                     // epoll_create1 / FindFirstChangeNotificationA; failing, the watch
                     // goes on without notifications
    WatchRearm,      // inotify_add_watch / FindNextChangeNotification
    WatchPath,       // the look's way to the file: stat / the look's CreateFileA
    WatchRead,       // the look's read of the field: pread / ReadFile
    WatchLockQuery,  // the lock query of a changed record: fcntl(F_OFD_GETLK) (Linux)
    WatchSleep,      // the sleep: the futex wait (or poll of a pidfd) / WaitForMultipleObjects
    WatchWineProbe,  // GetModuleHandleA, then GetProcAddress of the probe for Wine (Windows);
                     // failing, the watch takes the way of Windows itself
    WatchWineMoment, // the moment a waiter under Wine gives the writer (counted only; Windows)
    WatchProcess,    // the hold on a followed process: pidfd_open / OpenProcess; failing, the
                     // watch probes the process's id instead
    Look,            // a look at the file (counted only: how often a waiter woke up)
    // The observer's read (VekCtrlWatchRead, src/watch/record_read*.cpp), Linux / Windows.
    ReadOpen,       // open / CreateFileA
    ReadFileInfo,   // what file it is: fstat / GetFileType (and GetFileAttributesA of a refusal)
    ReadLockQuery,  // fcntl(F_OFD_GETLK) (Linux)
    ReadRecord,     // one read of the record's bytes: pread / ReadFile
    ReadNotify,     // the wake-up at a close: inotify_init1, inotify_add_watch (Linux);
                    // failing, the read backs off instead
    ReadSleep,      // the wait for a transfer to end: poll (Linux)
    ReadWineProbe,  // GetModuleHandleA, then GetProcAddress of the probe for Wine (Windows)
    ReadWineMoment, // the moment a read under Wine gives a writer (counted only; Windows)
    ReadAttempt,    // one attempt: two reads compared (counted only)
    Count
};
constexpr int kKindCount = static_cast<int>(Kind::Count);

enum class Mode : int {
    Off,
    FailOnce,       // the Nth call fails, later ones go through
    FailFromThenOn, // the Nth call and every later one fail
#if VEK_FAULT_CAN_STOP
    StopOnce, // the Nth call raises SIGSTOP, then goes through
#endif
};

// What one kind is to do.  `calls` counts the kind's calls since the plan was
// made, so that its Nth call is the Nth from then on.
struct Plan {
    std::atomic<int> mode{static_cast<int>(Mode::Off)};
    std::atomic<unsigned> nth{0};
    std::atomic<unsigned> calls{0};
    std::atomic<int> error{0}; // 0: the fault point's own default
};

struct State {
    Plan plans[kKindCount];
    std::atomic<unsigned> calls[kKindCount] = {};
    std::atomic<unsigned> injected{0};
    std::atomic<bool> skipPauses{false};
    std::atomic<unsigned> closeDelayUs{0};
    std::atomic<unsigned> pauseMs{0};
    std::atomic<int> lookMs{0};
};
inline State state;

inline Plan& PlanOf(Kind kind) { return state.plans[static_cast<int>(kind)]; }

// Calls of `kind` counted since the last Arm, Disarm or ResetCounts.
inline unsigned Calls(Kind kind) { return state.calls[static_cast<int>(kind)].load(); }
// Faults injected (failures and stops) since the last Arm, Disarm or ResetCounts.
inline unsigned Injected() { return state.injected.load(); }

inline void ResetCounts() {
    for (auto& c : state.calls) c.store(0);
    state.injected.store(0);
}

// The plan of `kind` from now on: its Nth call from now fails (or stops),
// with `error` (errno, or the Win32 last error where the call reports one;
// 0: EIO, ERROR_IO_DEVICE).  The other kinds' plans and the counts are left
// as they are.
inline void Add(Kind kind, unsigned nth, Mode mode, int error = 0) {
    Plan& plan = PlanOf(kind);
    plan.mode.store(static_cast<int>(Mode::Off));
    plan.calls.store(0);
    plan.nth.store(nth);
    plan.error.store(error);
    plan.mode.store(static_cast<int>(mode));
}

// The calls of `kind` go through from now on.
inline void Clear(Kind kind) { PlanOf(kind).mode.store(static_cast<int>(Mode::Off)); }

// No kind planned, every count reset.  The settings are left as they are.
inline void Disarm() {
    for (int k = 0; k < kKindCount; ++k) Clear(static_cast<Kind>(k));
    ResetCounts();
}

// `kind` alone planned, every count reset.
inline void Arm(Kind kind, unsigned nth, Mode mode, int error = 0) {
    Disarm();
    Add(kind, nth, mode, error);
}

// Lets the pauses between lock attempts return at once (they are still
// counted), so that ten refused attempts cost no nine seconds.
inline void SkipPauses(bool skip) { state.skipPauses.store(skip); }

// Every close from now on returns `microseconds` after the real close (0: at
// once).
inline void SlowCloses(unsigned microseconds) { state.closeDelayUs.store(microseconds); }

// The pauses between lock attempts last `milliseconds` from now on (0: as
// long as the library asks).
inline void ShortenPauses(unsigned milliseconds) { state.pauseMs.store(milliseconds); }
inline unsigned PauseLength(unsigned asked) {
    const unsigned shortened = state.pauseMs.load();
    return shortened != 0 ? shortened : asked;
}

// The period of the watch's look that stands in for lost notifications (0:
// the library's own, a second).  A test that sets it far above its own time
// limit proves that no wake-up was lost rather than made up for by the look.
inline void LookEvery(int milliseconds) { state.lookMs.store(milliseconds); }
inline int LookPeriod(int asked) {
    const int set = state.lookMs.load();
    return set != 0 ? set : asked;
}

// The plan and every setting as at the process's start.
inline void Reset() {
    Disarm();
    SkipPauses(false);
    SlowCloses(0);
    ShortenPauses(0);
    LookEvery(0);
}

// A busy pause: it keeps the thread running, as a caller that has not yet
// got to its next statement is.
inline void Linger(unsigned microseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {}
}

// How a fault point leaves its failure's reason: in errno, or (Windows) as
// the thread's last error.
using Report = void (*)(int error);
inline void SetErrno(int error) { errno = error; }

// Counts the call and tells whether the operation is to return at once,
// without its system call: true for an injected failure (its error, the
// plan's or else `fallback`, is then left by `report`) and for a pause
// skipped while SkipPauses is on (nothing reported; not counted as
// injected).  False: the call goes through.
inline bool ReturnsEarly(Kind kind, int fallback, Report report) {
    state.calls[static_cast<int>(kind)].fetch_add(1);
    // A real pause in this variant: the fault runs skip them, and the load
    // tests' workers pause only when they happen to meet another's lock, so
    // a run may or may not count one (the release variant's pauses are
    // tested by the lock waits).
    if (kind == Kind::Pause && VEK_UNTESTED_HERE(state.skipPauses.load())) return true;
    if (kind == Kind::Close) {
        if (const unsigned delay = state.closeDelayUs.load()) Linger(delay);
    }
    Plan& plan = PlanOf(kind);
    const int mode = plan.mode.load();
    if (mode == static_cast<int>(Mode::Off)) return false;
    const unsigned call = plan.calls.fetch_add(1) + 1;
    const unsigned nth = plan.nth.load();
    // A value outside Mode: none.  StopOnce: only the kill storm's workers,
    // which end by SIGKILL and write no counts.
    switch (static_cast<Mode>(mode)) { // VEK_UNTESTED_HERE, VEK_NEVER: above
    case Mode::FailOnce:
        if (call != nth) return false;
        break;
    case Mode::FailFromThenOn:
        if (call < nth) return false;
        break;
#if VEK_FAULT_CAN_STOP
    case Mode::StopOnce:
        if (VEK_UNTESTED_HERE(call == nth)) {
            state.injected.fetch_add(1);
            (void)std::raise(SIGSTOP);
        }
        return false;
#endif
    case Mode::Off:
        return false;
    }
    state.injected.fetch_add(1);
    const int planned = plan.error.load();
    report(planned != 0 ? planned : fallback);
    return true;
}

} // namespace vek::fault

// The branches of a fault point are those of ReturnsEarly (above), where the
// marks for the ones that no run takes are.
#define VEK_FAULT_POINT(kind, failValue)                                                       \
    do {                                                                                       \
        if (::vek::fault::ReturnsEarly(::vek::fault::Kind::kind, EIO, ::vek::fault::SetErrno)) \
            return failValue;                                                                  \
    } while (0)

// Needs the Windows headers where it is used.
#define VEK_FAULT_POINT_WIN32(kind, failValue)                                                    \
    do {                                                                                          \
        if (::vek::fault::ReturnsEarly(::vek::fault::Kind::kind, ERROR_IO_DEVICE, [](int error) { \
                ::SetLastError(static_cast<DWORD>(error));                                        \
            }))                                                                                   \
            return failValue;                                                                     \
    } while (0)

#define VEK_FAULT_COUNT(kind) \
    (void)::vek::fault::state.calls[static_cast<int>(::vek::fault::Kind::kind)].fetch_add(1)

// In the pause between lock attempts: the length a test may have shortened.
#define VEK_FAULT_PAUSE_LENGTH(milliseconds) \
    ((milliseconds) = ::vek::fault::PauseLength(milliseconds))
// The watch's look period: the one a test may have set.
#define VEK_FAULT_LOOK_PERIOD(milliseconds) \
    ((milliseconds) = ::vek::fault::LookPeriod(milliseconds))

#else

#define VEK_FAULT_POINT(kind, failValue) \
    do {                                 \
    } while (0)
#define VEK_FAULT_POINT_WIN32(kind, failValue) \
    do {                                       \
    } while (0)
#define VEK_FAULT_COUNT(kind) \
    do {                      \
    } while (0)
#define VEK_FAULT_PAUSE_LENGTH(milliseconds) \
    do {                                     \
    } while (0)
#define VEK_FAULT_LOOK_PERIOD(milliseconds) \
    do {                                    \
    } while (0)

#endif
