// POSIX platform layer.
//
// Locks are open-file-description locks: like the Windows run-time's
// byte-range locks they belong to the descriptor, so a lock taken through one
// descriptor excludes every other descriptor in this process as well, and
// closing some other descriptor of the file never drops it.  Classic F_SETLK
// locks have neither property and are never used; neither is a waiting lock
// call -- the library does its own bounded retry.
#include "platform/platform.h"
#include "common/branch_marks.h"
#include "common/fault_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace vek::platform {

int OpenFile(const char* path) {
    VEK_FAULT_POINT(Open, -1);
    return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

int OpenFileReadOnly(const char* path) {
    VEK_FAULT_POINT(Open, -1);
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// The lock and unlock name their offset (SEEK_SET) and the transfers are
// pread/pwrite, so the descriptor's position never matters here and no lseek
// is ever made.
namespace {
bool SetRangeLock(int fd, short type, std::uint32_t offset, std::size_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0; // required to be 0 for open-file-description locks
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
} // namespace

bool TryLockRange(int fd, std::uint32_t offset, std::size_t length, LockKind kind) {
    VEK_FAULT_POINT(Lock, false);
    return SetRangeLock(fd, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, offset, length);
}

void UnlockRange(int fd, std::uint32_t offset, std::size_t length) {
    VEK_FAULT_POINT(Unlock, );
    (void)SetRangeLock(fd, F_UNLCK, offset, length);
}

int ReadAt(int fd, void* buffer, std::size_t length, std::uint32_t offset) {
    VEK_FAULT_POINT(Read, -1);
    return static_cast<int>(::pread(fd, buffer, length, static_cast<off_t>(offset)));
}

int WriteAt(int fd, const void* buffer, std::size_t length, std::uint32_t offset) {
    VEK_FAULT_POINT(Write, -1);
    return static_cast<int>(::pwrite(fd, buffer, length, static_cast<off_t>(offset)));
}

int CloseFile(int fd) {
    // A failing close still releases the descriptor on Linux, so an injected
    // failure comes after the real close.
    const int result = ::close(fd);
    VEK_FAULT_POINT(Close, -1);
    return result;
}

void SleepMilliseconds(unsigned milliseconds) {
    VEK_FAULT_POINT(Pause, ); // VEK_UNTESTED_HERE: a real pause (common/fault_plan.h)
    VEK_FAULT_PAUSE_LENGTH(milliseconds);
    // To a deadline on the monotonic clock: a pause interrupted by signals
    // (a profiler's interval timer fires every millisecond) resumes towards
    // the same end, where sleeping again for "what is left" would round each
    // time and, under a fast enough timer, never end.
    struct timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns its error (never sets errno); besides EINTR it
    // fails only for a bad argument, and `deadline` is none.
    int result;
    while ((result = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) != 0 &&
           VEK_ALWAYS(result == EINTR)) {}
}

SystemError LastSystemReason() {
    const int error = errno;
    return {error, static_cast<std::uint32_t>(error)};
}

std::uint32_t HostErrorOf(int errnoValue, std::uint32_t /*windowsError*/) {
    return static_cast<std::uint32_t>(errnoValue);
}

std::uint32_t ThreadError() { return static_cast<std::uint32_t>(errno); }

void SetThreadError(std::uint32_t error) { errno = static_cast<int>(error); }

bool ExecutablePath(char* buffer, std::size_t size) {
    if (size == 0) return false;
    errno = 0; // a path cut short is no system error
    const ssize_t n = ::readlink("/proc/self/exe", buffer, size);
    return EndExecutablePath(buffer, n, size);
}

const PathRule kExecutablePathRule = {'/', true};

AccessResult CheckReadWriteAccess(const char* path) {
    if (::access(path, R_OK | W_OK) == 0) return AccessResult::Accessible;
    // The errors that say "nothing there" rather than "something there we
    // may not use".
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return AccessResult::Missing;
    return AccessResult::Other;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void ShowMessage(const char* caption, const char* text) {
    // No message box here: one line on standard error.
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

} // namespace vek::platform
