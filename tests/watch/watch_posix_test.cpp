// The watch where only POSIX systems can be asked: a cancel from a signal
// handler, a user who may only read the control file, the path changed above
// the file, no descriptors left, and each system call a wait makes failing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// Opening a watch takes three descriptors (the file, the wake-up, the
// notification).  With none free, or only the file's, the open fails with the
// system's reason and leaves no descriptor behind.
TEST_F(WatchPosixTest, OpenWithoutFreeDescriptorsFailsAndLeavesNoneBehind) {
    REQUIRE(WhyNoForkedChildren());
    struct Outcome {
        int opened; // no padding: the child hands these bytes over whole
        int error;
        int lowestFreeAfter;
        int lowestFreeBefore;
    };
    for (const int spare : {0, 1}) {
        const Outcome o = RunInChild<Outcome>([&] {
            Outcome r{false, 0, -1, -1};
            r.lowestFreeBefore = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(r.lowestFreeBefore);
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const struct rlimit saved = limit;
            limit.rlim_cur = static_cast<rlim_t>(r.lowestFreeBefore + spare);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return r;
            errno = 0;
            VekCtrlWatch* watch = VekCtrlWatchOpen(path.c_str());
            r.error = errno;
            r.opened = watch != nullptr;
            VekCtrlWatchClose(watch);
            ::setrlimit(RLIMIT_NOFILE, &saved);
            r.lowestFreeAfter = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return r;
        });
        SCOPED_TRACE(std::to_string(spare) + " free");
        ASSERT_GE(o.lowestFreeBefore, 0);
        EXPECT_FALSE(o.opened);
        EXPECT_EQ(o.error, EMFILE);
        EXPECT_EQ(o.lowestFreeAfter, o.lowestFreeBefore) << "a descriptor was left open";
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::Arm(c.kind, 1, c.mode, ENOSPC);
        OpenWatch w(path);
        ASSERT_NE(w.watch, nullptr) << "error " << errno;
        EXPECT_EQ(fault::Calls(Kind::WatchRearm), c.rearms);
        EXPECT_EQ(fault::Injected(), c.injected);
        fault::Disarm();
        EXPECT_EQ(VekCtrlWatchWait(w.watch, seen, 0), 0);
        EXPECT_EQ(Looks(), 1u);
        EXPECT_EQ(fault::Calls(Kind::WatchPath), c.notifying ? 0u : 1u);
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

} // namespace
} // namespace vektest
