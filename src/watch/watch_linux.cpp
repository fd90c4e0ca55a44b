// Linux layer of the watch: inotify on the file itself, an eventfd for
// Cancel, open-file-description lock queries for the record's lock, a pidfd
// for a followed process.
//
// The watch is added through /proc/self/fd/N, the descriptor opened at Open,
// so it is on the very file that was opened even when the path is replaced a
// moment later; the path is only used again to notice that it names another
// file now.  A file that may be missing is waited for with a watch on its
// directory (its creation, or a file renamed to its name), which gives way
// to the file's own once a look has opened it.
#include "watch/watch_platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/branch_marks.h"
#include "common/fault_plan.h"
#include "vek_ctrl.h"
#include "watch/watch_alloc.h"

namespace vek::watch::platform {

namespace {
constexpr std::uint32_t kSequenceOffset = offsetof(CtrlRecord, sequence);

// The close after a write, and the link count or the name going away
// (removal, replacement by rename).  A write itself does not wake the
// waiter: the library writes under the lock, and the record is free only
// after the close that follows the unlock -- waking on the write too would
// only find the lock still held.  A writer that writes and keeps the file
// open is seen by the look once a second.
//
// The other side's Get closes a descriptor opened for update too, so a
// waiter already asleep when it comes wakes once for nothing (a look, then
// the sleep again).  Waking on the write (IN_MODIFY) instead would spare
// that, and was measured: in a ping-pong on two CPUs the round trip grew by
// a tenth (the waiter runs while the writer unlocks and closes), and on one
// CPU by a fifth (the woken waiter preempts the writer while it still holds
// the lock, finds it held and has to sleep on the close).  A peer's Get that
// follows the wake-up at once comes before the writer's next sleep, so in an
// exchange the spared wake-up is rare, and the close stays the signal.
constexpr std::uint32_t kBaseMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events after which the path may name another file, or none.
constexpr std::uint32_t kPathEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
// While a transfer holds the lock: any close, a reader's too, since the
// library closes right after it unlocks.
constexpr std::uint32_t kLockedMask = kBaseMask | IN_CLOSE_NOWRITE;
// The directory of a file that is still missing: a file created there or
// renamed into it, and the directory itself going away.
constexpr std::uint32_t kDirectoryMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
} // namespace

struct Watcher {
    char* path = nullptr; // on the C heap, as long as the caller's
    int fd = -1;          // the file, read-only; -1 while it is missing
    int inotifyFd = -1;   // -1 in the fall-back mode
    int wakeFd = -1;      // eventfd written by Wake
    int pidFd = -1;       // the followed process, when a pidfd holds it
    int directoryWd = -1; // the directory's watch while the file is missing
    std::uint32_t mask = 0;
    bool checkPath = false; // the path is to be checked at the next look
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t owner = 0; // the process that opened the watch
};

namespace {

void CloseIfOpen(int fd) {
    if (fd >= 0) (void)::close(fd);
}

// Each system call whose result the watch acts on goes through a fault point
// (common/fault_plan.h), which the test variant can make fail with the errno
// of a test's choice.  The closes, the wake-up's write and read and the
// clock have none: their results are not looked at.  Nor has the read that
// drains the notifications: any failure ends the drain as the empty queue's
// EAGAIN, which ends every drain, does.
// Without O_NONBLOCK the open of a FIFO would wait for a writer; a regular
// file ignores the flag.
int OpenFile(const char* path) {
    VEK_FAULT_POINT(WatchOpen, -1);
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// The open of a look at a file that was missing.
int OpenAppeared(const char* path) {
    VEK_FAULT_POINT(WatchPath, -1);
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

int StatOpen(int fd, struct stat* st) {
    VEK_FAULT_POINT(WatchFileInfo, -1);
    return ::fstat(fd, st);
}

int WakeEvent() {
    VEK_FAULT_POINT(WatchWakeEvent, -1);
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

int Notifications() {
    VEK_FAULT_POINT(WatchNotify, -1);
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int AddWatch(int inotifyFd, const char* path, std::uint32_t mask) {
    VEK_FAULT_POINT(WatchRearm, -1);
    return ::inotify_add_watch(inotifyFd, path, mask);
}

int StatPath(const char* path, struct stat* st) {
    VEK_FAULT_POINT(WatchPath, -1);
    return ::stat(path, st);
}

ssize_t ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
    VEK_FAULT_POINT(WatchRead, -1);
    return ::pread(fd, buffer, size, offset);
}

int QueryLock(int fd, struct flock* lock) {
    VEK_FAULT_POINT(WatchLockQuery, -1);
    return ::fcntl(fd, F_OFD_GETLK, lock);
}

int Poll(struct pollfd* fds, nfds_t count, int milliseconds) {
    VEK_FAULT_POINT(WatchSleep, -1);
    return ::poll(fds, count, milliseconds);
}

// pidfd_open(2) by its number: the C library's wrapper is younger than the
// system call.  A kernel without it (before 5.3) says ENOSYS.
int ProcessFd(std::uint32_t pid) {
    VEK_FAULT_POINT(WatchProcess, -1);
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// What `st` is refused for: 0 for a regular file.
int NotARecordFile(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

bool SetMask(Watcher* w, std::uint32_t mask) {
    // Rearm and StartNotifications call it only with a notification.
    if (VEK_NEVER(w->inotifyFd < 0) || w->mask == mask) return true;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", w->fd);
    // IN_MASK_CREATE is not used: the same watch is changed in place.  The
    // path is for a system without /proc.
    if (AddWatch(w->inotifyFd, self, mask) < 0 && AddWatch(w->inotifyFd, w->path, mask) < 0)
        return false;
    w->mask = mask;
    return true;
}

// The directory of `path`: up to its last separator ("/" for "/f"), or "."
// for a bare name.
void DirectoryOf(const char* path, char* directory) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(directory, ".");
        return;
    }
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(directory, path, length);
    directory[length] = '\0';
}

void StopNotifications(Watcher* w) {
    CloseIfOpen(w->inotifyFd);
    w->inotifyFd = -1;
    w->directoryWd = -1;
}

// Sets up the notification: on the file, or on its directory while it is
// missing.  On failure (inotify limits reached, a file system without
// inotify) the watch goes on without one.
void StartNotifications(Watcher* w) {
    w->inotifyFd = Notifications();
    if (w->inotifyFd < 0) return;
    bool armed;
    if (w->fd >= 0) {
        armed = SetMask(w, kBaseMask);
    } else {
        char directory[PATH_MAX];
        DirectoryOf(w->path, directory);
        w->directoryWd = AddWatch(w->inotifyFd, directory, kDirectoryMask);
        armed = w->directoryWd >= 0;
    }
    if (!armed) StopNotifications(w);
}

// The file has appeared at the path of a watch opened while it was missing:
// the notification moves from the directory to the file.
void NotifyForTheFile(Watcher* w) {
    if (w->inotifyFd < 0) return;
    (void)::inotify_rm_watch(w->inotifyFd, w->directoryWd);
    w->directoryWd = -1;
    w->mask = 0;
    if (!SetMask(w, kBaseMask)) StopNotifications(w);
}

// A look at the path of a watch whose file is missing: the file, if one is
// there now, becomes the watched one.  Without it, the directory is looked
// up when an event or the periodic look asks for it (every look without
// notifications): a directory gone means that no file can come.
FileState LookForTheFile(Watcher* w) {
    const int fd = OpenAppeared(w->path);
    struct stat st;
    if (fd < 0) {
        if (errno == ENOTDIR) return FileState::Gone;
        if (errno != ENOENT) return FileState::Failed;
        if (w->inotifyFd >= 0 && !w->checkPath) return FileState::Missing;
        w->checkPath = false;
        char directory[PATH_MAX];
        DirectoryOf(w->path, directory);
        if (StatPath(directory, &st) != 0) {
            return (errno == ENOENT || errno == ENOTDIR) ? FileState::Gone : FileState::Failed;
        }
        return FileState::Missing;
    }
    if (StatOpen(fd, &st) != 0 || (errno = NotARecordFile(st)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return FileState::Failed;
    }
    w->fd = fd;
    w->dev = st.st_dev;
    w->ino = st.st_ino;
    w->checkPath = false;
    NotifyForTheFile(w);
    return FileState::Same;
}

// Empties the queue; tells whether an event may mean that the path names
// another file now.  A read that leaves room for one more event found the
// queue empty.
bool Drain(int fd) {
    alignas(struct inotify_event) char buffer[4096];
    bool pathEvent = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return pathEvent;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if ((event.mask & kPathEvents) != 0) pathEvent = true;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
        // A queue longer than one read (some 240 events between two looks)
        // is not arranged: the events are only a wake-up, and what a second
        // read would find the re-arm before the next look drains all the same.
        if (VEK_UNTESTED_HERE(got + static_cast<ssize_t>(sizeof(inotify_event) + NAME_MAX + 1) <=
                              static_cast<ssize_t>(sizeof buffer)))
            return pathEvent;
    }
}

} // namespace

Watcher* Open(const char* path, bool mayBeMissing) {
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto* w = Create<Watcher>();
    if (VEK_UNTESTED_HERE(w == nullptr)) { // out of memory: see Create
        errno = ENOMEM;
        return nullptr;
    }
    w->path = static_cast<char*>(std::malloc(length + 1));
    if (VEK_UNTESTED_HERE(w->path == nullptr)) { // out of memory, as above
        Close(w);
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(w->path, path, length + 1);
    w->owner = ::getpid();
    struct stat st;
    w->fd = OpenFile(path);
    if (w->fd < 0) {
        // No file yet, where that is allowed: its directory must be there.
        char directory[PATH_MAX];
        DirectoryOf(path, directory);
        if (!mayBeMissing || errno != ENOENT || StatPath(directory, &st) != 0) {
            Close(w);
            return nullptr;
        }
    } else if (StatOpen(w->fd, &st) != 0 || (errno = NotARecordFile(st)) != 0) {
        // fstat on the descriptor just opened fails only for a bad buffer
        // or, in a 32-bit build without large-file offsets (none of ours),
        // for a file of over 2 GB: the test variant's fault point makes it
        // fail.
        Close(w);
        return nullptr;
    } else {
        w->dev = st.st_dev;
        w->ino = st.st_ino;
    }
    if ((w->wakeFd = WakeEvent()) < 0) {
        Close(w);
        return nullptr;
    }
    StartNotifications(w);
    return w;
}

void Close(Watcher* w) {
    if (VEK_NEVER(w == nullptr)) return; // only what Open made reaches it
    const int error = errno;
    CloseIfOpen(w->fd);
    CloseIfOpen(w->inotifyFd);
    CloseIfOpen(w->wakeFd);
    CloseIfOpen(w->pidFd);
    std::free(w->path);
    Destroy(w);
    errno = error;
}

bool OpenedByThisProcess(const Watcher* w) { return ::getpid() == w->owner; }

bool Notifying(const Watcher* w) { return w->inotifyFd >= 0; }

bool Rearm(Watcher* w, bool closesToo) {
    if (w->inotifyFd < 0) return true;
    if (Drain(w->inotifyFd)) w->checkPath = true;
    // While the file is missing the directory's watch stays as it is.
    if (w->fd < 0) return true;
    return SetMask(w, closesToo ? kLockedMask : kBaseMask);
}

// The path is looked up again only when an event says it may have changed,
// at the look once a second, and always without notifications.
FileState CheckFile(Watcher* w) {
    if (w->fd < 0) return LookForTheFile(w);
    if (w->inotifyFd >= 0 && !w->checkPath) return FileState::Same;
    w->checkPath = false;
    struct stat st;
    if (StatPath(w->path, &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? FileState::Gone : FileState::Failed;
    }
    // Another device with the same inode number, a replacement from another
    // file system, is not at hand; another inode on the same device is tested.
    return (VEK_UNTESTED_HERE(st.st_dev == w->dev) && st.st_ino == w->ino) ? FileState::Same
                                                                           : FileState::Gone;
}

void CheckPathAtNextLook(Watcher* w) { w->checkPath = true; }

ReadResult ReadSequence(Watcher* w, SequenceBytes& field) {
    // From the field to the record's end in one request: a whole record is
    // there exactly when all of it comes back.
    unsigned char bytes[CTRL_RECORD_SIZE - kSequenceOffset];
    const ssize_t got = ReadAt(w->fd, bytes, sizeof bytes, kSequenceOffset);
    if (got < 0) return ReadResult::Failed;
    if (got < static_cast<ssize_t>(sizeof bytes)) return ReadResult::Short;
    std::memcpy(field, bytes, sizeof field);
    return ReadResult::Ok;
}

LockState RecordLock(Watcher* w) {
    // F_OFD_GETLK asks whether an exclusive lock on the record could be
    // taken, and takes nothing: it answers for every lock of every other
    // open file description, the transfers' own (open-file-description
    // locks) and classic process locks alike.  It needs no write access.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = CTRL_RECORD_SIZE;
    if (QueryLock(w->fd, &fl) != 0) return LockState::Failed;
    return fl.l_type == F_UNLCK ? LockState::Free : LockState::Held;
}

// The close that follows the unlock wakes the waiter.
int LockedLookPeriodMs(const Watcher*, int) { return 1000; }

bool ClosesWake(const Watcher* w) { return w->inotifyFd >= 0; }

Woken Sleep(Watcher* w, int milliseconds, bool process) {
    struct pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {w->wakeFd, POLLIN, 0};
    const bool withProcess = process && w->pidFd >= 0;
    if (withProcess) fds[count++] = {w->pidFd, POLLIN, 0};
    if (w->inotifyFd >= 0) fds[count++] = {w->inotifyFd, POLLIN, 0};
    const std::int64_t until = NowMilliseconds() + milliseconds;
    int left = milliseconds;
    for (;;) {
        const int ready = Poll(fds, count, left);
        if (ready > 0) break;
        if (ready == 0) return Woken::TimedOut;
        if (errno != EINTR) return Woken::Failed;
        // A signal: the sleep goes on to the same moment (a handler that
        // cancels has written the wake-up, which the next poll sees).
        const std::int64_t rest = until - NowMilliseconds();
        left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    if (fds[0].revents != 0) return Woken::Wake;
    if (withProcess && fds[1].revents != 0) return Woken::Ended;
    return Woken::Notified;
}

Following FollowProcess(Watcher* w, std::uint32_t pid) {
    StopFollowing(w);
    w->pidFd = ProcessFd(pid);
    if (w->pidFd >= 0) return Following::ByHandle;
    // ENOSYS (an older kernel), EMFILE, a sandbox's EPERM...: the id is
    // probed instead.
    return errno == ESRCH ? Following::NotRunning : Following::ById;
}

void StopFollowing(Watcher* w) {
    CloseIfOpen(w->pidFd);
    w->pidFd = -1;
}

void Wake(Watcher* w) {
    // write(2) is async-signal-safe; the errno it may change is put back.
    const int error = errno;
    const std::uint64_t one = 1;
    (void)!::write(w->wakeFd, &one, sizeof one);
    errno = error;
}

void ClearWake(Watcher* w) {
    std::uint64_t count;
    (void)!::read(w->wakeFd, &count, sizeof count);
}

std::int64_t NowMilliseconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int LastError() { return errno; }
void SetLastError(int error) { errno = error; }

int FailureCode(Failure failure) {
    // By Failure: Cancelled, Gone, InvalidArgument, NoMemory, NotRunning,
    // OtherProcess.
    constexpr int kCodes[] = {ECANCELED, ENOENT, EINVAL, ENOMEM, ESRCH, EBADF};
    return kCodes[static_cast<int>(failure)];
}

} // namespace vek::watch::platform
