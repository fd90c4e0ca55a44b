#include "record/ctrl_file.h"

#include "platform/platform.h"

namespace vek {

std::atomic<std::int32_t> g_lastError{0};

int OpenCtrlFile(const char* path) {
    const int fd = platform::OpenFile(path);
    if (fd < 0) {
        RecordCtrlError(CTRL_ERR_OPEN);
        return -1;
    }
    if (LockCtrlRecord(fd) == 0) return fd;
    // The unlock inside finds no lock of ours and leaves the holder's alone.
    (void)CloseCtrlFile(fd);
    RecordCtrlError(CTRL_ERR_LOCK);
    return -1;
}

int LockCtrlRecord(int fd) {
    if (fd < 0) {
        RecordCtrlError(CTRL_ERR_BAD_FILE);
        return -1;
    }
    platform::SeekToStart(fd);
    for (int attempt = 1;; ++attempt) {
        if (platform::TryLockRange(fd, kRecordSize)) return 0;
        if (attempt == kLockAttempts) return -1;
        platform::SleepMilliseconds(kLockPauseMs);
    }
}

int ReadCtrlRecord(int fd, CtrlRecord* record) {
    platform::SeekToStart(fd);
    return platform::ReadOnce(fd, record, kRecordSize);
}

int WriteCtrlRecord(int fd, const CtrlRecord* record) {
    platform::SeekToStart(fd);
    return platform::WriteOnce(fd, record, kRecordSize);
}

int CloseCtrlFile(int fd) {
    platform::SeekToStart(fd);
    platform::UnlockRange(fd, kRecordSize);
    return platform::CloseFile(fd);
}

} // namespace vek
