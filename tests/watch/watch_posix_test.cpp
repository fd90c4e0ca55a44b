// The watch where only POSIX systems can be asked: a cancel from a signal
// handler, a user who may only read the control file, the path changed above
// the file, no descriptors left, and each system call a wait makes failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel/exchange.h"
#include "fixture.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

VekCtrlWatch* g_watch = nullptr;
void CancelFromHandler(int) { VekCtrlWatchCancel(g_watch); }

class WatchPosixTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        CtrlRecord initial{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &initial), 0);
        seen = initial.sequence;
    }
    std::int32_t seen = 0;
};

// A watch that closes itself on scope exit.
struct OpenWatch {
    explicit OpenWatch(const std::string& path) : watch(VekCtrlWatchOpen(path.c_str())) {}
    ~OpenWatch() { VekCtrlWatchClose(watch); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    VekCtrlWatch* watch;
};

TEST_F(WatchPosixTest, ASignalHandlerCancelsTheWait) {
    g_watch = VekCtrlWatchOpen(path.c_str());
    ASSERT_NE(g_watch, nullptr);
    struct sigaction action {};
    action.sa_handler = CancelFromHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int result = 0, error = 0;
    std::thread waiter([&] {
        result = VekCtrlWatchWait(g_watch, seen, 20000);
        error = LastSystemError();
    });
    std::this_thread::sleep_for(100ms);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECANCELED);
    VekCtrlWatchClose(g_watch);
    g_watch = nullptr;
}

// A record of another user, readable by all: the unprivileged user watches
// it and is woken by the owner's write.
TEST_F(WatchPosixTest, AUserWhoMayOnlyReadTheFileIsWokenByAWrite) {
    REQUIRE_ROOT();
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // The owner's write comes from a process of its own, 300 ms from now: a
    // thread of this process would be copied, half made, into the forked
    // child below.
    Child writer({(ExecutableDirectory() / "vek_watch_peer").string(), "writer", path, "1", "300"});
    const std::int32_t start = seen;
    struct Outcome {
        int openError, result, error;
    };
    const Outcome outcome = RunInChild<Outcome>(
        [&] {
            Outcome o{0, 0, 0};
            VekCtrlWatch* watch = VekCtrlWatchOpen(path.c_str());
            if (watch == nullptr) {
                o.openError = errno;
                return o;
            }
            o.result = VekCtrlWatchWait(watch, start, 20000);
            o.error = o.result < 0 ? errno : 0;
            VekCtrlWatchClose(watch);
            return o;
        },
        ChildUser::Unprivileged);
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(outcome.openError, 0);
    EXPECT_EQ(outcome.result, 1) << "error " << outcome.error;
}

// The path is followed through a directory link that is then pointed
// elsewhere: no event on the watched file tells of it, so the path is looked
// up again at the periodic look (with notifications) or at every look (in the
// fall-back mode).  Another file there, or none, ends the wait as a removal
// does; a path that cannot be looked up at all ends it with the system's
// reason.
TEST_F(WatchPosixTest, APathChangedAboveTheFileEndsTheWaitAtTheNextLookUp) {
    const fs::path real = dir.path() / "real", other = dir.path() / "other";
    const fs::path link = dir.path() / "link";
    const std::string linked = (link / "vek_ctrl.tmp").string();
    enum class Change { OtherFile, NotADirectory, Loop };
    struct Case {
        const char* what;
        Change change;
        int error;
    } const cases[] = {
        {"the link points at another directory's file", Change::OtherFile, ENOENT},
        {"a plain file where the link was", Change::NotADirectory, ENOENT},
        {"the link points at itself", Change::Loop, ELOOP},
    };
    // The periodic look far below the wait's time limit, far above a look's
    // own duration.
    fault::LookEvery(50);
    for (const bool notifications : {true, false}) {
        SetNotifications(notifications);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (notifications ? "" : ", without notifications"));
            fs::remove_all(real);
            fs::remove_all(other);
            fs::remove_all(link);
            fs::create_directory(real);
            fs::create_directory(other);
            CtrlRecord record{};
            ASSERT_EQ(vek::PutCtrlRecord((real / "vek_ctrl.tmp").c_str(), &record), 0);
            fs::copy_file(real / "vek_ctrl.tmp", other / "vek_ctrl.tmp");
            fs::create_directory_symlink(real, link);
            OpenWatch w(linked);
            ASSERT_NE(w.watch, nullptr) << "error " << errno;
            ASSERT_EQ(VekCtrlWatchWait(w.watch, record.sequence, 0), 0);

            fs::remove(link);
            switch (c.change) {
            case Change::OtherFile:
                fs::create_directory_symlink(other, link);
                break;
            case Change::NotADirectory:
                WriteBytes(link.string(), {});
                break;
            case Change::Loop:
                fs::create_symlink(link.filename(), link);
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            errno = 0;
            EXPECT_EQ(VekCtrlWatchWait(w.watch, record.sequence, 20000), -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_LT(SecondsSince(start), 10.0);
        }
    }
}

// Opening a watch takes one descriptor, its file's; the first watch of a
// process also starts the process's hub, which takes three (its inotify
// instance, its epoll set, its stop signal) until the last watch closes.
// With no descriptor free the open fails with the system's reason; with too
// few for the hub the watch opens without notifications (it looks every
// 10 ms); either way nothing is left open once it is closed.  In a forked
// child, whose hub starts anew.
TEST_F(WatchPosixTest, OpenWithFewFreeDescriptorsFailsOrGoesWithoutNotificationsAndLeavesNone) {
    REQUIRE(WhyNoForkedChildren());
    struct Outcome {
        int opened; // no padding: the child hands these bytes over whole
        int error;
        int notifies;
        int lowestFreeAfter;
        int lowestFreeBefore;
    };
    for (const int spare : {0, 1, 2, 3, 4}) {
        const Outcome o = RunInChild<Outcome>([&] {
            Outcome r{false, 0, -1, -1, -1};
            r.lowestFreeBefore = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(r.lowestFreeBefore);
            // The limit that leaves exactly `spare` numbers free below it
            // (the child's descriptors need not be contiguous).
            int limitAt = 0;
            for (int free = 0;; ++limitAt) {
                if (::fcntl(limitAt, F_GETFD) >= 0 || errno != EBADF) continue;
                if (free++ == spare) break;
            }
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const struct rlimit saved = limit;
            limit.rlim_cur = static_cast<rlim_t>(limitAt);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return r;
            errno = 0;
            VekCtrlWatch* watch = VekCtrlWatchOpen(path.c_str());
            r.error = errno;
            r.opened = watch != nullptr;
            r.notifies = VekCtrlWatchNotifies(watch);
            if (watch != nullptr) r.error = VekCtrlWatchWait(watch, seen, 0);
            VekCtrlWatchClose(watch);
            ::setrlimit(RLIMIT_NOFILE, &saved);
            r.lowestFreeAfter = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return r;
        });
        SCOPED_TRACE(std::to_string(spare) + " free");
        ASSERT_GE(o.lowestFreeBefore, 0);
        EXPECT_EQ(o.opened, spare > 0);
        if (spare == 0) {
            EXPECT_EQ(o.error, EMFILE);
        } else {
            EXPECT_EQ(o.error, 0) << "the wait of the open watch";
        }
        EXPECT_EQ(o.notifies, spare == 0 ? -1 : spare >= 4 ? 1 : 0);
        EXPECT_EQ(o.lowestFreeAfter, o.lowestFreeBefore) << "a descriptor was left open";
    }
}

// The hub's set-up, failing at each of its calls: the watch opens without
// notifications and leaves nothing of the hub open, and the next watch,
// with the calls going through, starts the hub and has them.
TEST_F(WatchPosixTest, AHubThatCannotStartLeavesTheWatchLookingAndNothingOpen) {
    struct Case {
        const char* what;
        Kind kind;
        unsigned nth;
    } const cases[] = {
        {"the inotify instance", Kind::WatchNotify, 1},
        {"the epoll set", Kind::WatchNotify, 2},
        {"the stop signal", Kind::WatchWakeEvent, 1},
        {"the thread", Kind::WatchWakeEvent, 2},
    };
    const int idle = OpenDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::Arm(c.kind, c.nth, fault::Mode::FailOnce, EMFILE);
        {
            OpenWatch w(path);
            ASSERT_NE(w.watch, nullptr) << "error " << errno;
            EXPECT_EQ(fault::Injected(), 1u);
            EXPECT_EQ(VekCtrlWatchNotifies(w.watch), 0);
            EXPECT_EQ(OpenDescriptorCount(), idle + 1) << "the hub left something open";
            OpenWatch second(path);
            ASSERT_NE(second.watch, nullptr) << "error " << errno;
            EXPECT_EQ(VekCtrlWatchNotifies(second.watch), 1);
            EXPECT_EQ(OpenDescriptorCount(), idle + 5);
        }
        EXPECT_EQ(OpenDescriptorCount(), idle) << "the hub outlived its last watch";
    }
}

// When the notification cannot be set up on the file (the system's limit of
// watches reached, and still reached while it waits), the watch goes on in the
// fall-back mode: a write still wakes the waiter, long before a look that
// stands in for lost notifications would.
TEST_F(WatchPosixTest, AWatchWhoseNotificationCannotBeAddedLooksInstead) {
    fault::LookEvery(600000);
    FailEvery(Kind::WatchRearm, ENOSPC);
    OpenWatch w(path);
    ASSERT_NE(w.watch, nullptr) << "error " << errno;
    int result = 0;
    std::thread waiter([&] { result = VekCtrlWatchWait(w.watch, seen, 20000); });
    std::this_thread::sleep_for(100ms);
    CtrlRecord record{};
    EXPECT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
}

// The notification's set-up, failing: where the descriptor's /proc path is
// refused but the file's own path is not, the watch still has its
// notification; where both are refused, or no inotify instance can be made,
// it goes on in the fall-back mode, in which every look finds its way to the
// file again (a stat of the path, which a look with a notification leaves to
// the events).
TEST_F(WatchPosixTest, TheNotificationIsSetUpThroughEitherPathOrTheWatchLooksInstead) {
    struct Case {
        const char* what;
        Kind kind;
        fault::Mode mode;
        unsigned rearms;   // the calls of inotify_add_watch at the open
        unsigned injected; // of them and of inotify_init1, the failed ones
        bool notifying;
    } const cases[] = {
        {"the /proc path refused", Kind::WatchRearm, fault::Mode::FailOnce, 2, 1, true},
        {"both paths refused", Kind::WatchRearm, fault::Mode::FailFromThenOn, 2, 2, false},
        {"no inotify instance", Kind::WatchNotify, fault::Mode::FailOnce, 0, 1, false},
    };
    // Alone, the watch starts the process's hub; beside another watch (of
    // another file) it joins the running hub, whose other watch keeps its
    // notification whatever becomes of this one's.
    const std::string otherPath = dir.file("other.tmp");
    CtrlRecord record{};
    ASSERT_EQ(vek::PutCtrlRecord(otherPath.c_str(), &record), 0);
    for (const bool beside : {false, true}) {
        OpenWatch other(beside ? otherPath : std::string(dir.file("none")));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (beside ? ", beside another watch" : ""));
            // The instance is made by the first watch only.
            if (beside && c.kind == Kind::WatchNotify) continue;
            fault::Arm(c.kind, 1, c.mode, ENOSPC);
            OpenWatch w(path);
            ASSERT_NE(w.watch, nullptr) << "error " << errno;
            EXPECT_EQ(fault::Calls(Kind::WatchRearm), c.rearms);
            EXPECT_EQ(fault::Injected(), c.injected);
            fault::Disarm();
            EXPECT_EQ(VekCtrlWatchWait(w.watch, seen, 0), 0);
            EXPECT_EQ(Looks(), 1u);
            EXPECT_EQ(fault::Calls(Kind::WatchPath), c.notifying ? 0u : 1u);
            EXPECT_EQ(VekCtrlWatchNotifies(w.watch), c.notifying ? 1 : 0);
            if (beside) {
                EXPECT_EQ(VekCtrlWatchNotifies(other.watch), 1);
            }
        }
    }
}

// Each system call a wait makes, failing: the wait ends at once with -1 and
// the system's reason (a failure is neither an unchanged record nor a
// change), and the watch works again once the calls go through.
TEST_F(WatchPosixTest, AFailingSystemCallEndsTheWaitWithItsReason) {
    struct Case {
        const char* what;
        Kind kind;
        int error;
        bool changed; // the field has moved on from the number the waiter saw
    } const cases[] = {
        {"the field's read", Kind::WatchRead, EIO, false},
        {"the lock query of a changed record", Kind::WatchLockQuery, ENOLCK, true},
        {"the sleep", Kind::WatchSleep, ENOMEM, false},
    };
    OpenWatch w(path);
    ASSERT_NE(w.watch, nullptr) << "error " << errno;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t waitFor = c.changed ? seen + 1 : seen;
        FailEvery(c.kind, c.error);
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(VekCtrlWatchWait(w.watch, waitFor, 20000), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_LT(SecondsSince(start), 10.0);
        fault::Disarm();
        EXPECT_EQ(VekCtrlWatchWait(w.watch, waitFor, 0), c.changed ? 1 : 0);
    }
    // A signal that cuts the sleep short is no failure: the waiter looks again.
    FailEvery(Kind::WatchSleep, EINTR);
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        fault::Disarm();
        CtrlRecord record{};
        EXPECT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
    });
    EXPECT_EQ(VekCtrlWatchWait(w.watch, seen, 20000), 1);
    writer.join();
}

// While a transfer holds the lock the waiter asks to be woken by any close
// too; when that re-arming fails, the wait ends with the system's reason
// rather than sleeping without the wake-up it asked for.
TEST_F(WatchPosixTest, AFailingReArmWhileTheRecordIsLockedEndsTheWait) {
    OpenWatch w(path);
    ASSERT_NE(w.watch, nullptr) << "error " << errno;
    const fs::path ready = dir.path() / "ready";
    Child holder({(ExecutableDirectory() / "vek_watch_peer").string(), "hold-write", path,
                  ready.string(), "60000", std::to_string(seen + 7)});
    ASSERT_TRUE(WaitForFile(ready, 60s));
    FailEvery(Kind::WatchRearm, ENOSPC);
    errno = 0;
    EXPECT_EQ(VekCtrlWatchWait(w.watch, seen, 20000), -1);
    EXPECT_EQ(errno, ENOSPC);
    fault::Disarm();
    holder.Kill(); // its lock goes with it; the record it wrote stays
    EXPECT_EQ(VekCtrlWatchWait(w.watch, seen, 20000), 1);
}

// The directory of a missing file removed: no file can come there, and the
// wait ends as for a removed file -- at the directory's own event, or at the
// look once a period (set far beyond the wait's limit with notifications),
// or without notifications at the next look.  (On Windows the watch's
// change notification holds the directory: its removal stays pending.)
TEST_F(WatchPosixTest, TheDirectoryOfAMissingFileRemovedEndsTheWait) {
    fault::LookEvery(600000);
    for (const bool notifications : {true, false}) {
        SCOPED_TRACE(notifications ? "notified" : "without notifications");
        SetNotifications(notifications);
        const fs::path sub = dir.path() / "sub";
        fs::create_directory(sub);
        VekCtrlWatch* watch =
            VekCtrlWatchOpenEx((sub / "vek_ctrl.tmp").c_str(), VEK_CTRL_WATCH_MAY_BE_MISSING);
        ASSERT_NE(watch, nullptr) << "error " << errno;
        EXPECT_EQ(VekCtrlWatchWait(watch, 0, 0), 0);
        fs::remove(sub);
        errno = 0;
        EXPECT_EQ(VekCtrlWatchWait(watch, 0, 20000), -1);
        EXPECT_EQ(errno, ENOENT);
        VekCtrlWatchClose(watch);
    }
}

// A FIFO at the path: the open neither waits for a writer (a FIFO's open for
// reading would) nor takes it; a FIFO that appears at the path of a watch on
// a missing file ends the wait the same way.  The open runs in another
// thread, so that an open that did block fails the test rather than hanging
// it: a writer's open then lets it go.
TEST_F(WatchPosixTest, AFifoIsRefusedWithoutBlocking) {
    REQUIRE(WhyNoFifos());
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(MakeFifo(fifo));
    for (const unsigned flags : {0u, VEK_CTRL_WATCH_MAY_BE_MISSING}) {
        SCOPED_TRACE(flags);
        auto opening = std::async(std::launch::async, [&] {
            errno = 0;
            VekCtrlWatch* watch = VekCtrlWatchOpenEx(fifo.c_str(), flags);
            const int error = errno;
            VekCtrlWatchClose(watch);
            return std::make_pair(watch != nullptr, error);
        });
        if (opening.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the open blocked on the FIFO";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            opening.wait();
            ::close(writer);
            continue;
        }
        EXPECT_EQ(opening.get(), std::make_pair(false, EINVAL));
    }
    const std::string later = dir.file("later");
    VekCtrlWatch* watch = VekCtrlWatchOpenEx(later.c_str(), VEK_CTRL_WATCH_MAY_BE_MISSING);
    ASSERT_NE(watch, nullptr) << "error " << errno;
    EXPECT_EQ(VekCtrlWatchWait(watch, 0, 0), 0);
    ASSERT_TRUE(MakeFifo(later));
    errno = 0;
    EXPECT_EQ(VekCtrlWatchWait(watch, 0, 20000), -1);
    EXPECT_EQ(errno, EINVAL);
    VekCtrlWatchClose(watch);
}

// A watch in a child made by fork() shares its descriptors with the
// parent's: a wait there would take the parent's notifications.  The
// child's Wait, WaitOrEnd and TrackProcess fail with EBADF, its Close frees
// only its own copies, and the parent's watch goes on: a write wakes its
// waiter (the look that stands in for lost notifications is far off).
TEST_F(WatchPosixTest, AWatchUsedInAForkedChildFailsAndTheParentsGoesOn) {
    REQUIRE(WhyNoForkedChildren());
    fault::LookEvery(600000);
    OpenWatch w(path);
    ASSERT_NE(w.watch, nullptr) << "error " << errno;
    struct Outcome {
        int wait, waitError, orEnd, orEndError, track, trackError;
    };
    VekCtrlWatch* const watch = w.watch;
    const std::int32_t start = seen;
    const Outcome o = RunInChild<Outcome>([watch, start] {
        Outcome r{};
        errno = 0;
        r.wait = VekCtrlWatchWait(watch, start, 100);
        r.waitError = errno;
        errno = 0;
        r.orEnd = VekCtrlWatchWaitOrEnd(watch, start, 100);
        r.orEndError = errno;
        errno = 0;
        r.track = VekCtrlWatchTrackProcess(watch, static_cast<std::uint32_t>(::getppid()));
        r.trackError = errno;
        VekCtrlWatchClose(watch);
        return r;
    });
    EXPECT_EQ(o.wait, -1);
    EXPECT_EQ(o.waitError, EBADF);
    EXPECT_EQ(o.orEnd, -1);
    EXPECT_EQ(o.orEndError, EBADF);
    EXPECT_EQ(o.track, -1);
    EXPECT_EQ(o.trackError, EBADF);
    int result = 0;
    std::thread waiter([&] { result = VekCtrlWatchWait(w.watch, seen, 20000); });
    std::this_thread::sleep_for(100ms);
    CtrlRecord record{};
    EXPECT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
}

std::atomic<unsigned> g_ticks{0};
void CountTick(int) { g_ticks.fetch_add(1); }

// A busy interval timer -- every 1 ms or every 50 us, its handler installed
// with SA_RESTART or without, as a profiler or a game loop installs one --
// interrupts the waiter's sleep over and over.  The wait still ends at its
// time limit, not later, and its looks are those of the clock: the look
// once a period (50 ms here), which also follows the path to the file, and
// no look for an interruption.  ITIMER_PROF counts CPU time, so a thread of
// the test spins meanwhile, with the signals blocked so that the waiter gets
// them.
TEST_F(WatchPosixTest, ABusyIntervalTimerNeitherStretchesTheWaitNorStopsTheLook) {
    struct Case {
        const char* what;
        int timer;
        int signal;
        long intervalUs;
        int flags;
    } const cases[] = {
        {"ITIMER_REAL every 1 ms, SA_RESTART", ITIMER_REAL, SIGALRM, 1000, SA_RESTART},
        {"ITIMER_REAL every 1 ms", ITIMER_REAL, SIGALRM, 1000, 0},
        {"ITIMER_REAL every 50 us", ITIMER_REAL, SIGALRM, 50, 0},
        {"ITIMER_PROF every 1 ms, SA_RESTART", ITIMER_PROF, SIGPROF, 1000, SA_RESTART},
        {"ITIMER_PROF every 50 us", ITIMER_PROF, SIGPROF, 50, 0},
    };
    fault::LookEvery(50);
    OpenWatch w(path);
    ASSERT_NE(w.watch, nullptr) << "error " << errno;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct sigaction action {};
        action.sa_handler = CountTick;
        action.sa_flags = c.flags;
        sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        ASSERT_EQ(sigaction(c.signal, &action, &previous), 0);
        std::atomic<bool> stop{false};
        std::thread spinner([&] {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGALRM);
            sigaddset(&blocked, SIGPROF);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            // It yields: under valgrind, which runs one thread at a time, a
            // spinner that never does holds the waiter back for whole time
            // slices.  It still spends the process's CPU time.
            while (!stop.load()) std::this_thread::yield();
        });
        g_ticks.store(0);
        fault::ResetCounts();
        struct itimerval every {};
        every.it_interval.tv_usec = c.intervalUs;
        every.it_value.tv_usec = c.intervalUs;
        ASSERT_EQ(setitimer(c.timer, &every, nullptr), 0);
        const auto start = std::chrono::steady_clock::now();
        const int result = VekCtrlWatchWait(w.watch, seen, 300);
        const double waited = SecondsSince(start);
        const struct itimerval off {};
        setitimer(c.timer, &off, nullptr);
        stop.store(true);
        spinner.join();
        sigaction(c.signal, &previous, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_GE(waited, 0.29);
        EXPECT_LT(waited, 2.0);
        EXPECT_GE(g_ticks.load(), 10u) << "the timer hardly interrupted the wait";
        // About 7 (one at the start, one per 50 ms); one per interruption
        // would be hundreds.
        EXPECT_GE(Looks(), 3u) << g_ticks.load() << " interruptions";
        EXPECT_LE(Looks(), 30u) << g_ticks.load() << " interruptions";
        EXPECT_GE(fault::Calls(Kind::WatchPath), 2u) << "the periodic look did not follow the path";
    }
}

// Ten thousand watches in one process, each on a file of its own: they cost
// a descriptor each and the hub's few, every one of them has its
// notification (one inotify instance for all of them, so the user's limit
// of instances, 128 by default, is never met), and a write to one file wakes
// its waiter at once -- a look before the sleep and one after, as with a
// single watch -- while a write to another file wakes nobody.
TEST_F(WatchPosixTest, TenThousandWatchesCostADescriptorEachAndWakeAsOne) {
    constexpr int kWatches = 10000;
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit saved = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWatches + 200)
        GTEST_SKIP() << "skipped: at most " << limit.rlim_max << " descriptors";
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWatches + 200 : limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    struct Restore {
        const struct rlimit& saved;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } const restore{saved};

    CtrlRecord record{};
    record.sequence = seen;
    const auto bytes = RecordBytes(record);
    std::vector<std::string> paths;
    for (int i = 0; i < kWatches; ++i) {
        paths.push_back(dir.file("w" + std::to_string(i)));
        WriteBytes(paths.back(), bytes);
    }
    fault::LookEvery(600000);
    const int before = OpenDescriptorCount();
    std::vector<VekCtrlWatch*> watches;
    struct CloseAll {
        std::vector<VekCtrlWatch*>& watches;
        ~CloseAll() {
            for (VekCtrlWatch* w : watches) VekCtrlWatchClose(w);
        }
    } const closeAll{watches};
    int notified = 0;
    for (const std::string& p : paths) {
        watches.push_back(VekCtrlWatchOpen(p.c_str()));
        ASSERT_NE(watches.back(), nullptr) << "error " << errno << " at watch " << watches.size();
        notified += VekCtrlWatchNotifies(watches.back());
    }
    EXPECT_EQ(notified, kWatches);
    EXPECT_LE(OpenDescriptorCount() - before, kWatches + 3);

    const int mine = kWatches / 2;
    fault::ResetCounts();
    int result = 0;
    std::thread waiter([&] { result = VekCtrlWatchWait(watches[mine], seen, 20000); });
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (Looks() == 0 && std::chrono::steady_clock::now() < by) std::this_thread::yield();
    CtrlRecord other{};
    EXPECT_EQ(vek::SetCtrlRecord(paths[mine + 1].c_str(), &other), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Looks(), 1u) << "a write to another file woke the waiter";
    const auto written = std::chrono::steady_clock::now();
    EXPECT_EQ(vek::SetCtrlRecord(paths[mine].c_str(), &other), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_LT(SecondsSince(written), 2.0);
    EXPECT_EQ(Looks(), 2u);
}

// The watches of a process are found by their kernel watch descriptors,
// which one inotify instance hands out in rising order.  Watches kept open
// while hundreds of others open and close hold descriptors far apart, so
// that some share a place in the table and the ones after a freed place are
// moved back.  Through all of it every kept watch is still woken by a write
// to its own file (the look that stands in for lost notifications is far
// off): none was lost or mixed up with another.
TEST_F(WatchPosixTest, WatchesKeptWhileOthersComeAndGoAreEachWokenByTheirOwnFile) {
    fault::LookEvery(600000);
    CtrlRecord record{};
    record.sequence = seen;
    const auto bytes = RecordBytes(record);
    constexpr int kKept = 12;
    constexpr int kPassing = 40; // opened and closed between two kept ones
    std::vector<std::string> kept;
    std::vector<VekCtrlWatch*> watches;
    struct CloseAll {
        std::vector<VekCtrlWatch*>& watches;
        ~CloseAll() {
            for (VekCtrlWatch* w : watches) VekCtrlWatchClose(w);
        }
    } const closeAll{watches};
    const std::string passing = dir.file("passing");
    WriteBytes(passing, bytes);
    for (int k = 0; k < kKept; ++k) {
        kept.push_back(dir.file("kept" + std::to_string(k)));
        WriteBytes(kept.back(), bytes);
        watches.push_back(VekCtrlWatchOpen(kept.back().c_str()));
        ASSERT_NE(watches.back(), nullptr) << "error " << errno;
        ASSERT_EQ(VekCtrlWatchNotifies(watches.back()), 1);
        for (int p = 0; p < kPassing + 7 * k; ++p) {
            OpenWatch other(passing);
            ASSERT_NE(other.watch, nullptr);
        }
    }
    // Every kept watch wakes for its own file; then every other one is
    // closed, and the rest still do.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "all kept watches open" : "every other one closed");
        for (int k = 0; k < kKept; ++k) {
            if (watches[k] == nullptr) continue;
            SCOPED_TRACE("kept watch " + std::to_string(k));
            const std::int32_t before = RecordFromBytes(ReadBytes(kept[k])).sequence;
            std::promise<int> woken;
            auto result = woken.get_future();
            std::thread waiter(
                [&, k] { woken.set_value(VekCtrlWatchWait(watches[k], before, 20000)); });
            CtrlRecord next{};
            EXPECT_EQ(vek::SetCtrlRecord(kept[k].c_str(), &next), 0);
            EXPECT_EQ(result.wait_for(5s), std::future_status::ready) << "the write woke nobody";
            waiter.join();
            EXPECT_EQ(result.get(), 1);
        }
        for (int k = 0; k < kKept; k += 2) {
            VekCtrlWatchClose(watches[k]);
            watches[k] = nullptr;
        }
    }
    watches.erase(std::remove(watches.begin(), watches.end(), nullptr), watches.end());
}

// Watches of one file share the kernel's watch descriptor, whose mask is the
// union of theirs: a waiter that found the record locked asks for every
// close, one that did not asks for the writes' closes only.  A reader's
// close then wakes the two that found it locked and not the third; a watch
// that closes takes nothing from the others (whichever it is of them), and
// the one left still wakes for a write.
TEST_F(WatchPosixTest, WatchesOfOneFileEachGetWhatTheyAskedFor) {
    fault::LookEvery(600000);
    OpenWatch first(path), second(path), third(path);
    ASSERT_NE(first.watch, nullptr);
    ASSERT_NE(second.watch, nullptr);
    ASSERT_NE(third.watch, nullptr);
    CtrlRecord record{};
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
    const int reader = vek::OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect);
    ASSERT_GE(reader, 0);
    // The first two find the field changed and the record locked; the third
    // waits for a number past the one written.
    int results[3] = {0, 0, 0};
    std::thread lockedWaiters[2];
    VekCtrlWatch* const locked[2] = {first.watch, second.watch};
    for (int i = 0; i < 2; ++i) {
        lockedWaiters[i] =
            std::thread([&, i] { results[i] = VekCtrlWatchWait(locked[i], seen, 20000); });
    }
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (fault::Calls(Kind::WatchLockQuery) < 4 && std::chrono::steady_clock::now() < by)
        std::this_thread::yield();
    fault::ResetCounts();
    std::thread quiet([&] { results[2] = VekCtrlWatchWait(third.watch, record.sequence, -1); });
    while (Looks() == 0 && std::chrono::steady_clock::now() < by) std::this_thread::yield();
    const unsigned quietLooks = Looks();
    vek::UnlockAndCloseCtrlFile(reader);
    for (auto& t : lockedWaiters) t.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    // A woken third would have looked by now; the cancel ends its wait
    // without a look.
    std::this_thread::sleep_for(200ms);
    VekCtrlWatchCancel(third.watch);
    quiet.join();
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(quietLooks, 1u);
    // The reader's close woke the two (a look each); the third looked once
    // at its start and was woken by nothing.
    EXPECT_EQ(Looks(), 3u) << "the reader's close woke the waiter that had not asked for it";

    // Closing the watch that came first (last on the descriptor's list),
    // then the one that came last: the middle one still wakes for a write.
    VekCtrlWatchClose(first.watch);
    first.watch = nullptr;
    VekCtrlWatchClose(third.watch);
    third.watch = nullptr;
    seen = record.sequence;
    int result = 0;
    std::thread waiter([&] { result = VekCtrlWatchWait(second.watch, seen, 20000); });
    std::this_thread::sleep_for(100ms);
    const auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_LT(SecondsSince(written), 5.0);
}

// A watch on a missing file whose look fails: the wait ends with the
// system's reason.  The look's open of the path (refused), the look up of
// the directory (without notifications, every look makes it), the question
// what appeared (failing), a plain file where the directory was.
TEST_F(WatchPosixTest, AFailingLookForAMissingFileEndsTheWaitWithItsReason) {
    struct Case {
        const char* what;
        bool notifications;
        Kind kind;
        unsigned nth;
        int error;
        bool create; // the file is there when the wait starts
        bool directoryBecomesAFile;
        int reported;
    } const cases[] = {
        {"the look's open refused", true, Kind::WatchPath, 1, EACCES, false, false, EACCES},
        {"the directory's look-up refused", false, Kind::WatchPath, 2, ELOOP, false, false, ELOOP},
        {"what appeared, unanswered", true, Kind::WatchFileInfo, 1, EIO, true, false, EIO},
        {"a file where the directory was", true, Kind::Count, 0, 0, false, true, ENOENT},
        {"a file where the directory was, without notifications", false, Kind::Count, 0, 0, false,
         true, ENOENT},
    };
    fault::LookEvery(50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::Disarm();
        SetNotifications(c.notifications);
        const fs::path sub = dir.path() / "sub";
        fs::remove_all(sub);
        fs::create_directory(sub);
        const std::string at = (sub / "vek_ctrl.tmp").string();
        VekCtrlWatch* watch = VekCtrlWatchOpenEx(at.c_str(), VEK_CTRL_WATCH_MAY_BE_MISSING);
        ASSERT_NE(watch, nullptr) << "error " << errno;
        if (c.create) {
            CtrlRecord record{};
            ASSERT_EQ(vek::PutCtrlRecord(at.c_str(), &record), 0);
        }
        if (c.directoryBecomesAFile) {
            fs::remove(sub);
            WriteBytes(sub.string(), {});
        }
        if (c.kind != Kind::Count) fault::Arm(c.kind, c.nth, fault::Mode::FailOnce, c.error);
        errno = 0;
        EXPECT_EQ(VekCtrlWatchWait(watch, 0, 20000), -1);
        EXPECT_EQ(errno, c.reported);
        if (c.kind != Kind::Count) {
            EXPECT_EQ(fault::Injected(), 1u);
        }
        VekCtrlWatchClose(watch);
        fs::remove_all(sub);
    }
}

} // namespace
} // namespace vektest
