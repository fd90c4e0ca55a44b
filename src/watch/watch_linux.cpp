// Linux layer of the watch: inotify for the changes, a futex for each
// waiter's sleep, open-file-description lock queries for the record's lock,
// a pidfd for a followed process.
//
// One inotify instance serves every watch of the process (the "hub", as an
// event loop shares one inotify descriptor among its watchers): a watch
// costs the one descriptor of its file, and the per-user limit of inotify
// instances is met by no number of watches.  A thread of the hub reads the
// instance's events (and the ended pidfds of followed processes), finds the
// watches they are for in a table keyed by watch descriptor, and wakes each
// one by bumping its generation counter, the futex word its waiter sleeps
// on.  Cancel bumps the same word, so one futex wait covers both.  The hub
// starts with the first watch and stops with the last, so a process with no
// watch open holds neither its descriptors nor its thread.
//
// The kernel gives every watch of one inode in an instance the same watch
// descriptor: its mask is the union of what the watches on it ask for, and
// the hub hands each watch only the events it asked for itself.
//
// The watch is added through /proc/self/fd/N, the file's own descriptor, so
// it is on the very file that was opened even when the path is replaced a
// moment later; the path is only used again to notice that it names another
// file now.  A file that may be missing is waited for with a watch on its
// directory (a file created there or renamed into it under the file's name),
// which gives way to the file's own once a look has opened it.
//
// A process made by fork() gets a hub of its own at its first watch (the
// parent's descriptors, copied, are closed in it); the watches it inherited
// refuse to wait (OpenedByThisProcess) and leave the hub alone when closed.
#include "watch/watch_platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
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

// What the hub (or Wake) has told a waiter since its last re-arm, in
// Watcher::pending.
constexpr std::uint32_t kToldChange = 1u; // an event it asked for
constexpr std::uint32_t kToldPath = 2u;   // ... after which the path may name another file
constexpr std::uint32_t kToldWake = 4u;   // Wake
constexpr std::uint32_t kToldEnded = 8u;  // the followed process has ended
} // namespace

struct Watcher {
    char* path = nullptr;       // on the C heap, as long as the caller's
    const char* name = nullptr; // the path's last component
    int fd = -1;                // the file, read-only; -1 while it is missing
    int pidFd = -1;             // the followed process, when a pidfd holds it
    // Bumped at every wake-up: the futex word of the sleep.  `pending`
    // says what the wake-ups were for.
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> pending{0};
    std::uint32_t armedAt = 0; // the generation at the last re-arm
    // Held under the hub's lock: its membership, its watch descriptor (-1:
    // none, now or any more), the events it asks of it, its place in the
    // table's list for that descriptor and in the list of followed processes.
    bool member = false;
    std::atomic<int> wd{-1}; // read without the lock by the waiter (Notifying)
    std::uint32_t wants = 0;
    Watcher* nextOnWd = nullptr;
    bool pidFdInHub = false;
    Watcher* nextFollowing = nullptr;
    std::uint64_t id = 0;   // the name of the watch in the hub's epoll set
    bool checkPath = false; // the path is to be checked at the next look
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t owner = 0; // the process that opened the watch
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

namespace {

void CloseIfOpen(int fd) {
    if (fd >= 0) (void)::close(fd);
}

// Each system call whose result the watch acts on goes through a fault point
// (common/fault_plan.h), which the test variant can make fail with the errno
// of a test's choice.  The closes, the futex's wake, the hub's epoll_ctl,
// its wake-up's write and read, its reads of the events and the clock have
// none: their results are not looked at (an epoll_ctl that fails takes the
// way of a failed pidfd_open or hub, which their points test).
//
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

// The hub's set-up: its inotify instance and epoll set (WatchNotify), its
// stop signal and thread (WatchWakeEvent).
int Notifications() {
    VEK_FAULT_POINT(WatchNotify, -1);
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int EventSet() {
    VEK_FAULT_POINT(WatchNotify, -1);
    return ::epoll_create1(EPOLL_CLOEXEC);
}

int StopEvent() {
    VEK_FAULT_POINT(WatchWakeEvent, -1);
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

int StartThread(pthread_t* thread, void* (*run)(void*), void* argument) {
    VEK_FAULT_POINT(WatchWakeEvent, EAGAIN);
    pthread_attr_t attributes;
    if (VEK_UNTESTED_HERE(::pthread_attr_init(&attributes) != 0)) return EAGAIN;
    // The thread only reads events into a buffer of 4 KB; room to spare
    // for the sanitizers' larger frames.
    (void)::pthread_attr_setstacksize(&attributes, std::size_t{256} * 1024);
    // Every signal blocked while it starts, so the thread keeps them
    // blocked: a program's handlers run in its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = ::pthread_create(thread, &attributes, run, argument);
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    (void)::pthread_attr_destroy(&attributes);
    return error;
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

// The sleep: on the watch's futex word while it still holds `armedAt`, or
// (a followed process without a hub) on the pidfd.
int FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t armedAt,
              const struct timespec* timeout) {
    VEK_FAULT_POINT(WatchSleep, -1);
    return static_cast<int>(::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                                      FUTEX_WAIT_PRIVATE, armedAt, timeout, nullptr, 0));
}

int Poll(struct pollfd* fds, nfds_t count, int milliseconds) {
    VEK_FAULT_POINT(WatchSleep, -1); // VEK_UNTESTED_HERE: the pidfd's poll is not failed
    return ::poll(fds, count, milliseconds);
}

void FutexWake(std::atomic<std::uint32_t>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1,
                    nullptr, nullptr, 0);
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

// The directory of `path`: up to its last separator ("/" for "/f"), or "."
// for a bare name.
void DirectoryOf(const char* path, char* directory) {
    const char* slash = std::strrchr(path, '/');
    // The tests name every file by its absolute path, never by a bare name
    // or one right under "/".
    if (VEK_UNTESTED_HERE(slash == nullptr)) {
        directory[0] = '.';
        directory[1] = '\0';
        return;
    }
    const std::size_t length =
        VEK_UNTESTED_HERE(slash == path) ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(directory, path, length);
    directory[length] = '\0';
}

// Tells a waiter: async-signal-safe (atomics that take no lock, one system
// call), so Wake may use it from a signal handler.
void Tell(Watcher* w, std::uint32_t what) {
    w->pending.fetch_or(what);
    w->generation.fetch_add(1);
    FutexWake(&w->generation);
}

// --- The hub ------------------------------------------------------------------

// The watches on one watch descriptor, and the union of what they ask.
struct Slot {
    int wd = 0; // 0: free (the kernel numbers watch descriptors from 1)
    std::uint32_t mask = 0;
    Watcher* first = nullptr;
};

// What the hub's thread is given; the thread frees it, under the hub's lock
// (see Hub::pendingStart).
struct ThreadStart {
    int inotifyFd, eventSet, stopFd;
    std::uint64_t epoch;
};

// epoll data of the hub's own descriptors; a followed process's is its
// watch's id (from kFirstWatchId).
constexpr std::uint64_t kInotifyToken = 1;
constexpr std::uint64_t kStopToken = 2;
constexpr std::uint64_t kFirstWatchId = 16;

struct Hub {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool running = false;
    int inotifyFd = -1;
    int eventSet = -1;
    int stopFd = -1;
    pthread_t thread{};
    std::uint64_t epoch = 0; // a new one for every start, and at a fork
    unsigned members = 0;
    Slot* slots = nullptr; // open addressing, linear probing; a power of two
    std::size_t capacity = 0;
    std::size_t used = 0;
    Watcher* following = nullptr; // members whose pidfd is in the epoll set
    std::uint64_t nextId = kFirstWatchId;
    // A started thread's ThreadStart until the thread has taken it: a child
    // forked before then has no thread to take it, and frees it itself.
    ThreadStart* pendingStart = nullptr;
};
Hub g_hub;

struct HubLock {
    HubLock() { (void)::pthread_mutex_lock(&g_hub.lock); }
    ~HubLock() { (void)::pthread_mutex_unlock(&g_hub.lock); }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;
};

std::size_t Home(int wd, std::size_t capacity) {
    return (static_cast<std::size_t>(wd) * 2654435761u) & (capacity - 1);
}

Slot* FindSlot(int wd) {
    if (g_hub.capacity == 0) return nullptr;
    for (std::size_t at = Home(wd, g_hub.capacity);; at = (at + 1) & (g_hub.capacity - 1)) {
        Slot& slot = g_hub.slots[at];
        if (slot.wd == wd) return &slot;
        if (slot.wd == 0) return nullptr;
    }
}

// The slot of `wd`, made if need be; nullptr when there is no memory for it.
Slot* SlotFor(int wd) {
    if (Slot* slot = FindSlot(wd)) return slot;
    if ((g_hub.used + 1) * 2 > g_hub.capacity) {
        const std::size_t capacity = g_hub.capacity == 0 ? 64 : g_hub.capacity * 2;
        auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        if (VEK_UNTESTED_HERE(slots == nullptr)) return nullptr; // out of memory
        for (std::size_t i = 0; i < g_hub.capacity; ++i) {
            const Slot& old = g_hub.slots[i];
            if (old.wd == 0) continue;
            std::size_t at = Home(old.wd, capacity);
            // Descriptors are numbered upwards and the table is at most half
            // full: in the tests, no two of a grown table share a home.
            while (VEK_UNTESTED_HERE(slots[at].wd != 0)) at = (at + 1) & (capacity - 1);
            slots[at] = old;
        }
        std::free(g_hub.slots);
        g_hub.slots = slots;
        g_hub.capacity = capacity;
    }
    std::size_t at = Home(wd, g_hub.capacity);
    while (g_hub.slots[at].wd != 0) at = (at + 1) & (g_hub.capacity - 1);
    g_hub.slots[at] = Slot{wd, 0, nullptr};
    ++g_hub.used;
    return &g_hub.slots[at];
}

// Frees a slot, moving back the ones after it that its place had pushed on.
void FreeSlot(Slot* slot) {
    const std::size_t mask = g_hub.capacity - 1;
    std::size_t hole = static_cast<std::size_t>(slot - g_hub.slots);
    g_hub.slots[hole] = Slot{};
    --g_hub.used;
    for (std::size_t at = (hole + 1) & mask; g_hub.slots[at].wd != 0; at = (at + 1) & mask) {
        const std::size_t home = Home(g_hub.slots[at].wd, g_hub.capacity);
        // Moved back when its home is not within (hole, at].
        // An entry pushed on that must move back into the hole: not among
        // the tests' descriptors (see the rehash above).
        if (VEK_UNTESTED_HERE(((at - home) & mask) >= ((at - hole) & mask))) {
            g_hub.slots[hole] = g_hub.slots[at];
            g_hub.slots[at] = Slot{};
            hole = at;
        }
    }
}

// The way to what `w` watches, for inotify_add_watch: its file's descriptor
// (or, for a system without /proc, its path), or its directory while the
// file is missing.
bool AddWatchFor(const Watcher* w, std::uint32_t mask, int* wd) {
    if (w->fd < 0) {
        char directory[PATH_MAX];
        DirectoryOf(w->path, directory);
        *wd = AddWatch(g_hub.inotifyFd, directory, mask);
        return *wd > 0;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", w->fd);
    // The path is for a system without /proc.
    *wd = AddWatch(g_hub.inotifyFd, self, mask);
    if (*wd <= 0) *wd = AddWatch(g_hub.inotifyFd, w->path, mask);
    return *wd > 0;
}

std::uint32_t UnionOf(const Slot* slot) {
    std::uint32_t mask = 0;
    for (const Watcher* w = slot->first; w != nullptr; w = w->nextOnWd) mask |= w->wants;
    return mask;
}

// Takes `w` off its watch descriptor: the descriptor's watch goes when no
// watch is left on it, and asks for less when the rest asks for less.
// Under the lock.
void Unlink(Watcher* w) {
    const int wd = w->wd.exchange(-1);
    if (wd < 0) return;
    Slot* slot = FindSlot(wd);
    if (VEK_NEVER(slot == nullptr)) return; // a member's descriptor has its slot
    Watcher** at = &slot->first;
    while (*at != w) at = &(*at)->nextOnWd; // a member is on its descriptor's list
    *at = w->nextOnWd;
    w->nextOnWd = nullptr;
    if (slot->first == nullptr) {
        // The IN_IGNORED this brings finds no slot, and is dropped.
        (void)::inotify_rm_watch(g_hub.inotifyFd, slot->wd);
        FreeSlot(slot);
        return;
    }
    const std::uint32_t rest = UnionOf(slot);
    int same = 0;
    // In the tests a watch that leaves never takes with it a part of the mask
    // that the others did not ask for too.
    if (VEK_UNTESTED_HERE(rest != slot->mask) && AddWatchFor(slot->first, rest, &same) &&
        same == slot->wd)
        slot->mask = rest;
}

// Puts `w` on the watch descriptor of what it watches, asking for `mask`.
// IN_MASK_ADD keeps what the other watches on the same inode ask.  Under
// the lock; false with errno set.
bool Link(Watcher* w, std::uint32_t mask) {
    int wd = 0;
    if (!AddWatchFor(w, mask | IN_MASK_ADD, &wd)) return false;
    Slot* slot = SlotFor(wd);
    if (VEK_UNTESTED_HERE(slot == nullptr)) { // out of memory
        errno = ENOMEM;
        return false;
    }
    w->wd = wd;
    w->wants = mask;
    w->nextOnWd = slot->first;
    slot->first = w;
    slot->mask |= mask;
    return true;
}

void* HubThread(void* argument);

// Starts the hub: its instance, its epoll set, its stop signal, its thread.
// Under the lock; false (the watch goes on without notifications) when any
// of them cannot be had, with nothing left open.
bool StartHub() {
    ThreadStart* start = Create<ThreadStart>();
    if (VEK_UNTESTED_HERE(start == nullptr)) return false; // out of memory
    const int inotifyFd = Notifications();
    const int eventSet = inotifyFd >= 0 ? EventSet() : -1;
    const int stopFd = eventSet >= 0 ? StopEvent() : -1;
    bool ready = stopFd >= 0;
    if (ready) {
        // Adding two fresh descriptors to a fresh set fails only out of
        // memory.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kInotifyToken;
        ready = VEK_UNTESTED_HERE(::epoll_ctl(eventSet, EPOLL_CTL_ADD, inotifyFd, &event) == 0);
        event.data.u64 = kStopToken;
        ready =
            VEK_UNTESTED_HERE(ready && ::epoll_ctl(eventSet, EPOLL_CTL_ADD, stopFd, &event) == 0);
    }
    if (ready) {
        *start = ThreadStart{inotifyFd, eventSet, stopFd, ++g_hub.epoch};
        g_hub.pendingStart = start;
        ready = StartThread(&g_hub.thread, HubThread, start) == 0;
        if (!ready) g_hub.pendingStart = nullptr;
    }
    if (!ready) {
        CloseIfOpen(inotifyFd);
        CloseIfOpen(eventSet);
        CloseIfOpen(stopFd);
        Destroy(start);
        return false;
    }
    g_hub.running = true;
    g_hub.inotifyFd = inotifyFd;
    g_hub.eventSet = eventSet;
    g_hub.stopFd = stopFd;
    return true;
}

// What a stopping hub leaves to be ended outside the lock.
struct Stopped {
    bool any = false;
    pthread_t thread{};
    int inotifyFd = -1, eventSet = -1, stopFd = -1;
};

// The last member gone: the hub is taken out of use (its thread may still
// be reading, and finds the epoch changed).  Under the lock.
Stopped TakeHub() {
    Stopped stopped{true, g_hub.thread, g_hub.inotifyFd, g_hub.eventSet, g_hub.stopFd};
    g_hub.running = false;
    g_hub.inotifyFd = g_hub.eventSet = g_hub.stopFd = -1;
    ++g_hub.epoch;
    std::free(g_hub.slots);
    g_hub.slots = nullptr;
    g_hub.capacity = g_hub.used = 0;
    return stopped;
}

// Outside the lock: the thread told to stop and waited for, its
// descriptors closed.
void EndHub(const Stopped& stopped) {
    if (!stopped.any) return;
    const std::uint64_t one = 1;
    (void)!::write(stopped.stopFd, &one, sizeof one);
    (void)::pthread_join(stopped.thread, nullptr);
    CloseIfOpen(stopped.inotifyFd);
    CloseIfOpen(stopped.eventSet);
    CloseIfOpen(stopped.stopFd);
}

// The events read from the instance, handed to the watches they are for.
// Under the lock.
void Hand(const inotify_event& event, const char* name) {
    if (VEK_UNTESTED_HERE((event.mask & IN_Q_OVERFLOW) != 0)) {
        // Events were lost (some 16 000 queued unread: not arranged here):
        // every watch looks again, its path too.
        for (std::size_t i = 0; i < g_hub.capacity; ++i) { // VEK_UNTESTED_HERE: as above
            for (Watcher* w = g_hub.slots[i].first; VEK_UNTESTED_HERE(w != nullptr);
                 w = w->nextOnWd)
                Tell(w, kToldChange | kToldPath);
        }
        return;
    }
    Slot* slot = FindSlot(event.wd);
    if (slot == nullptr) return; // a descriptor let go of since
    const std::uint32_t path = (event.mask & kPathEvents) != 0 ? kToldPath : 0;
    const bool gone = (event.mask & IN_IGNORED) != 0;
    for (Watcher* w = slot->first; w != nullptr; w = w->nextOnWd) {
        // A directory's event names the file: only the watch on that name.
        if (event.len != 0 ? std::strcmp(name, w->name) != 0
                           : !gone && (event.mask & w->wants) == 0)
            continue;
        Tell(w, kToldChange | path);
    }
    if (gone) {
        // The kernel has let the descriptor go (the directory removed, the
        // file system unmounted): its watches have none now.
        for (Watcher* w = slot->first; w != nullptr;) {
            Watcher* next = w->nextOnWd;
            w->wd = -1;
            w->nextOnWd = nullptr;
            w = next;
        }
        FreeSlot(slot);
    }
}

void HandFollowed(std::uint64_t id) {
    // Not found: the watch stopped following between the epoll_wait and
    // the lock, a race; the tests follow one process at a time.
    for (Watcher* w = g_hub.following; VEK_UNTESTED_HERE(w != nullptr); w = w->nextFollowing) {
        if (VEK_UNTESTED_HERE(w->id == id)) {
            Tell(w, kToldEnded);
            return;
        }
    }
}

void ReadEvents(const ThreadStart& hub) {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(hub.inotifyFd, buffer, sizeof buffer);
        if (got <= 0) return;
        HubLock lock;
        // A race: the hub stopped between the events and their read.
        if (VEK_UNTESTED_HERE(g_hub.epoch != hub.epoch)) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            Hand(event, buffer + at + sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

ThreadStart TakeStart(ThreadStart* start) {
    HubLock lock;
    const ThreadStart taken = *start;
    g_hub.pendingStart = nullptr;
    Destroy(start);
    return taken;
}

void* HubThread(void* argument) {
    const ThreadStart hub = TakeStart(static_cast<ThreadStart*>(argument));
    epoll_event events[16];
    for (;;) {
        const int ready = ::epoll_wait(hub.eventSet, events, 16, -1);
        // Every signal is blocked here; a failure of the wait would be one
        // of a bad descriptor, which the hub's own are not until it ends.
        if (VEK_UNTESTED_HERE(ready < 0)) {
            if (errno == EINTR) continue; // VEK_UNTESTED_HERE: as above
            return nullptr;
        }
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t token = events[i].data.u64;
            if (token == kStopToken) return nullptr;
            if (token == kInotifyToken) {
                ReadEvents(hub);
                continue;
            }
            HubLock lock;
            // As above: the hub may have stopped since.
            if (VEK_UNTESTED_HERE(g_hub.epoch == hub.epoch)) HandFollowed(token);
        }
    }
}

// fork(): the child's hub starts anew.  The lock is held across the fork, so
// the child's copy of the table is whole; the child closes its copies of the
// parent's hub descriptors (the parent's stay as they were) and forgets its
// members, which are the parent's watches.
void BeforeFork() { (void)::pthread_mutex_lock(&g_hub.lock); }
void AfterForkInParent() { (void)::pthread_mutex_unlock(&g_hub.lock); }
void AfterForkInChild() {
    CloseIfOpen(g_hub.inotifyFd);
    CloseIfOpen(g_hub.eventSet);
    CloseIfOpen(g_hub.stopFd);
    std::free(g_hub.slots);
    // The parent's thread had not taken its start yet: a fork right after
    // the first watch opened, a race no test arranges on purpose.
    if (VEK_UNTESTED_HERE(g_hub.pendingStart != nullptr)) Destroy(g_hub.pendingStart);
    g_hub.pendingStart = nullptr;
    const std::uint64_t epoch = g_hub.epoch + 1;
    const std::uint64_t nextId = g_hub.nextId;
    g_hub.running = false;
    g_hub.inotifyFd = g_hub.eventSet = g_hub.stopFd = -1;
    g_hub.members = 0;
    g_hub.slots = nullptr;
    g_hub.capacity = g_hub.used = 0;
    g_hub.following = nullptr;
    g_hub.epoch = epoch;
    g_hub.nextId = nextId;
    (void)::pthread_mutex_unlock(&g_hub.lock);
}
pthread_once_t g_forkHandlers = PTHREAD_ONCE_INIT;
void InstallForkHandlers() {
    (void)::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

// Makes `w` a member of the hub, the hub started if need be, its watch
// descriptor added.  Without them the watch goes on in the fall-back mode.
void Join(Watcher* w) {
    (void)::pthread_once(&g_forkHandlers, InstallForkHandlers);
    HubLock lock;
    w->id = g_hub.nextId++;
    if (!g_hub.running && !StartHub()) return;
    if (Link(w, w->fd >= 0 ? kBaseMask : kDirectoryMask)) {
        w->member = true;
        ++g_hub.members;
        return;
    }
    if (g_hub.members == 0) {
        const Stopped stopped = TakeHub();
        // The thread is ended outside the lock.
        (void)::pthread_mutex_unlock(&g_hub.lock);
        EndHub(stopped);
        (void)::pthread_mutex_lock(&g_hub.lock);
    }
}

// The hub no longer hands `w` its process's end.  Under the lock.
void Unfollow(Watcher* w) {
    if (!w->pidFdInHub) return;
    (void)::epoll_ctl(g_hub.eventSet, EPOLL_CTL_DEL, w->pidFd, nullptr);
    Watcher** at = &g_hub.following;
    while (*at != w) at = &(*at)->nextFollowing; // a follower is on the list
    *at = w->nextFollowing;
    w->nextFollowing = nullptr;
    w->pidFdInHub = false;
}

// Lets the hub go of `w`: its descriptor, its followed process.  The last
// member stops the hub.
void Leave(Watcher* w) {
    Stopped stopped;
    {
        HubLock lock;
        Unlink(w);
        Unfollow(w);
        w->member = false;
        if (--g_hub.members == 0) stopped = TakeHub();
    }
    EndHub(stopped);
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
        // A look for a missing file with notifications comes after an event
        // or at the look once a second (checkPath): never without one.
        if (Notifying(w) && VEK_UNTESTED_HERE(!w->checkPath)) return FileState::Missing;
        w->checkPath = false;
        char directory[PATH_MAX];
        DirectoryOf(w->path, directory);
        if (StatPath(directory, &st) != 0) {
            // ENOTDIR: a file put where the directory was, not arranged.
            return (errno == ENOENT || VEK_UNTESTED_HERE(errno == ENOTDIR)) ? FileState::Gone
                                                                            : FileState::Failed;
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
    if (w->member) {
        // The notification moves from the directory to the file; without
        // one for the file the watch looks every 10 ms from now on.
        HubLock lock;
        Unlink(w);
        (void)Link(w, kBaseMask);
    }
    return FileState::Same;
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
    const char* slash = std::strrchr(w->path, '/');
    w->name = slash != nullptr ? slash + 1 : w->path;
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
    Join(w);
    return w;
}

void Close(Watcher* w) {
    if (VEK_NEVER(w == nullptr)) return; // only what Open made reaches it
    const int error = errno;
    // A watch inherited through fork() is not a member of this process's hub.
    if (w->member && OpenedByThisProcess(w)) Leave(w);
    CloseIfOpen(w->fd);
    CloseIfOpen(w->pidFd);
    std::free(w->path);
    Destroy(w);
    errno = error;
}

bool OpenedByThisProcess(const Watcher* w) { return ::getpid() == w->owner; }

bool Notifying(const Watcher* w) { return w->member && w->wd > 0; }

bool Rearm(Watcher* w, bool closesToo) {
    // The generation first: a wake-up after this point ends the next sleep.
    w->armedAt = w->generation.load();
    if ((w->pending.fetch_and(~(kToldChange | kToldPath)) & kToldPath) != 0) w->checkPath = true;
    if (!w->member) return true;
    // While the file is missing the directory's watch stays as it is.
    const std::uint32_t mask = w->fd < 0 ? kDirectoryMask : closesToo ? kLockedMask : kBaseMask;
    HubLock lock;
    if (w->wd < 0) {
        // The kernel let its descriptor go: added again, or the watch looks
        // every 10 ms from now on.
        (void)Link(w, mask);
        return true;
    }
    if (w->wants == mask) return true;
    Slot* slot = FindSlot(w->wd);
    if (VEK_NEVER(slot == nullptr)) return true; // a member's descriptor has its slot
    const std::uint32_t previous = w->wants;
    w->wants = mask;
    const std::uint32_t all = UnionOf(slot);
    if (all == slot->mask) return true;
    int wd = 0;
    if (!AddWatchFor(w, all, &wd)) {
        w->wants = previous;
        return false;
    }
    slot->mask = all;
    return true;
}

// The path is looked up again only when an event says it may have changed,
// at the look once a second, and always without notifications.
FileState CheckFile(Watcher* w) {
    if (w->fd < 0) return LookForTheFile(w);
    if (Notifying(w) && !w->checkPath) return FileState::Same;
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

bool ClosesWake(const Watcher* w) { return Notifying(w); }

Woken Sleep(Watcher* w, int milliseconds, bool process) {
    // A followed process whose pidfd the hub does not hold (a watch without
    // notifications): its pidfd is the sleep, which its looks every 10 ms
    // keep short enough for Wake.
    // A followed process reaches this with its pidfd, or (under valgrind,
    // which has no pidfd_open) followed by its id: not otherwise in the runs
    // the coverage report counts.
    const bool onPidFd = process && VEK_UNTESTED_HERE(w->pidFd >= 0) && !w->pidFdInHub;
    // An end told before the re-arm is not told again.
    if (process && (w->pending.load() & kToldEnded) != 0) return Woken::Ended;
    const std::int64_t until = NowMilliseconds() + milliseconds;
    std::int64_t left = milliseconds;
    while (w->generation.load() == w->armedAt) {
        int result;
        if (onPidFd) {
            struct pollfd fd = {w->pidFd, POLLIN, 0};
            result = Poll(&fd, 1, static_cast<int>(left));
            if (result > 0) return Woken::Ended;
            if (VEK_UNTESTED_HERE(result == 0)) return Woken::TimedOut; // else a signal
        } else {
            struct timespec timeout;
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_nsec = static_cast<long>(left % 1000) * 1000000;
            result = FutexWait(&w->generation, w->armedAt, &timeout);
            if (result < 0 && errno == ETIMEDOUT) return Woken::TimedOut;
            // EAGAIN: the word had moved on already; 0: woken (perhaps for
            // nothing): the loop's test tells.
            // (EAGAIN: a race, a wake-up between the loop's test and the call.)
            if (VEK_UNTESTED_HERE(result < 0 && errno == EAGAIN)) break;
        }
        if (result < 0 && errno != EINTR) return Woken::Failed;
        // A signal: the sleep goes on to the same moment.
        const std::int64_t rest = until - NowMilliseconds();
        left = rest > 0 ? rest : 0;
    }
    const std::uint32_t told = w->pending.load();
    if ((told & kToldWake) != 0) return Woken::Wake;
    // An end told while asleep ends the sleep above before it gets here.
    if (process && VEK_UNTESTED_HERE((told & kToldEnded) != 0)) return Woken::Ended;
    return Woken::Notified;
}

Following FollowProcess(Watcher* w, std::uint32_t pid) {
    StopFollowing(w);
    w->pidFd = ProcessFd(pid);
    if (w->pidFd < 0) {
        // ENOSYS (an older kernel), EMFILE, a sandbox's EPERM...: the id is
        // probed instead.
        return errno == ESRCH ? Following::NotRunning : Following::ById;
    }
    if (w->member) {
        // Once: the pidfd of an ended process stays readable.
        HubLock lock;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = w->id;
        if (VEK_UNTESTED_HERE(::epoll_ctl(g_hub.eventSet, EPOLL_CTL_ADD, w->pidFd, &event) != 0)) {
            // The user's limit of epoll entries reached (not arranged here):
            // the id is probed.
            CloseIfOpen(w->pidFd);
            w->pidFd = -1;
            return Following::ById;
        }
        w->pidFdInHub = true;
        w->nextFollowing = g_hub.following;
        g_hub.following = w;
    }
    return Following::ByHandle;
}

void StopFollowing(Watcher* w) {
    if (w->pidFdInHub) {
        HubLock lock;
        Unfollow(w);
    }
    CloseIfOpen(w->pidFd);
    w->pidFd = -1;
    w->pending.fetch_and(~kToldEnded);
}

void Wake(Watcher* w) {
    // Async-signal-safe (see Tell); the errno the futex may change is put
    // back.
    const int error = errno;
    Tell(w, kToldWake);
    errno = error;
}

void ClearWake(Watcher* w) { w->pending.fetch_and(~kToldWake); }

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
