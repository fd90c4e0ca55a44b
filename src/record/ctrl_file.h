// The control record file: layout constants and the locked whole-record
// access that every transfer goes through.  Its failures are recorded
// through record/ctrl_error.h.
#pragma once

#include <cstdint>

#include "record/ctrl_error.h"
#include "vek_ctrl.h"

namespace vek {

constexpr int kRecordSize = CTRL_RECORD_SIZE;
constexpr std::uint32_t kRecordOffset = 0; // the record is the first 1752 bytes
constexpr int kLockAttempts = 10;
constexpr unsigned kLockPauseMs = 1000;
constexpr const char kCtrlFileName[] = "vek_ctrl.tmp";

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

// Unlocks and closes.  Returns the close's result.  The calling thread's
// errno (Windows: last error) is left as it was, so that after a failed step
// it still holds that step's reason.
int UnlockAndCloseCtrlFile(int fd);

} // namespace vek
