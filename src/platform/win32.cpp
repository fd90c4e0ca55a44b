// Win32 platform layer: the C run-time's low-level input and output (_open,
// _lseek, _locking, _read, _write, _close), which reach CreateFileA,
// SetFilePointer, LockFile/UnlockFile, ReadFile, WriteFile and CloseHandle.
//
// Byte-range locks taken through _locking belong to the descriptor's handle:
// another descriptor, in this process too, is refused the range, and closing
// some other descriptor never releases it.  The waiting lock mode (_LK_LOCK)
// is never used: how often and how long it retries differs between run-times,
// so the library makes its own ten attempts with _LK_NBLCK.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdio> // SEEK_SET
#include <fcntl.h>
#include <io.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace vek::platform {

int OpenFile(const char* path) {
    // Shares reading and writing with every other handle, creates a missing
    // file with ordinary attributes, never truncates, translates nothing.
    return ::_open(path, _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

void SeekToStart(int fd) {
    (void)::_lseek(fd, 0, SEEK_SET);
}

bool TryLockRange(int fd, std::size_t length) {
    // One LockFile at the current position; fails at once when refused.
    return ::_locking(fd, _LK_NBLCK, static_cast<long>(length)) == 0;
}

void UnlockRange(int fd, std::size_t length) {
    (void)::_locking(fd, _LK_UNLCK, static_cast<long>(length));
}

int ReadOnce(int fd, void* buffer, std::size_t length) {
    return ::_read(fd, buffer, static_cast<unsigned>(length));
}

int WriteOnce(int fd, const void* buffer, std::size_t length) {
    return ::_write(fd, buffer, static_cast<unsigned>(length));
}

int CloseFile(int fd) {
    return ::_close(fd);
}

void SleepMilliseconds(unsigned milliseconds) {
    ::Sleep(milliseconds);
}

bool ExecutablePath(char* buffer, std::size_t size) {
    if (size == 0) return false;
    const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    // No module handle: the executable of the process, not this library.
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer, capacity);
    // A path that fills the whole buffer has been cut short (and before
    // Windows Vista is not even terminated).
    if (n == 0 || n >= capacity) {
        buffer[0] = '\0';
        return false;
    }
    buffer[n] = '\0';
    return true;
}

const PathRule kExecutablePathRule = {'\\', false};

AccessResult CheckReadWriteAccess(const char* path) {
    if (::_access(path, 6) == 0) return AccessResult::Accessible;
    // The run-time maps every "not there" error of the attribute lookup
    // (file or path not found, bad drive, bad network path, name too long
    // and the like) to ENOENT.
    if (errno == ENOENT) return AccessResult::Missing;
    return AccessResult::Other;
}

std::uint32_t CurrentProcessId() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

bool ProcessIsRunning(std::uint32_t pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    (void)::CloseHandle(process);
    return true;
}

void ShowMessage(const char* caption, const char* text) {
    // The result, a failure to show the box included, does not matter.
    (void)::MessageBoxA(nullptr, text, caption, MB_OK);
}

} // namespace vek::platform
