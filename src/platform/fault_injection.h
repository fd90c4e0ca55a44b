// Test-only fault points in the platform layer.
//
// Each system operation of the platform layer starts with
// VEK_FAULT_POINT(kind, failValue).  In an ordinary build the macro expands to
// nothing and no trace of this file is left in the library.  A test build
// compiled with VEK_CTRL_FAULT_INJECTION can make the Nth call of one kind
// fail -- once, or from then on -- the way SQLite's I/O-error tests do, or
// (POSIX) stop the process with SIGSTOP at that call (used to freeze a
// process while it holds the record lock).  posix.cpp and win32.cpp have the
// same points.
//
//   vek::fault::Arm(vek::fault::Kind::Write, 3, vek::fault::Mode::FailOnce);
//   ... the third write request from now returns -1 (errno EIO) ...
//   vek::fault::Disarm();
//
// The state is a handful of atomics: one fault plan per process, usable from
// any thread, no allocation.
//
// SlowCloses(us) makes every close return only `us` microseconds after the
// descriptor was really closed (and so after the unlock before it): the
// moment between a transfer's end and what its caller does next, widened so
// that a test can show what another thread may do there.  ShortenPauses(ms)
// makes the pauses between lock attempts that long, for tests in which
// threads meet at the lock all the time.
#pragma once

#ifdef VEK_CTRL_FAULT_INJECTION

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
    Open,       // opening the control file
    Lock,       // one non-waiting lock attempt
    Unlock,     // the single unlock attempt
    Read,       // one read request
    Write,      // one write request
    Close,      // closing a descriptor (the descriptor is released all the same)
    Pause,      // the pause between lock attempts (see SkipPauses)
    StreamOpen, // the server's open of the file as a stream (CheckStreamOpens)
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

struct State {
    std::atomic<int> armedKind{-1};
    std::atomic<int> mode{static_cast<int>(Mode::Off)};
    std::atomic<unsigned> nth{0};
    std::atomic<unsigned> calls[kKindCount] = {};
    std::atomic<unsigned> injected{0};
    std::atomic<bool> skipPauses{false};
    std::atomic<unsigned> closeDelayUs{0};
    std::atomic<unsigned> pauseMs{0};
};
inline State state;

// Calls of `kind` counted since the last Arm or Disarm.
inline unsigned Calls(Kind kind) { return state.calls[static_cast<int>(kind)].load(); }
// Faults injected (failures and stops) since the last Arm or Disarm.
inline unsigned Injected() { return state.injected.load(); }

inline void ResetCounts() {
    for (auto& c : state.calls) c.store(0);
    state.injected.store(0);
}

inline void Arm(Kind kind, unsigned nth, Mode mode) {
    state.mode.store(static_cast<int>(Mode::Off));
    ResetCounts();
    state.nth.store(nth);
    state.armedKind.store(static_cast<int>(kind));
    state.mode.store(static_cast<int>(mode));
}

inline void Disarm() {
    state.mode.store(static_cast<int>(Mode::Off));
    state.armedKind.store(-1);
    ResetCounts();
}

// Lets the pauses between lock attempts return at once (they are still
// counted), so that ten refused attempts cost no nine seconds.
inline void SkipPauses(bool skip) { state.skipPauses.store(skip); }

// Every close from now on returns `microseconds` after the real close (0: at
// once).  Left as it is by Arm and Disarm.
inline void SlowCloses(unsigned microseconds) { state.closeDelayUs.store(microseconds); }

// The pauses between lock attempts last `milliseconds` from now on (0: as
// long as the library asks).  Left as it is by Arm and Disarm.
inline void ShortenPauses(unsigned milliseconds) { state.pauseMs.store(milliseconds); }
inline unsigned PauseLength(unsigned asked) {
    const unsigned shortened = state.pauseMs.load();
    return shortened != 0 ? shortened : asked;
}

// A busy pause: it keeps the thread running, as a caller that has not yet
// got to its next statement is.
inline void Linger(unsigned microseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {}
}

// Counts the call and tells whether the operation is to return at once,
// without its system call: true for an injected failure (errno is then EIO
// and the operation returns its failure value) and for a pause skipped while
// SkipPauses is on (not counted as injected).  False: the call goes through.
inline bool ReturnsEarly(Kind kind) {
    const unsigned call = state.calls[static_cast<int>(kind)].fetch_add(1) + 1;
    // A real pause in this variant: the fault runs skip them, and the load
    // tests' workers pause only when they happen to meet another's lock, so
    // a run may or may not count one (the release variant's pauses are
    // tested by the lock waits).
    if (kind == Kind::Pause && VEK_UNTESTED_HERE(state.skipPauses.load())) return true;
    if (kind == Kind::Close) {
        if (const unsigned delay = state.closeDelayUs.load()) Linger(delay);
    }
    if (state.armedKind.load() != static_cast<int>(kind)) return false;
    const unsigned nth = state.nth.load();
    // Off with the armed kind set: only a call racing an Arm.  StopOnce: only
    // the kill storm's workers, which end by SIGKILL and write no counts.  A
    // value outside Mode: none.
    switch (static_cast<Mode>(state.mode.load())) { // VEK_UNTESTED_HERE, VEK_NEVER: above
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
    errno = EIO;
    return true;
}

} // namespace vek::fault

#define VEK_FAULT_POINT(kind, failValue)                                            \
    do {                                                                            \
        if (::vek::fault::ReturnsEarly(::vek::fault::Kind::kind)) return failValue; \
    } while (0)

// In the pause between lock attempts: the length a test may have shortened.
#define VEK_FAULT_PAUSE_LENGTH(milliseconds) \
    ((milliseconds) = ::vek::fault::PauseLength(milliseconds))

#else

#define VEK_FAULT_POINT(kind, failValue) \
    do {                                 \
    } while (0)
#define VEK_FAULT_PAUSE_LENGTH(milliseconds) \
    do {                                     \
    } while (0)

#endif
