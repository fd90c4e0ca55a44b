// The control record file: layout constants, failure codes and the locked
// whole-record access that every transfer goes through.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/platform.h" // SystemError
#include "vek_ctrl.h"

namespace vek {

constexpr int kRecordSize = CTRL_RECORD_SIZE;
constexpr std::uint32_t kRecordOffset = 0; // the record is the first 1752 bytes
constexpr int kLockAttempts = 10;
constexpr unsigned kLockPauseMs = 1000;
constexpr const char kCtrlFileName[] = "vek_ctrl.tmp";

// The failure codes, in one table:
//   XX(name, code, message, errno, Windows error name, Windows error number)
// The enum, the name and message lookups and vekctl's reports are all made
// from it.  No failure uses 3.  A host never sees the code (no export returns
// it); after a failed call it finds the reason instead in errno (POSIX) or
// GetLastError() (Windows): the system's own error when a system call failed,
// and the row's errno / Windows error when none did (0: a failure of that code
// always comes from a system call).  The numbers are kept as they are, for
// vekctl's reports and for whoever reads them in a log.
#define VEK_CTRL_ERROR_MAP(XX)                                                            \
    XX(OPEN, 1, "could not open or create the file", 0, NO_ERROR, 0)                      \
    XX(OWNER_ALIVE, 2, "the recorded owner is still running", EBUSY, ERROR_BUSY, 170)     \
    XX(READ, 4, "could not read the whole record", ENODATA, ERROR_HANDLE_EOF, 38)         \
    XX(WRITE, 5, "could not write the whole record", ENOSPC, ERROR_DISK_FULL, 112)        \
    XX(BAD_FILE, 6, "no open file reached the lock step", EBADF, ERROR_INVALID_HANDLE, 6) \
    XX(LOCK, 7, "the record stayed locked through ten attempts", EAGAIN, ERROR_LOCK_VIOLATION, 33)

// The reasons a host finds after failures that no system call reported and
// that the code alone does not tell: XX(name, errno, Windows error name,
// Windows error number).
//   NULL_ARGUMENT: a null handle or record (code 1, 4 or 5 is recorded beside it);
//   PATH_TOO_LONG: attach found the executable's path or its directory too
//                  long for the handle (no code is recorded).
#define VEK_CTRL_REASON_MAP(XX)                            \
    XX(NULL_ARGUMENT, EINVAL, ERROR_INVALID_PARAMETER, 87) \
    XX(PATH_TOO_LONG, ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, 206)

enum CtrlError : std::int32_t {
    CTRL_ERR_NONE = 0,
#define VEK_CTRL_ERROR_ENUM(name, code, ...) CTRL_ERR_##name = (code),
    VEK_CTRL_ERROR_MAP(VEK_CTRL_ERROR_ENUM)
#undef VEK_CTRL_ERROR_ENUM
};

// "CTRL_ERR_READ" and the like; "CTRL_ERR_NONE" for 0, "unknown" otherwise.
const char* CtrlErrorName(std::int32_t code);
// The table's message; "no failure" for 0, "unknown failure" otherwise.
const char* CtrlErrorMessage(std::int32_t code);

// A failure that the library itself names (VEK_CTRL_REASON_MAP).
enum class LibraryReason {
#define VEK_CTRL_REASON_ENUM(name, ...) name,
    VEK_CTRL_REASON_MAP(VEK_CTRL_REASON_ENUM)
#undef VEK_CTRL_REASON_ENUM
};
SystemError LibraryError(LibraryReason reason);

// What a host finds after a failure of `code` that carries `error`.
std::uint32_t HostErrorFor(std::int32_t code, const SystemError& error);

// Last failure in this process; 0 until something fails, never cleared by a
// success.  Atomic only so that two threads failing at once is not a data race.
extern std::atomic<std::int32_t> g_lastError;

// The same failure's code and errno, kept together in one word (the code in
// the low half) so that a reader never pairs one failure's code with another
// failure's errno.  0 until something fails.
extern std::atomic<std::uint64_t> g_lastFailure;

struct CtrlFailure {
    std::int32_t code;
    int systemError; // errno at the point of failure; 0 when it was no system error
};
CtrlFailure LastCtrlFailure();

// Records a failure: the code and the system error beside it, process-wide,
// and the reason for the calling thread where a host looks for it (errno /
// the Win32 last error).  Every code is recorded by the layer where its step
// fails, and only there.
void RecordCtrlFailure(CtrlError code, const SystemError& error = {});

// A failure that records no code (attach could not place the control file):
// only the calling thread's reason is set.
void ReportUncodedFailure(const SystemError& error);

inline std::int32_t LastCtrlError() { return g_lastError.load(std::memory_order_relaxed); }
inline int LastCtrlSystemError() { return LastCtrlFailure().systemError; }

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

// Unlocks and closes.  Returns the close's result.  The calling thread's
// errno (Windows: last error) is left as it was, so that after a failed step
// it still holds that step's reason.
int UnlockAndCloseCtrlFile(int fd);

} // namespace vek
