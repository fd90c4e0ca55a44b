#include "channel/exchange.h"

#include <cstdio>

#include "record/ctrl_file.h"

namespace vek {

std::atomic<std::int32_t> g_lastSequence{0};

std::int32_t NextSequence() {
    // fetch_add on an atomic signed integer wraps (two's complement), so
    // all bits set is followed by 0.
    const std::int32_t previous = g_lastSequence.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) + 1u);
}

int LoadCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome) {
    LoadOutcome how = LoadOutcome::NotOpened;
    int result = -1;
    const int fd = OpenCtrlFile(path);
    if (fd >= 0) {
        const int count = ReadCtrlRecord(fd, record);
        if (count == kRecordSize) {
            how = LoadOutcome::Whole;
            result = 0;
        } else {
            how = count < 0 ? LoadOutcome::ReadError : LoadOutcome::Short;
            RecordCtrlError(CTRL_ERR_READ);
        }
        (void)CloseCtrlFile(fd);
    }
    if (outcome != nullptr) *outcome = how;
    return result;
}

int GetCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome) {
    const int result = LoadCtrlRecord(path, record, outcome);
    if (result == 0) g_lastSequence.store(record->sequence, std::memory_order_relaxed);
    return result;
}

int SetCtrlRecord(const char* path, CtrlRecord* record) {
    const int fd = OpenCtrlFile(path);
    if (fd < 0) return -1;
    CtrlRecord scratch;
    if (ReadCtrlRecord(fd, &scratch) != kRecordSize) {
        (void)CloseCtrlFile(fd);
        RecordCtrlError(CTRL_ERR_READ);
        return -1;
    }
    record->sequence = NextSequence();
    record->keptValue = scratch.keptValue;
    const int written = WriteCtrlRecord(fd, record);
    (void)CloseCtrlFile(fd);
    if (written != kRecordSize) {
        RecordCtrlError(CTRL_ERR_WRITE);
        return -1;
    }
    return 0;
}

int PutCtrlRecord(const char* path, CtrlRecord* record) {
    const int fd = OpenCtrlFile(path);
    if (fd < 0) return -1;
    record->sequence = NextSequence();
    const int written = WriteCtrlRecord(fd, record);
    (void)CloseCtrlFile(fd);
    if (written != kRecordSize) {
        RecordCtrlError(CTRL_ERR_WRITE);
        return -1;
    }
    return 0;
}

int InitServer(const char* path) {
    // The stream open in update mode: the file must exist and be readable and
    // writable by this process; nothing is created, locked, read or written.
    std::FILE* stream = std::fopen(path, "r+");
    if (stream == nullptr) {
        RecordCtrlError(CTRL_ERR_OPEN);
        return -1;
    }
    (void)std::fclose(stream);
    return 0;
}

} // namespace vek
