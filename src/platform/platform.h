// The small set of system operations the library stands on.  Everything above
// this header is written once; src/platform/posix.cpp and src/platform/win32.cpp
// are the only files that differ between systems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/branch_marks.h"

namespace vek {

// Why a step failed, as the system said it.
struct SystemError {
    // The C run-time's errno, as strerror describes it; 0 when no system call
    // reported the failure.
    int errnoValue = 0;
    // What a host reads after the failed export: errno on POSIX, the Win32
    // last error on Windows.  0: the table's value for the code.
    std::uint32_t hostError = 0;
};

} // namespace vek

namespace vek::platform {

// --- File access for one transfer ------------------------------------------
//
// Every operation that touches the record names its offset, as SQLite's VFS
// does: no caller has to position a descriptor first.  Where the system call
// works from the current position (the Windows run-time's _locking, _read and
// _write), the platform file seeks inside the operation.  Failures leave the
// system's reason in errno on both systems (the Windows layer goes through the
// C run-time, which sets it).

// Opens the file for reading and writing, creating it empty when it does not
// exist; never truncates.  Other descriptors, in this or any process, may have
// the file open at the same time.  Returns a descriptor >= 0, or -1.
int OpenFile(const char* path);

// Opens an existing file for reading only; creates nothing.  For inspection
// by users who may read the record but not write it.  Returns a descriptor
// >= 0, or -1.
int OpenFileReadOnly(const char* path);

enum class LockKind {
    Exclusive, // the lock of every transfer: excludes every other lock
    Shared,    // excludes exclusive locks only; needs no write access
};

// One non-waiting attempt at a lock on bytes offset .. offset+length-1.  The
// lock belongs to the descriptor: it conflicts with every other descriptor,
// in this process too, and dies with the descriptor.
bool TryLockRange(int fd, std::uint32_t offset, std::size_t length, LockKind kind);

// One attempt to release this descriptor's lock on the same range.  Never
// touches a lock held through another descriptor.
void UnlockRange(int fd, std::uint32_t offset, std::size_t length);

// One read / write request at `offset`.  Returns the byte count, or -1.
int ReadAt(int fd, void* buffer, std::size_t length, std::uint32_t offset);
int WriteAt(int fd, const void* buffer, std::size_t length, std::uint32_t offset);

// Closes the descriptor.  Returns 0 or -1.
int CloseFile(int fd);

// The server's check: opens the file as a C stream in update mode ("r+": it
// must exist and be readable and writable by this process) and closes it at
// once; nothing is created, locked, read or written.  False when the open is
// refused, with the system's reason left for LastSystemReason.
bool CheckStreamOpens(const char* path);

void SleepMilliseconds(unsigned milliseconds);

// --- The reason for a failure ---------------------------------------------------
//
// A host looks for the reason of a failed call in its thread's errno (POSIX)
// or in the Win32 last error (Windows, where the DLL's run-time and its errno
// need not be the host's).  Both are per thread.

// The system's reason for the call that has just failed on this thread
// (SystemError: errno, and what a host reads, errno again or GetLastError()).
SystemError LastSystemReason();

// The host's value of a reason the library names itself: `errnoValue` on
// POSIX, `windowsError` on Windows.
std::uint32_t HostErrorOf(int errnoValue, std::uint32_t windowsError);

// The calling thread's errno (POSIX) or Win32 last error (Windows).
std::uint32_t ThreadError();
void SetThreadError(std::uint32_t error);

// --- Process services for client attach -------------------------------------

// Full path of the running executable (the host, not this library), written
// NUL-terminated into `buffer`.  False when it cannot be obtained (the
// system's reason left for LastSystemReason), when the process's code page
// cannot spell it exactly (Windows: ERROR_NO_UNICODE_TRANSLATION, never a
// look-alike that would name another directory) or when it does not fit
// (reason 0).
bool ExecutablePath(char* buffer, std::size_t size);

// For ExecutablePath: ends the `length` bytes that the system's lookup wrote
// into `buffer` of `size` bytes.  A failed lookup (length 0 or less) or one
// that filled the whole buffer (the path was cut short) leaves an empty
// string and false.
inline bool EndExecutablePath(char* buffer, long long length, std::size_t size) {
    // readlink("/proc/self/exe") fails only where /proc is not mounted, never
    // on the systems the tests run on; GetModuleFileNameW(nullptr, ...) not at
    // all.  A path cut short is tested.
    if (VEK_UNTESTED_HERE(length <= 0) || static_cast<unsigned long long>(length) >= size) {
        buffer[0] = '\0';
        return false;
    }
    buffer[length] = '\0';
    return true;
}

// How the executable's directory is cut off its path.
struct PathRule {
    char cut;                // the separator after which the file name starts
    bool rootKeepsSeparator; // "/host" has the directory "/" rather than ""
    // Whether a byte starts a character of two bytes, whose second byte is
    // never a separator (a double-byte code page: the second byte of "\u8868"
    // in code page 932 is 0x5C, a backslash).  Null: every byte is a
    // character of its own.
    bool (*leadByte)(unsigned char byte) = nullptr;
};
extern const PathRule kExecutablePathRule;

enum class AccessResult {
    Accessible, // exists and may be read and written
    Missing,    // no such file (and so no previous client)
    Other,      // exists but refused, or any other failure
};
AccessResult CheckReadWriteAccess(const char* path);

std::uint32_t CurrentProcessId();

// Whether the recorded owner runs: src/common/process_state.h, the rule both
// libraries share.

// --- Sample export -----------------------------------------------------------

// Shows `text` under `caption` and returns when it has been seen (or at once
// when it cannot be shown).
void ShowMessage(const char* caption, const char* text);

} // namespace vek::platform
