// What the tests of the observer's read share: a record a read must
// overwrite, and the record's lock held as a transfer holds it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "vek_ctrl.h"

namespace vektest {

// Every byte 0xAA: what a read must overwrite, or leave, as it says.
inline CtrlRecord Filled() {
    CtrlRecord record;
    std::memset(&record, 0xAA, sizeof record);
    return record;
}

inline std::vector<unsigned char> BytesOf(const CtrlRecord& record) { return RecordBytes(record); }

// The record's lock held through a descriptor of this process of its own,
// as a transfer holds it: a read sees another open file's lock.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(vek::platform::OpenFile(path.c_str())) {
        held_ = fd_ >= 0 && vek::platform::TryLockRange(fd_, 0, CTRL_RECORD_SIZE,
                                                        vek::platform::LockKind::Exclusive);
    }
    ~HeldLock() { Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return held_; }
    // Unlocks and closes, as a transfer ends.
    void Release() {
        if (fd_ < 0) return;
        vek::platform::UnlockRange(fd_, 0, CTRL_RECORD_SIZE);
        vek::platform::CloseFile(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool held_ = false;
};

} // namespace vektest
