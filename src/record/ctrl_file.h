// The control record file: layout constants, failure codes and the locked
// whole-record access that every transfer goes through.
#pragma once

#include <atomic>
#include <cstdint>

#include "vek_ctrl.h"

namespace vek {

constexpr int kRecordSize = CTRL_RECORD_SIZE;
constexpr std::uint32_t kRecordOffset = 0; // the record is the first 1752 bytes
constexpr int kLockAttempts = 10;
constexpr unsigned kLockPauseMs = 1000;
constexpr const char kCtrlFileName[] = "vek_ctrl.tmp";

// The failure codes, in one table: XX(name, code, message).  The enum, the
// name and message lookups and vekctl's reports are all made from it.  No
// failure uses 3; hosts rely on the numbers, so they never change.
#define VEK_CTRL_ERROR_MAP(XX)                                \
    XX(OPEN, 1, "could not open or create the file")          \
    XX(OWNER_ALIVE, 2, "the recorded owner is still running") \
    XX(READ, 4, "could not read the whole record")            \
    XX(WRITE, 5, "could not write the whole record")          \
    XX(BAD_FILE, 6, "no open file reached the lock step")     \
    XX(LOCK, 7, "the record stayed locked through ten attempts")

enum CtrlError : std::int32_t {
    CTRL_ERR_NONE = 0,
#define VEK_CTRL_ERROR_ENUM(name, code, message) CTRL_ERR_##name = (code),
    VEK_CTRL_ERROR_MAP(VEK_CTRL_ERROR_ENUM)
#undef VEK_CTRL_ERROR_ENUM
};

// "CTRL_ERR_READ" and the like; "CTRL_ERR_NONE" for 0, "unknown" otherwise.
const char* CtrlErrorName(std::int32_t code);
// The table's message; "no failure" for 0, "unknown failure" otherwise.
const char* CtrlErrorMessage(std::int32_t code);

// Last failure in this process; 0 until something fails, never cleared by a
// success.  Atomic only so that two threads failing at once is not a data race.
extern std::atomic<std::int32_t> g_lastError;
// The system's reason for that failure (errno, which the Windows run-time
// sets as well), kept at the point of failure: 0 when the failure was no
// system error -- a short read or write means the file or the disk ran out.
extern std::atomic<int> g_lastSystemError;

// Records a failure: the code and the system error beside it.  Every code is
// recorded by the layer where its step fails, and only there.
inline void RecordCtrlFailure(CtrlError code, int systemError) {
    g_lastSystemError.store(systemError, std::memory_order_relaxed);
    g_lastError.store(code, std::memory_order_relaxed);
}
inline std::int32_t LastCtrlError() { return g_lastError.load(std::memory_order_relaxed); }
inline int LastCtrlSystemError() { return g_lastSystemError.load(std::memory_order_relaxed); }

// The module's fixed table of 29 operation names.  Nothing in the library
// reads it, but it is part of the module's data that hosts were built
// against: its order, spelling and the empty first entry are deliberate, and
// it must not be tidied, sorted or removed.
constexpr int kOperationNameCount = 29;
extern const char* const operationNames[kOperationNameCount];

// How a descriptor is opened and locked.
enum class CtrlAccess {
    Update,  // every transfer: read-write, created when missing, exclusive lock
    Inspect, // tools that only look: read-only, never created, shared lock
             // (it still excludes every writer)
};

// Opens the file (creating it when missing, for Update) and locks the record.
// Returns a descriptor that holds the lock, or -1 with the code recorded
// (CTRL_ERR_OPEN or CTRL_ERR_LOCK).
int OpenAndLockCtrlFile(const char* path, CtrlAccess access = CtrlAccess::Update);

// Locks bytes 0..1751 of an open descriptor: up to ten attempts, 1000 ms
// apart.  0 when held; -1 otherwise, with CTRL_ERR_BAD_FILE (no descriptor)
// or CTRL_ERR_LOCK recorded.
int LockCtrlRecord(int fd, CtrlAccess access = CtrlAccess::Update);

// Called by the lock loop after each refused attempt that will be retried
// (refusedAttempts 1..9), before the pause, and again after the pause just
// before the next attempt.  Returning false gives up at once: the lock fails
// with CTRL_ERR_LOCK and the system error EINTR, and nothing is transferred.
// For interactive tools (a message while waiting, Ctrl-C); the exports never
// set one.  Process-wide; nullptr (the default) removes it.
using LockRetryHook = bool (*)(int refusedAttempts);
void SetLockRetryHook(LockRetryHook hook);

// One read / write request of the whole record.  Returns the count (1752
// when whole, fewer, or -1); anything but 1752 records CTRL_ERR_READ /
// CTRL_ERR_WRITE with the system error (0 for a short transfer).
int ReadCtrlRecord(int fd, CtrlRecord* record);
int WriteCtrlRecord(int fd, const CtrlRecord* record);

// Unlocks and closes.  Returns the close's result.
int UnlockAndCloseCtrlFile(int fd);

} // namespace vek
