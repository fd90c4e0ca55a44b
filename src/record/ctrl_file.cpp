#include "record/ctrl_file.h"

#include <cerrno>

#include "platform/platform.h"

// The record is written as it lies in memory and the file format is
// little-endian: a big-endian build would write records no peer can read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "vek_ctrl stores records as they lie in memory: little-endian targets only");

namespace vek {

std::atomic<std::int32_t> g_lastError{0};
std::atomic<int> g_lastSystemError{0};

namespace {
std::atomic<LockRetryHook> g_lockRetryHook{nullptr};

bool KeepWaiting(int refusedAttempts) {
    const LockRetryHook hook = g_lockRetryHook.load(std::memory_order_relaxed);
    return hook == nullptr || hook(refusedAttempts);
}
} // namespace

namespace {
struct ErrorRow {
    std::int32_t code;
    const char* name;
    const char* message;
};

constexpr ErrorRow kErrorRows[] = {{CTRL_ERR_NONE, "CTRL_ERR_NONE", "no failure"},
#define VEK_CTRL_ERROR_ROW(name, code, message) {(code), "CTRL_ERR_" #name, (message)},
                                   VEK_CTRL_ERROR_MAP(VEK_CTRL_ERROR_ROW)
#undef VEK_CTRL_ERROR_ROW
};

const ErrorRow* FindErrorRow(std::int32_t code) {
    for (const ErrorRow& row : kErrorRows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}
} // namespace

const char* CtrlErrorName(std::int32_t code) {
    const ErrorRow* row = FindErrorRow(code);
    return row != nullptr ? row->name : "unknown";
}

const char* CtrlErrorMessage(std::int32_t code) {
    const ErrorRow* row = FindErrorRow(code);
    return row != nullptr ? row->message : "unknown failure";
}

void SetLockRetryHook(LockRetryHook hook) {
    g_lockRetryHook.store(hook, std::memory_order_relaxed);
}

int OpenAndLockCtrlFile(const char* path, CtrlAccess access) {
    const int fd =
        access == CtrlAccess::Update ? platform::OpenFile(path) : platform::OpenFileReadOnly(path);
    if (fd < 0) {
        RecordCtrlFailure(CTRL_ERR_OPEN, errno);
        return -1;
    }
    if (LockCtrlRecord(fd, access) == 0) return fd;
    // The unlock inside finds no lock of ours and leaves the holder's alone.
    (void)UnlockAndCloseCtrlFile(fd);
    return -1;
}

int LockCtrlRecord(int fd, CtrlAccess access) {
    if (fd < 0) {
        RecordCtrlFailure(CTRL_ERR_BAD_FILE, EBADF);
        return -1;
    }
    const platform::LockKind kind =
        access == CtrlAccess::Update ? platform::LockKind::Exclusive : platform::LockKind::Shared;
    for (int attempt = 1;; ++attempt) {
        if (platform::TryLockRange(fd, kRecordOffset, kRecordSize, kind)) return 0;
        const int refusal = errno;
        if (attempt == kLockAttempts) {
            RecordCtrlFailure(CTRL_ERR_LOCK, refusal);
            return -1;
        }
        if (!KeepWaiting(attempt)) break;
        platform::SleepMilliseconds(kLockPauseMs);
        if (!KeepWaiting(attempt)) break;
    }
    RecordCtrlFailure(CTRL_ERR_LOCK, EINTR);
    return -1;
}

int ReadCtrlRecord(int fd, CtrlRecord* record) {
    const int count = platform::ReadAt(fd, record, kRecordSize, kRecordOffset);
    if (count != kRecordSize) RecordCtrlFailure(CTRL_ERR_READ, count < 0 ? errno : 0);
    return count;
}

int WriteCtrlRecord(int fd, const CtrlRecord* record) {
    const int count = platform::WriteAt(fd, record, kRecordSize, kRecordOffset);
    if (count != kRecordSize) RecordCtrlFailure(CTRL_ERR_WRITE, count < 0 ? errno : 0);
    return count;
}

int UnlockAndCloseCtrlFile(int fd) {
    platform::UnlockRange(fd, kRecordOffset, kRecordSize);
    return platform::CloseFile(fd);
}

} // namespace vek
