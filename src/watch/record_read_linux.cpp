// Linux layer of the observer's read: a read-only descriptor, the lock asked
// about with F_OFD_GETLK, and, while a transfer holds the lock, an inotify
// watch on the descriptor for its closes.
#include "watch/record_read.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/branch_marks.h"
#include "common/fault_plan.h"

namespace vek::watch::reading {

namespace {

// The close of any descriptor of the file, a reader's too: the library
// closes right after it unlocks.
constexpr std::uint32_t kCloses = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// Each system call whose result the read acts on goes through a fault point
// (common/fault_plan.h), which the test variant can make fail with the errno
// of a test's choice.  The closes, the drain of the notifications and the
// clock have none: their results are not looked at.
int OpenFile(const char* path) {
    VEK_FAULT_POINT(ReadOpen, -1);
    // O_NONBLOCK: a FIFO is opened at once (and then refused) rather than
    // waited on for a writer.
    return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int StatOpen(int fd, struct stat* st) {
    VEK_FAULT_POINT(ReadFileInfo, -1);
    return ::fstat(fd, st);
}

int GetLock(int fd, struct flock* lock) {
    VEK_FAULT_POINT(ReadLockQuery, -1);
    return ::fcntl(fd, F_OFD_GETLK, lock);
}

ssize_t ReadAt(int fd, void* buffer, std::size_t size) {
    VEK_FAULT_POINT(ReadRecord, -1);
    return ::pread(fd, buffer, size, 0);
}

int Notifications() {
    VEK_FAULT_POINT(ReadNotify, -1);
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int AddWatch(int inotifyFd, const char* path) {
    VEK_FAULT_POINT(ReadNotify, -1);
    return ::inotify_add_watch(inotifyFd, path, kCloses);
}

int Poll(struct pollfd* fd, int milliseconds) {
    VEK_FAULT_POINT(ReadSleep, -1);
    return ::poll(fd, 1, milliseconds);
}

int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

void Drain(int fd) {
    alignas(struct inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {}
}

} // namespace

bool Open(Source& source, const char* path) {
    source.path = path;
    const int fd = OpenFile(path);
    if (fd < 0) return false;
    source.file = fd;
    struct stat st;
    // fstat on the descriptor just opened fails only for a bad buffer: the
    // test variant's fault point makes it fail.
    if (StatOpen(fd, &st) != 0) {
        Close(source);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Close(source);
        errno = EINVAL;
        return false;
    }
    return true;
}

void Close(Source& source) {
    const int error = errno;
    // Only an open file reaches it (Open closes what it opened itself).
    if (VEK_ALWAYS(source.file >= 0)) (void)::close(Descriptor(source.file));
    if (source.closes >= 0) (void)::close(Descriptor(source.closes));
    source.file = -1;
    source.closes = -1;
    errno = error;
}

LockState QueryLock(Source& source) {
    // F_OFD_GETLK asks whether an exclusive lock on the record could be
    // taken, and takes nothing: it answers for every lock of every other
    // open file description, the transfers' own and classic process locks
    // (a Wine program's, which its server takes) alike.  It needs no write
    // access.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kRecordBytes;
    if (GetLock(Descriptor(source.file), &fl) != 0) return LockState::Failed;
    return fl.l_type == F_UNLCK ? LockState::Free : LockState::Held;
}

ReadState ReadRecord(Source& source, unsigned char (&bytes)[kRecordBytes], int& count) {
    const ssize_t got = ReadAt(Descriptor(source.file), bytes, sizeof bytes);
    if (got < 0) return ReadState::Failed;
    count = static_cast<int>(got);
    return ReadState::Ok;
}

void GiveWriterAMoment(Source&, bool) {}

bool WatchCloses(Source& source) {
    if (source.watchTried) return false;
    source.watchTried = true;
    const int fd = Notifications();
    if (fd < 0) return false; // the user's inotify limits reached: the back-off
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", Descriptor(source.file));
    // On the very file opened, even when the path names another by now; the
    // path itself for a system without /proc.
    if (AddWatch(fd, self) < 0 && AddWatch(fd, source.path) < 0) {
        (void)::close(fd);
        return false;
    }
    source.closes = fd;
    return true;
}

bool ClosesWake(const Source& source) { return source.closes >= 0; }

bool Sleep(Source& source, int milliseconds) {
    if (milliseconds == 0) {
        (void)::sched_yield();
        return true;
    }
    if (source.closes < 0) {
        struct timespec ts;
        ts.tv_sec = milliseconds / 1000;
        ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        (void)::nanosleep(&ts, nullptr); // a signal ends it early: a look sooner
        return true;
    }
    struct pollfd fd = {Descriptor(source.closes), POLLIN, 0};
    // A signal (EINTR) only makes the next look come sooner.
    if (Poll(&fd, milliseconds) < 0 && errno != EINTR) return false;
    Drain(Descriptor(source.closes));
    return true;
}

std::int64_t NowMilliseconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int LastError() { return errno; }
void SetLastError(int error) { errno = error; }

int FailureCode(Failure failure) {
    // By Failure: InvalidArgument, TimedOut.
    constexpr int kCodes[] = {EINVAL, ETIMEDOUT};
    return kCodes[static_cast<int>(failure)];
}

int ErrnoOf(int lastError) { return lastError; }

} // namespace vek::watch::reading
