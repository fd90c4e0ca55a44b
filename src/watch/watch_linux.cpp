// Linux layer of the watch: inotify on the file itself, an eventfd for
// Cancel, open-file-description lock queries for the record's lock.
//
// The watch is added through /proc/self/fd/N, the descriptor opened at Open,
// so it is on the very file that was opened even when the path is replaced a
// moment later; the path is only used again to notice that it names another
// file now.
#include "watch/watch_platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
} // namespace

struct Watcher {
    char path[PATH_MAX];
    int fd = -1;        // the file, read-only
    int inotifyFd = -1; // -1 in the fall-back mode
    int wakeFd = -1;    // eventfd written by Wake
    std::uint32_t mask = 0;
    bool checkPath = false; // the path is to be checked at the next look
    dev_t dev = 0;
    ino_t ino = 0;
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
int OpenFile(const char* path) {
    VEK_FAULT_POINT(WatchOpen, -1);
    return ::open(path, O_RDONLY | O_CLOEXEC);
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

// Sets up the notification.  On failure (inotify limits reached, a file
// system without inotify) the watch goes on without one.
void StartNotifications(Watcher* w) {
    w->inotifyFd = Notifications();
    if (w->inotifyFd >= 0 && !SetMask(w, kBaseMask)) {
        ::close(w->inotifyFd);
        w->inotifyFd = -1;
    }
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

Watcher* Open(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof Watcher::path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto* w = Create<Watcher>();
    if (VEK_UNTESTED_HERE(w == nullptr)) { // out of memory: see Create
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(w->path, path, length + 1);
    struct stat st;
    w->fd = OpenFile(path);
    // fstat on the descriptor just opened fails only for a bad buffer or, in
    // a 32-bit build without large-file offsets (none of ours), for a file of
    // over 2 GB: the test variant's fault point makes it fail.
    if (w->fd < 0 || StatOpen(w->fd, &st) != 0 || (w->wakeFd = WakeEvent()) < 0) {
        Close(w);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        Close(w);
        errno = EISDIR;
        return nullptr;
    }
    w->dev = st.st_dev;
    w->ino = st.st_ino;
    StartNotifications(w);
    return w;
}

void Close(Watcher* w) {
    if (VEK_NEVER(w == nullptr)) return; // only what Open made reaches it
    const int error = errno;
    CloseIfOpen(w->fd);
    CloseIfOpen(w->inotifyFd);
    CloseIfOpen(w->wakeFd);
    Destroy(w);
    errno = error;
}

bool Notifying(const Watcher* w) { return w->inotifyFd >= 0; }

bool Rearm(Watcher* w, bool closesToo) {
    if (w->inotifyFd < 0) return true;
    if (Drain(w->inotifyFd)) w->checkPath = true;
    return SetMask(w, closesToo ? kLockedMask : kBaseMask);
}

// The path is looked up again only when an event says it may have changed,
// at the look once a second, and always without notifications.
FileState CheckFile(Watcher* w) {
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

Woken Sleep(Watcher* w, int milliseconds) {
    struct pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {w->wakeFd, POLLIN, 0};
    if (w->inotifyFd >= 0) fds[count++] = {w->inotifyFd, POLLIN, 0};
    const int ready = Poll(fds, count, milliseconds);
    if (ready < 0) {
        // A signal (perhaps the one whose handler cancels): look again.
        return errno == EINTR ? Woken::Notified : Woken::Failed;
    }
    if (ready == 0) {
        w->checkPath = true;
        return Woken::TimedOut;
    }
    if (fds[0].revents != 0) return Woken::Wake;
    return Woken::Notified;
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
    // By Failure: Cancelled, Gone, InvalidArgument, NoMemory.
    constexpr int kCodes[] = {ECANCELED, ENOENT, EINVAL, ENOMEM};
    return kCodes[static_cast<int>(failure)];
}

} // namespace vek::watch::platform
