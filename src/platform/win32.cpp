// Win32 platform layer: the C run-time's low-level input and output (_open,
// _lseek, _locking, _read, _write, _close), which reach CreateFileA,
// SetFilePointer, LockFile/UnlockFile, ReadFile, WriteFile and CloseHandle.
//
// Byte-range locks taken through _locking belong to the descriptor's handle:
// another descriptor, in this process too, is refused the range, and closing
// some other descriptor never releases it.  The waiting lock mode (_LK_LOCK)
// is never used: how often and how long it retries differs between run-times,
// so the library makes its own ten attempts with _LK_NBLCK.
#include "common/windows_headers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio> // SEEK_SET
#include <fcntl.h>
#include <io.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include "common/branch_marks.h"
#include "common/fault_plan.h"
#include "platform/platform.h"

namespace vek::platform {

int OpenFile(const char* path) {
    VEK_FAULT_POINT(Open, -1);
    // Shares reading and writing with every other handle, creates a missing
    // file with ordinary attributes, never truncates, translates nothing.
    return ::_open(path, _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int OpenFileReadOnly(const char* path) {
    VEK_FAULT_POINT(Open, -1);
    return ::_open(path, _O_RDONLY | _O_BINARY);
}

// _locking, _read and _write work from the descriptor's current position:
// each operation seeks to its offset first, as SQLite's winRead does.  A seek
// to offset 0 of an open file does not fail; only a path naming something
// that cannot seek (a pipe, a console) would make it, and no test names one.
namespace {
bool SeekTo(int fd, std::uint32_t offset) {
    return ::_lseek(fd, static_cast<long>(offset), SEEK_SET) == static_cast<long>(offset);
}
} // namespace

bool TryLockRange(int fd, std::uint32_t offset, std::size_t length, LockKind kind) {
    VEK_FAULT_POINT(Lock, false);
    if (kind == LockKind::Shared) {
        // The run-time has no shared lock: LockFileEx on the descriptor's
        // handle, without LOCKFILE_EXCLUSIVE_LOCK, and without waiting.
        const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
        // Only descriptors the library opened reach it (a negative one stops
        // at LockCtrlRecord).
        if (VEK_NEVER(file == INVALID_HANDLE_VALUE)) {
            errno = EBADF;
            return false;
        }
        OVERLAPPED at = {};
        at.Offset = offset;
        if (::LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length), 0, &at)) {
            return true;
        }
        errno = EACCES;
        return false;
    }
    // One LockFile at the position; fails at once when refused.
    if (VEK_UNTESTED_HERE(!SeekTo(fd, offset))) return false;
    errno = 0;
    if (::_locking(fd, _LK_NBLCK, static_cast<long>(length)) == 0) return true;
    // A refused lock is EACCES; Wine's run-time leaves errno as it was, and
    // Microsoft's, which sets it, runs in no test here.
    if (VEK_UNTESTED_HERE(errno == 0)) errno = EACCES;
    return false;
}

void UnlockRange(int fd, std::uint32_t offset, std::size_t length) {
    VEK_FAULT_POINT(Unlock, );
    // UnlockFile releases a shared lock of the same range as well.
    (void)::_lseek(fd, static_cast<long>(offset), SEEK_SET);
    (void)::_locking(fd, _LK_UNLCK, static_cast<long>(length));
}

int ReadAt(int fd, void* buffer, std::size_t length, std::uint32_t offset) {
    VEK_FAULT_POINT(Read, -1);
    if (VEK_UNTESTED_HERE(!SeekTo(fd, offset))) return -1;
    return ::_read(fd, buffer, static_cast<unsigned>(length));
}

int WriteAt(int fd, const void* buffer, std::size_t length, std::uint32_t offset) {
    VEK_FAULT_POINT(Write, -1);
    if (VEK_UNTESTED_HERE(!SeekTo(fd, offset))) return -1;
    return ::_write(fd, buffer, static_cast<unsigned>(length));
}

void SleepMilliseconds(unsigned milliseconds) {
    VEK_FAULT_POINT(Pause, ); // VEK_UNTESTED_HERE: a real pause (common/fault_plan.h)
    VEK_FAULT_PAUSE_LENGTH(milliseconds);
    ::Sleep(milliseconds);
}

// _close frees the descriptor even when CloseHandle fails: an injected failure
// comes after the real close.
int CloseFile(int fd) {
    const int result = ::_close(fd);
    VEK_FAULT_POINT(Close, -1);
    return result;
}

SystemError LastSystemReason() {
    // The run-time's calls end in the system's own, which leaves its error in
    // the thread's last error: the number a Windows program looks for.
    const DWORD error = ::GetLastError();
    return {errno, static_cast<std::uint32_t>(error)};
}

std::uint32_t HostErrorOf(int /*errnoValue*/, std::uint32_t windowsError) { return windowsError; }

std::uint32_t ThreadError() { return static_cast<std::uint32_t>(::GetLastError()); }

void SetThreadError(std::uint32_t error) { ::SetLastError(static_cast<DWORD>(error)); }

namespace {
// Each UTF-16 unit of a path takes at least one byte in any code page, so a
// path fits a buffer of `size` bytes only if it has fewer than `size` units:
// so many are looked up, up to this many (attach's buffer holds 1024 bytes;
// a longer path than this is too long for every caller).
constexpr std::size_t kWidePathCapacity = 4096;
} // namespace

bool ExecutablePath(char* buffer, std::size_t size) {
    if (size == 0) return false;
    buffer[0] = '\0';
    const std::size_t capacity = std::min(size, kWidePathCapacity);
    // The path as the system keeps it, in UTF-16.  No module handle: the
    // executable of the process, not this library.  That lookup does not fail.
    wchar_t wide[kWidePathCapacity];
    const DWORD units = ::GetModuleFileNameW(nullptr, wide, static_cast<DWORD>(capacity));
    if (VEK_NEVER(units == 0)) return false;
    // A path that fills the whole buffer has been cut short (and before
    // Windows Vista is not even terminated): too long, no system error.
    if (units >= capacity) {
        ::SetLastError(ERROR_SUCCESS);
        return EndExecutablePath(buffer, static_cast<long long>(capacity), capacity);
    }
    // Into the process's code page without best fit: GetModuleFileNameA
    // spells a character the code page lacks by a look-alike ("Jos\u00e9"
    // becomes "Jose" under code page 932), which names another directory.  A
    // path the code page cannot spell exactly is refused instead.  UTF-8
    // spells every character; its conversion takes neither flag nor default
    // character and refuses only a lone surrogate.
    const bool utf8 = ::GetACP() == CP_UTF8;
    BOOL usedDefault = FALSE;
    int length = ::WideCharToMultiByte(
        CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(units),
        buffer, static_cast<int>(capacity), nullptr, utf8 ? nullptr : &usedDefault);
    if (length == 0) {
        // A lone surrogate under UTF-8 leaves ERROR_NO_UNICODE_TRANSLATION,
        // which no file name of the tests holds.
        if (VEK_UNTESTED_HERE(::GetLastError() != ERROR_INSUFFICIENT_BUFFER)) {
            buffer[0] = '\0';
            return false;
        }
        length = static_cast<int>(capacity); // longer than the buffer
    }
    if (usedDefault) {
        buffer[0] = '\0';
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    ::SetLastError(ERROR_SUCCESS);
    return EndExecutablePath(buffer, length, capacity);
}

namespace {
// The process's code page decides, as it decided the bytes of the path.
bool AnsiLeadByte(unsigned char byte) { return ::IsDBCSLeadByteEx(CP_ACP, byte) != FALSE; }
} // namespace

const PathRule kExecutablePathRule = {'\\', false, &AnsiLeadByte};

AccessResult CheckReadWriteAccess(const char* path) {
    if (::_access(path, 6) == 0) return AccessResult::Accessible;
    // The run-time maps every "not there" error of the attribute lookup
    // (file or path not found, bad drive, bad network path, name too long
    // and the like) to ENOENT.
    if (errno == ENOENT) return AccessResult::Missing;
    return AccessResult::Other;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

void ShowMessage(const char* caption, const char* text) {
    // The result, a failure to show the box included, does not matter.
    (void)::MessageBoxA(nullptr, text, caption, MB_OK);
}

} // namespace vek::platform
