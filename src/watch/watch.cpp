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
};
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

// With working notifications the field is still looked at once a second, for
// file systems that deliver none (network shares); without them, every 10 ms.
constexpr int kNotifiedLookMs = 1000;
constexpr int kFallbackLookMs = 10;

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

} // namespace

extern "C" {

VEK_CTRL_WATCH_API VekCtrlWatch* VEK_CTRL_WATCH_CALL VekCtrlWatchOpen(const char* handle) {
    if (handle == nullptr) {
        Fail(sys::Failure::InvalidArgument);
        return nullptr;
    }
    auto* watch = Create<VekCtrlWatch>();
    if (VEK_UNTESTED_HERE(watch == nullptr)) { // out of memory: see Create
        Fail(sys::Failure::NoMemory);
        return nullptr;
    }
    watch->watcher = sys::Open(handle);
    if (watch->watcher == nullptr) {
        const int error = sys::LastError();
        Destroy(watch);
        sys::SetLastError(error);
        return nullptr;
    }
    return watch;
}

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchWait(VekCtrlWatch* watch,
                                                            std::int32_t seenSequence,
                                                            int timeoutMs) {
    if (watch == nullptr) return Fail(sys::Failure::InvalidArgument);
    sys::Watcher* const watcher = watch->watcher;
    const bool limited = timeoutMs >= 0;
    const std::int64_t deadline = limited ? sys::NowMilliseconds() + timeoutMs : 0;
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
        int sleepMs =
            locked ? std::min(sys::LockedLookPeriodMs(watcher, lockedLooks), LookPeriodMs(watcher))
                   : LookPeriodMs(watcher);
        if (limited) {
            const std::int64_t left = deadline - sys::NowMilliseconds();
            if (left <= 0) return 0;
            sleepMs = static_cast<int>(std::min<std::int64_t>(left, sleepMs));
        }
        switch (sys::Sleep(watcher, sleepMs)) { // VEK_NEVER: a value outside the enum
        case sys::Woken::Notified:
        case sys::Woken::TimedOut:
            break;
        case sys::Woken::Wake:
            // The wake-up is consumed first and the flag read after it:
            // Cancel sets the flag before it wakes, so a wake-up seen here
            // always finds its flag.
            sys::ClearWake(watcher);
            break;
        case sys::Woken::Failed:
            return -1;
        }
    }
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
