// The library's failures: the table of failure codes and of the reasons the
// library names itself, and the process-wide record of the last failure.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/platform.h" // SystemError

namespace vek {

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

// The last failure in this process: its code and errno kept together in one
// word (the code in the low half) so that a reader never pairs one failure's
// code with another failure's errno.  0 until something fails, never cleared
// by a success.  Atomic so that two threads failing at once is no data race.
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

// The last failure's code / errno alone (each read from the one word).
inline std::int32_t LastCtrlError() { return LastCtrlFailure().code; }
inline int LastCtrlSystemError() { return LastCtrlFailure().systemError; }

// For tools and tests that start from a known state: the last failure becomes
// `code` with no system error (CTRL_ERR_NONE: as at load time).  Sets nothing
// for the calling thread.
void SetLastCtrlError(std::int32_t code);
// The last failure's code, the record cleared to 0 in the same step.
std::int32_t TakeLastCtrlError();

} // namespace vek
