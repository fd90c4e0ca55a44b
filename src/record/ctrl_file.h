// The control record file: layout constants, failure codes and the locked
// whole-record access that every transfer goes through.
#pragma once

#include <atomic>
#include <cstdint>

#include "vek_ctrl.h"

namespace vek {

constexpr int kRecordSize = CTRL_RECORD_SIZE;
constexpr int kLockAttempts = 10;
constexpr unsigned kLockPauseMs = 1000;
constexpr const char kCtrlFileName[] = "vek_ctrl.tmp";

// Failure codes left in g_lastError.  No failure uses 3.
enum CtrlError : std::int32_t {
    CTRL_ERR_NONE = 0,
    CTRL_ERR_OPEN = 1,        // the file can be neither opened nor created
    CTRL_ERR_OWNER_ALIVE = 2, // the recorded owner still runs
    CTRL_ERR_READ = 4,        // a read delivered other than 1752 bytes
    CTRL_ERR_WRITE = 5,       // a write stored other than 1752 bytes
    CTRL_ERR_BAD_FILE = 6,    // a negative descriptor reached the lock step
    CTRL_ERR_LOCK = 7,        // the lock was not obtained in ten attempts
};

// Last failure in this process; 0 until something fails, never cleared by a
// success.  Atomic only so that two threads failing at once is not a data race.
extern std::atomic<std::int32_t> g_lastError;

inline void RecordCtrlError(CtrlError code) {
    g_lastError.store(code, std::memory_order_relaxed);
}
inline std::int32_t LastCtrlError() {
    return g_lastError.load(std::memory_order_relaxed);
}

// The fixed table of operation names kept in the module's data.  Nothing in
// the library reads it.
constexpr int kOperationNameCount = 29;
extern const char* const operationNames[kOperationNameCount];

// Opens (creating when missing) and locks the record.  Returns a descriptor
// that holds the lock and stands at offset 0, or -1 with the code recorded.
int OpenCtrlFile(const char* path);

// Locks bytes 0..1751 of an open descriptor: up to ten attempts, 1000 ms apart.
// 0 when held, -1 otherwise.
int LockCtrlRecord(int fd);

// One read / write request of the whole record at offset 0.  Returns the count
// (1752 when whole, fewer, or -1).
int ReadCtrlRecord(int fd, CtrlRecord* record);
int WriteCtrlRecord(int fd, const CtrlRecord* record);

// Unlocks and closes.  Returns the close's result.
int CloseCtrlFile(int fd);

} // namespace vek
