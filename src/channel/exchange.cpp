#include "channel/exchange.h"

#include <cerrno>
#include <cstdio>

#include "common/branch_marks.h"
#include "platform/platform.h"

namespace vek {

std::atomic<std::int32_t> g_lastSequence{0};

namespace {

// A host that hands over a null pointer gets a failure, not a crash, and
// nothing is opened, so no lock can be left behind.
bool ArgumentsUsable(const char* path, const CtrlRecord* record, CtrlError recordCode) {
    if (path == nullptr) {
        RecordCtrlFailure(CTRL_ERR_OPEN, LibraryError(LibraryReason::NULL_ARGUMENT));
        return false;
    }
    if (record == nullptr) {
        RecordCtrlFailure(recordCode, LibraryError(LibraryReason::NULL_ARGUMENT));
        return false;
    }
    return true;
}

// Stamps and writes `record` through the locked descriptor, then unlocks and
// closes it.  0 / -1 (code recorded by the write).
int StampAndWrite(int fd, CtrlRecord* record) {
    record->sequence = NextSequence();
    const int written = WriteCtrlRecord(fd, record);
    (void)UnlockAndCloseCtrlFile(fd);
    return written == kRecordSize ? 0 : -1;
}

} // namespace

std::int32_t NextSequence() {
    // fetch_add on an atomic signed integer wraps (two's complement), so
    // all bits set is followed by 0.
    const std::int32_t previous = g_lastSequence.fetch_add(1, std::memory_order_acq_rel);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) + 1u);
}

namespace {

// One locked read of the whole record.  With `adopt` the record's sequence is
// taken over before the unlock: a Set of another thread, which can only take
// the lock after it, then stamps one above the number read here.  Taken over
// after the unlock, the number could land after that Set and put the counter
// back below the Set's own stamp.
int ReadLocked(const char* path, CtrlRecord* record, LoadOutcome* outcome, CtrlAccess access,
               bool adopt) {
    LoadOutcome how = LoadOutcome::NotOpened;
    int result = -1;
    if (ArgumentsUsable(path, record, CTRL_ERR_READ)) {
        const int fd = OpenAndLockCtrlFile(path, access);
        if (fd >= 0) {
            const int count = ReadCtrlRecord(fd, record);
            if (count == kRecordSize) {
                how = LoadOutcome::Whole;
                result = 0;
                if (adopt) g_lastSequence.store(record->sequence, std::memory_order_release);
            } else {
                how = count < 0 ? LoadOutcome::ReadError : LoadOutcome::Short;
            }
            (void)UnlockAndCloseCtrlFile(fd);
        }
    }
    if (outcome != nullptr) *outcome = how; // VEK_UNTESTED_HERE: no caller asks now
    return result;
}

} // namespace

int LoadCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome, CtrlAccess access) {
    return ReadLocked(path, record, outcome, access, false);
}

int GetCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome) {
    return ReadLocked(path, record, outcome, CtrlAccess::Update, true);
}

int SetCtrlRecord(const char* path, CtrlRecord* record) {
    if (!ArgumentsUsable(path, record, CTRL_ERR_WRITE)) return -1;
    const int fd = OpenAndLockCtrlFile(path);
    if (fd < 0) return -1;
    CtrlRecord scratch;
    if (ReadCtrlRecord(fd, &scratch) != kRecordSize) {
        (void)UnlockAndCloseCtrlFile(fd);
        return -1;
    }
    record->keptValue = scratch.keptValue;
    return StampAndWrite(fd, record);
}

// Put and Edit are no exports: their callers (vekctl, the tests, the
// benchmarks) never pass a null path or record.  The exports' checks (Get,
// Set) are tested.
int PutCtrlRecord(const char* path, CtrlRecord* record) {
    if (VEK_NEVER(!ArgumentsUsable(path, record, CTRL_ERR_WRITE))) return -1;
    const int fd = OpenAndLockCtrlFile(path);
    if (fd < 0) return -1;
    return StampAndWrite(fd, record);
}

int EditCtrlRecord(const char* path, CtrlRecord* record, CtrlRecordEdit edit, void* context) {
    if (VEK_NEVER(!ArgumentsUsable(path, record, CTRL_ERR_WRITE))) return -1;
    const int fd = OpenAndLockCtrlFile(path);
    if (fd < 0) return -1;
    if (ReadCtrlRecord(fd, record) != kRecordSize) {
        (void)UnlockAndCloseCtrlFile(fd);
        return -1;
    }
    const std::int32_t found = record->sequence;
    // Every caller passes an edit; without one, what was read is written back.
    if (VEK_ALWAYS(edit != nullptr) && !edit(record, context)) {
        (void)UnlockAndCloseCtrlFile(fd);
        return 1;
    }
    // What a Get just before would have left: the file's number, so the write
    // is numbered one above whatever the peers wrote last.
    g_lastSequence.store(found, std::memory_order_release);
    return StampAndWrite(fd, record);
}

int InitServer(const char* path) {
    if (path == nullptr) {
        RecordCtrlFailure(CTRL_ERR_OPEN, LibraryError(LibraryReason::NULL_ARGUMENT));
        return -1;
    }
    // The stream open in update mode: the file must exist and be readable and
    // writable by this process; nothing is created, locked, read or written.
    if (!platform::CheckStreamOpens(path)) {
        RecordCtrlFailure(CTRL_ERR_OPEN, platform::LastSystemReason());
        return -1;
    }
    return 0;
}

} // namespace vek
