#include "record/ctrl_file.h"

#include <cerrno>

#include "common/branch_marks.h"
#include "platform/platform.h"

// The record is written as it lies in memory and the file format is
// little-endian: a big-endian build would write records no peer can read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "vek_ctrl stores records as they lie in memory: little-endian targets only");

namespace vek {

std::atomic<std::int32_t> g_lastError{0};
std::atomic<std::uint64_t> g_lastFailure{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the failure word is read and written whole, without a lock");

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
    int errnoValue;
    std::uint32_t windowsError;
};

constexpr ErrorRow kErrorRows[] = {{CTRL_ERR_NONE, "CTRL_ERR_NONE", "no failure", 0, 0},
#define VEK_CTRL_ERROR_ROW(name, code, message, errnoValue, windowsName, windowsNumber) \
    {(code), "CTRL_ERR_" #name, (message), (errnoValue), (windowsNumber)},
                                   VEK_CTRL_ERROR_MAP(VEK_CTRL_ERROR_ROW)
#undef VEK_CTRL_ERROR_ROW
};

struct ReasonRow {
    int errnoValue;
    std::uint32_t windowsError;
};

constexpr ReasonRow kReasonRows[] = {
#define VEK_CTRL_REASON_ROW(name, errnoValue, windowsName, windowsNumber) \
    {(errnoValue), (windowsNumber)},
    VEK_CTRL_REASON_MAP(VEK_CTRL_REASON_ROW)
#undef VEK_CTRL_REASON_ROW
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

SystemError LibraryError(LibraryReason reason) {
    const ReasonRow& row = kReasonRows[static_cast<int>(reason)];
    return {row.errnoValue, platform::HostErrorOf(row.errnoValue, row.windowsError)};
}

std::uint32_t HostErrorFor(std::int32_t code, const SystemError& error) {
    if (error.hostError != 0) return error.hostError;
    // Every caller passes a code of the table.  Each row names both values
    // or neither, so windowsError never decides alone.
    const ErrorRow* row = FindErrorRow(code);
    if (VEK_ALWAYS(row != nullptr) && (row->errnoValue != 0 || row->windowsError != 0))
        return platform::HostErrorOf(row->errnoValue, row->windowsError);
    // A failure that the system should have explained but did not: never 0,
    // which would read as no failure at all.
    return platform::HostErrorOf(EIO, 31 /* ERROR_GEN_FAILURE */);
}

CtrlFailure LastCtrlFailure() {
    const std::uint64_t word = g_lastFailure.load(std::memory_order_relaxed);
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(word)),
            static_cast<int>(static_cast<std::uint32_t>(word >> 32))};
}

void RecordCtrlFailure(CtrlError code, const SystemError& error) {
    const std::uint64_t word =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(error.errnoValue)) << 32 |
        static_cast<std::uint32_t>(code);
    g_lastFailure.store(word, std::memory_order_relaxed);
    g_lastError.store(code, std::memory_order_relaxed);
    platform::SetThreadError(HostErrorFor(code, error));
}

void ReportUncodedFailure(const SystemError& error) {
    // Its callers pass the system's reason or a library reason, never a zero
    // host error; the table's fall-back keeps a failure from reading as none.
    platform::SetThreadError(VEK_ALWAYS(error.hostError != 0) ? error.hostError
                                                              : HostErrorFor(CTRL_ERR_NONE, error));
}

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
        if (attempt == kLockAttempts) {
            RecordCtrlFailure(CTRL_ERR_LOCK, refusal);
            return -1;
        }
        if (!KeepWaiting(attempt)) break;
        platform::SleepMilliseconds(kLockPauseMs);
        if (!KeepWaiting(attempt)) break;
    }
    RecordCtrlFailure(CTRL_ERR_LOCK, {EINTR, 0});
    return -1;
}

int ReadCtrlRecord(int fd, CtrlRecord* record) {
    const int count = platform::ReadAt(fd, record, kRecordSize, kRecordOffset);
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
    const std::uint32_t reason = platform::ThreadError();
    platform::UnlockRange(fd, kRecordOffset, kRecordSize);
    const int result = platform::CloseFile(fd);
    platform::SetThreadError(reason);
    return result;
}

} // namespace vek
