#include "record/ctrl_file.h"

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

// The record is written as it lies in memory and the file format is
// little-endian: a big-endian build would write records no peer can read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "vek_ctrl stores records as they lie in memory: little-endian targets only");

namespace vek {

namespace {
std::atomic<LockRetryHook> g_lockRetryHook{nullptr};

// With no hook set, waiting goes on. The pointer is loaded once, so a hook removed by another
// thread cannot become null between the test and the call.
bool KeepWaiting(int refusedAttempts) {
    const LockRetryHook hook = g_lockRetryHook.load(std::memory_order_relaxed);
    return hook == nullptr || hook(refusedAttempts);
}
} // namespace

// A lock loop already running sees the change at its next KeepWaiting call.
void SetLockRetryHook(LockRetryHook hook) {
    g_lockRetryHook.store(hook, std::memory_order_relaxed);
}

int OpenAndLockCtrlFile(const char* path, CtrlAccess access) {
    const int fd =
        access == CtrlAccess::Update ? platform::OpenFile(path) : platform::OpenFileReadOnly(path);
    if (fd < 0) {
        RecordCtrlFailure(CTRL_ERR_OPEN, platform::LastSystemReason());
        return -1;
    }
    // On failure LockCtrlRecord has already recorded the reason, and the close below preserves the
    // thread's error.
    if (LockCtrlRecord(fd, access) == 0) return fd;
    // The unlock inside finds no lock of ours and leaves the holder's alone.
    (void)UnlockAndCloseCtrlFile(fd);
    return -1;
}

int LockCtrlRecord(int fd, CtrlAccess access) {
    if (fd < 0) {
        RecordCtrlFailure(CTRL_ERR_BAD_FILE, {EBADF, 0});
        return -1;
    }
    const platform::LockKind kind =
        access == CtrlAccess::Update ? platform::LockKind::Exclusive : platform::LockKind::Shared;
    for (int attempt = 1;; ++attempt) {
        if (platform::TryLockRange(fd, kRecordOffset, kRecordSize, kind)) return 0;
        SystemError refusal = platform::LastSystemReason();
        // Another holder (POSIX: EAGAIN or EACCES; the Windows run-time:
        // EACCES) is what the table's value says; any other error is the
        // system's own.
        if (refusal.errnoValue == EAGAIN || refusal.errnoValue == EACCES) refusal.hostError = 0;
        // The tenth refusal returns without hook or pause, so a full wait has nine pauses, about 9
        // seconds.
        if (attempt == kLockAttempts) {
            RecordCtrlFailure(CTRL_ERR_LOCK, refusal);
            return -1;
        }
        if (!KeepWaiting(attempt)) break;
        platform::SleepMilliseconds(kLockPauseMs);
        // Asked again so that a cancel during the pause prevents another lock attempt.
        if (!KeepWaiting(attempt)) break;
    }
    // EINTR stays in the failure word, but with host error 0 a Windows thread gets the LOCK row's
    // 33.
    RecordCtrlFailure(CTRL_ERR_LOCK, {EINTR, 0});
    return -1;
}

int ReadCtrlRecord(int fd, CtrlRecord* record) {
    const int count = platform::ReadAt(fd, record, kRecordSize, kRecordOffset);
    // A short count, 0 from an empty file included, is no system error, so the table's reason
    // applies.
    if (count != kRecordSize)
        RecordCtrlFailure(CTRL_ERR_READ, count < 0 ? platform::LastSystemReason() : SystemError{});
    return count;
}

int WriteCtrlRecord(int fd, const CtrlRecord* record) {
    const int count = platform::WriteAt(fd, record, kRecordSize, kRecordOffset);
    if (count != kRecordSize)
        RecordCtrlFailure(CTRL_ERR_WRITE, count < 0 ? platform::LastSystemReason() : SystemError{});
    return count;
}

int UnlockAndCloseCtrlFile(int fd) {
    // Saved first because unlocking and closing may overwrite it; a failed close shows only in the
    // result.
    const std::uint32_t reason = platform::ThreadError();
    platform::UnlockRange(fd, kRecordOffset, kRecordSize);
    const int result = platform::CloseFile(fd);
    platform::SetThreadError(reason);
    return result;
}

} // namespace vek
