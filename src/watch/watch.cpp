// The watch on a control file: the exported functions and the one wait loop,
// written once over the small system interface of watch_platform.h.
//
// The wait is a futex's "sleep while the value is still the one I saw": the
// notification is re-armed first, then the field is looked at, then the
// thread sleeps, so a write that lands between the look and the sleep ends
// the sleep at once.  The notification is only a wake-up; the file is always
// looked at again.  What it is armed for depends on what the last look saw
// (a record being written: the closes too), so a look that sees something
// new is followed by another look under the new arming before any sleep.
#include "vek_ctrl_watch.h"
#include "common/branch_marks.h"
#include "common/fault_plan.h"
#include "common/process_state.h"
#include "watch/watch_alloc.h"
#include "watch/watch_platform.h"

#include <algorithm>
#include <atomic>

namespace sys = vek::watch::platform;
using vek::watch::Create;
using vek::watch::Destroy;

struct VekCtrlWatch {
    sys::Watcher* watcher = nullptr;
    // Set by Cancel, taken by the Wait that honours it.  Lock-free, so that
    // Cancel may run in a signal handler.
    std::atomic<bool> cancelled{false};
    // The process of VekCtrlWatchTrackProcess; 0: none.
    std::uint32_t process = 0;
    bool processHeld = false;   // by a pidfd / handle; else its id is probed
    bool processEnded = false;  // seen ended: every WaitOrEnd from then on says so
    std::int64_t nextProbe = 0; // the id's next probe, on the monotonic clock
};
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

// With working notifications the field is still looked at once a second, for
// file systems that deliver none (network shares); without them, every 10 ms.
constexpr int kNotifiedLookMs = 1000;
constexpr int kFallbackLookMs = 10;
// A followed process that no pidfd or handle holds is looked for this often.
constexpr int kProcessProbeMs = 1000;

int LookPeriodMs(const sys::Watcher* watcher) {
    if (!sys::Notifying(watcher)) return kFallbackLookMs;
    int period = kNotifiedLookMs;
    VEK_FAULT_LOOK_PERIOD(period); // a test's own (common/fault_plan.h)
    return period;
}

int Fail(sys::Failure failure) {
    sys::SetLastError(sys::FailureCode(failure));
    return -1;
}

bool TakeCancel(VekCtrlWatch* watch) {
    if (!watch->cancelled.exchange(false)) return false;
    sys::ClearWake(watch->watcher);
    return true;
}

enum class Look { Unchanged, Changed, ChangedButLocked, Failed };

// The file's integers are little-endian whatever the machine.
std::int32_t Decode(const sys::SequenceBytes& field) {
    const std::uint32_t value =
        static_cast<std::uint32_t>(field[0]) | static_cast<std::uint32_t>(field[1]) << 8 |
        static_cast<std::uint32_t>(field[2]) << 16 | static_cast<std::uint32_t>(field[3]) << 24;
    return static_cast<std::int32_t>(value);
}

// One look at the file: has the field moved on from `seen`, and is the record
// free?  A file too short to hold a whole record has no sequence yet.
Look LookAtFile(sys::Watcher* watcher, std::int32_t seen) {
    VEK_FAULT_COUNT(Look);
    switch (sys::CheckFile(watcher)) { // VEK_NEVER: a value outside the enum
    case sys::FileState::Same:
        break;
    case sys::FileState::Missing:
        return Look::Unchanged;
    case sys::FileState::Gone:
        Fail(sys::Failure::Gone);
        return Look::Failed;
    case sys::FileState::Failed:
        return Look::Failed;
    }
    sys::SequenceBytes field{};
    const sys::ReadResult read = sys::ReadSequence(watcher, field);
    if (read != sys::ReadResult::Ok) {
        return read == sys::ReadResult::Short    ? Look::Unchanged
               : read == sys::ReadResult::Locked ? Look::ChangedButLocked
                                                 : Look::Failed;
    }
    if (Decode(field) == seen) return Look::Unchanged;
    const sys::LockState lock = sys::RecordLock(watcher);
    return lock == sys::LockState::Free   ? Look::Changed
           : lock == sys::LockState::Held ? Look::ChangedButLocked
                                          : Look::Failed;
}

// Has the followed process ended?  A process held by a pidfd or handle has
// when a sleep saw it end; one followed by its id is probed once a period.
bool ProcessEnded(VekCtrlWatch* watch, std::int64_t now) {
    if (!watch->processEnded && !watch->processHeld && now >= watch->nextProbe) {
        watch->nextProbe = now + kProcessProbeMs;
        watch->processEnded = !vek::process::Runs(watch->process);
    }
    return watch->processEnded;
}

// The one wait of VekCtrlWatchWait and VekCtrlWatchWaitOrEnd (`orEnd`).
//
// Every deadline is a moment of the monotonic clock: the wait's end, the
// next look that stands in for lost notifications, the next look at a record
// found locked, the next probe of a process followed by its id.  A sleep cut
// short -- a wake-up for nothing, a signal -- comes back to the same
// moments, so that neither a stream of them nor a busy interval timer
// stretches the wait or puts off the periodic look.
int WaitOn(VekCtrlWatch* watch, std::int32_t seenSequence, int timeoutMs, bool orEnd) {
    if (watch == nullptr) return Fail(sys::Failure::InvalidArgument);
    sys::Watcher* const watcher = watch->watcher;
    if (!sys::OpenedByThisProcess(watcher)) return Fail(sys::Failure::OtherProcess);
    const bool following = orEnd && watch->process != 0;
    const bool limited = timeoutMs >= 0;
    const std::int64_t start = sys::NowMilliseconds();
    const std::int64_t deadline = limited ? start + timeoutMs : 0;
    std::int64_t nextRound = start + LookPeriodMs(watcher); // the periodic look
    bool locked = false; // the last look found the field changed, the record locked
    int lockedLooks = 0; // looks in a row that found it so
    for (;;) {
        if (TakeCancel(watch)) return Fail(sys::Failure::Cancelled);
        // Armed before the look: nothing written after this point is missed.
        if (!sys::Rearm(watcher, locked)) return -1;
        switch (LookAtFile(watcher, seenSequence)) { // VEK_NEVER: a value outside the enum
        case Look::Changed:
            return 1;
        case Look::Failed:
            return -1;
        case Look::Unchanged:
            locked = false;
            lockedLooks = 0;
            break;
        case Look::ChangedButLocked:
            ++lockedLooks;
            if (!locked && sys::ClosesWake(watcher)) {
                // Armed for what the previous look saw, this sleep would miss
                // the close of a reader's descriptor, which ends the transfer
                // holding the lock.  Armed for every close now, and looked at
                // once more: a holder that closed before the arming is seen
                // by that look, one that closes after it ends the sleep.
                locked = true;
                continue;
            }
            locked = true;
            break;
        }
        std::int64_t now = sys::NowMilliseconds();
        // After the look: a change that came with the end is reported first.
        if (following && ProcessEnded(watch, now)) return VEK_CTRL_WATCH_ENDED;
        std::int64_t wakeAt = nextRound;
        if (locked) wakeAt = std::min(wakeAt, now + sys::LockedLookPeriodMs(watcher, lockedLooks));
        if (following && !watch->processHeld) wakeAt = std::min(wakeAt, watch->nextProbe);
        if (limited) {
            if (deadline - now <= 0) return 0;
            wakeAt = std::min(wakeAt, deadline);
        }
        const int sleepMs = static_cast<int>(std::max<std::int64_t>(wakeAt - now, 0));
        const sys::Woken woken = sys::Sleep(watcher, sleepMs, following && watch->processHeld);
        switch (woken) { // VEK_NEVER: a value outside the enum
        case sys::Woken::Notified:
        case sys::Woken::TimedOut:
            break;
        case sys::Woken::Wake:
            // The wake-up is consumed first and the flag read after it:
            // Cancel sets the flag before it wakes, so a wake-up seen here
            // always finds its flag.
            sys::ClearWake(watcher);
            break;
        case sys::Woken::Ended:
            watch->processEnded = true;
            break;
        case sys::Woken::Failed:
            return -1;
        }
        now = sys::NowMilliseconds();
        if (now >= nextRound) {
            // The look that stands in for lost notifications follows the path
            // to the file again, and the next one is a period from now.
            sys::CheckPathAtNextLook(watcher);
            nextRound = now + LookPeriodMs(watcher);
        }
    }
}

} // namespace

extern "C" {

VEK_CTRL_WATCH_API VekCtrlWatch* VEK_CTRL_WATCH_CALL VekCtrlWatchOpenEx(const char* handle,
                                                                        unsigned flags) {
    if (handle == nullptr || (flags & ~VEK_CTRL_WATCH_MAY_BE_MISSING) != 0) {
        Fail(sys::Failure::InvalidArgument);
        return nullptr;
    }
    auto* watch = Create<VekCtrlWatch>();
    if (VEK_UNTESTED_HERE(watch == nullptr)) { // out of memory: see Create
        Fail(sys::Failure::NoMemory);
        return nullptr;
    }
    watch->watcher = sys::Open(handle, (flags & VEK_CTRL_WATCH_MAY_BE_MISSING) != 0);
    if (watch->watcher == nullptr) {
        const int error = sys::LastError();
        Destroy(watch);
        sys::SetLastError(error);
        return nullptr;
    }
    return watch;
}

VEK_CTRL_WATCH_API VekCtrlWatch* VEK_CTRL_WATCH_CALL VekCtrlWatchOpen(const char* handle) {
    return VekCtrlWatchOpenEx(handle, 0);
}

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchNotifies(const VekCtrlWatch* watch) {
    if (watch == nullptr) return Fail(sys::Failure::InvalidArgument);
    return sys::Notifying(watch->watcher) ? 1 : 0;
}

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchWait(VekCtrlWatch* watch,
                                                            std::int32_t seenSequence,
                                                            int timeoutMs) {
    return WaitOn(watch, seenSequence, timeoutMs, false);
}

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchWaitOrEnd(VekCtrlWatch* watch,
                                                                 std::int32_t seenSequence,
                                                                 int timeoutMs) {
    return WaitOn(watch, seenSequence, timeoutMs, true);
}

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchProcessRuns(std::uint32_t pid) {
    return pid != 0 && vek::process::Runs(pid) ? 1 : 0;
}

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchTrackProcess(VekCtrlWatch* watch,
                                                                    std::uint32_t pid) {
    if (watch == nullptr) return Fail(sys::Failure::InvalidArgument);
    sys::Watcher* const watcher = watch->watcher;
    if (!sys::OpenedByThisProcess(watcher)) return Fail(sys::Failure::OtherProcess);
    sys::StopFollowing(watcher);
    watch->process = 0;
    watch->processHeld = false;
    watch->processEnded = false;
    if (pid == 0) return 0;
    const sys::Following following = sys::FollowProcess(watcher, pid);
    // Asked after the handle is had: a zombie's pidfd, an ended process's
    // handle, are had all the same, and signalled already.
    if (following == sys::Following::NotRunning || !vek::process::Runs(pid)) {
        sys::StopFollowing(watcher);
        return Fail(sys::Failure::NotRunning);
    }
    watch->process = pid;
    watch->processHeld = following == sys::Following::ByHandle;
    watch->nextProbe = sys::NowMilliseconds() + kProcessProbeMs;
    return 0;
}

VEK_CTRL_WATCH_API void VEK_CTRL_WATCH_CALL VekCtrlWatchCancel(VekCtrlWatch* watch) {
    if (watch == nullptr) return;
    watch->cancelled.store(true);
    sys::Wake(watch->watcher);
}

VEK_CTRL_WATCH_API void VEK_CTRL_WATCH_CALL VekCtrlWatchClose(VekCtrlWatch* watch) {
    if (watch == nullptr) return;
    const int error = sys::LastError();
    sys::Close(watch->watcher);
    Destroy(watch);
    sys::SetLastError(error);
}

} // extern "C"
