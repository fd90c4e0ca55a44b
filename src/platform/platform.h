// The small set of system operations the library stands on.  Everything above
// this header is written once; src/platform/posix.cpp and src/platform/win32.cpp
// are the only files that differ between systems.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek::platform {

// --- File access for one transfer ------------------------------------------

// Opens the file for reading and writing, creating it empty when it does not
// exist; never truncates.  Other descriptors, in this or any process, may have
// the file open at the same time.  Returns a descriptor >= 0, or -1.
int OpenFile(const char* path);

// Positions the descriptor at offset 0 for the lock, unlock, read or write that
// follows (nothing to do where those name offset 0 themselves, as on POSIX).
// The result is not examined.
void SeekToStart(int fd);

// One non-waiting attempt at an exclusive lock on bytes 0 .. length-1 (the
// caller has positioned the descriptor at 0; Windows locks from there).  The lock belongs to the descriptor: it conflicts with
// every other descriptor, in this process too, and dies with the descriptor.
bool TryLockRange(int fd, std::size_t length);

// One attempt to release this descriptor's lock on bytes 0 .. length-1
// (again with the descriptor positioned at 0).  Never touches a lock held through another descriptor.
void UnlockRange(int fd, std::size_t length);

// One read / write request from offset 0 (where the caller has positioned the
// descriptor).  Returns the byte count, or -1.
int ReadOnce(int fd, void* buffer, std::size_t length);
int WriteOnce(int fd, const void* buffer, std::size_t length);

// Closes the descriptor.  Returns 0 or -1.
int CloseFile(int fd);

void SleepMilliseconds(unsigned milliseconds);

// --- Process services for client attach -------------------------------------

// Full path of the running executable (the host, not this library), written
// NUL-terminated into `buffer`.  False when it cannot be obtained or does not fit.
bool ExecutablePath(char* buffer, std::size_t size);

// How the executable's directory is cut off its path.
struct PathRule {
    char cut;                // the separator after which the file name starts
    bool rootKeepsSeparator; // "/host" has the directory "/" rather than ""
};
extern const PathRule kExecutablePathRule;

enum class AccessResult {
    Accessible, // exists and may be read and written
    Missing,    // no such file (and so no previous client)
    Other,      // exists but refused, or any other failure
};
AccessResult CheckReadWriteAccess(const char* path);

std::uint32_t CurrentProcessId();

// True when a process with this id exists and may be queried by the caller.
bool ProcessIsRunning(std::uint32_t pid);

// --- Sample export -----------------------------------------------------------

// Shows `text` under `caption` and returns when it has been seen (or at once
// when it cannot be shown).
void ShowMessage(const char* caption, const char* text);

} // namespace vek::platform
