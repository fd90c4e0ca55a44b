// The watch on a control file, on every system: what wakes a waiter, what
// must not, and how a wait ends otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "channel/exchange.h"
#include "fixture.h"
#include "test_support.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

fs::path WatchPeer() {
    return ExecutableDirectory() / ("vek_watch_peer" + PeerProgram().extension().string());
}

// Counts the record library's refused lock attempts in this process.
std::atomic<int> g_refused{0};
bool CountRefusal(int) {
    g_refused.fetch_add(1);
    return true;
}

class WatchTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        g_refused.store(0);
        vek::SetLockRetryHook(CountRefusal);
        CtrlRecord initial{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &initial), 0);
        seen = initial.sequence;
    }
    void TearDown() override {
        EndWaiting();
        vek::SetLockRetryHook(nullptr);
        VekCtrlWatchClose(watch);
        CtrlTest::TearDown();
    }
    void Open() {
        watch = VekCtrlWatchOpen(path.c_str());
        ASSERT_NE(watch, nullptr) << "error " << LastSystemError();
    }
    // Another descriptor's write, as a peer's would be.
    std::int32_t WriteFromHere() {
        CtrlRecord record{};
        EXPECT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
        return record.sequence;
    }
    // Waits in another thread; the future gives the result and the error.
    // A test that ends early (a failed assertion, an exception) cancels the
    // wait in TearDown instead of hanging in the future's destructor.
    std::future<std::pair<int, int>>& WaitInThread(int timeoutMs) {
        // `seen` as it is now: the test goes on to change it.
        waiting = std::async(std::launch::async, [this, timeoutMs, seenNow = seen] {
            const int result = VekCtrlWatchWait(watch, seenNow, timeoutMs);
            return std::pair<int, int>(result, result < 0 ? LastSystemError() : 0);
        });
        return waiting;
    }
    void EndWaiting() {
        if (waiting.valid() && waiting.wait_for(0s) != std::future_status::ready) {
            VekCtrlWatchCancel(watch);
            waiting.wait();
        }
        waiting = {};
    }

    VekCtrlWatch* watch = nullptr;
    std::int32_t seen = 0;
    std::future<std::pair<int, int>> waiting;
};

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

TEST_F(WatchTest, OpenRefusesWhatIsNoControlFileAndCreatesNothing) {
    const std::string missing = dir.file("missing.tmp");
    const std::string directory = dir.path().string();
    // Longer than any path the systems take (4096 bytes on Linux).
    const std::string tooLong = dir.file(std::string(5000, 'n'));
    struct Case {
        const char* what;
        const char* handle;
        int error;
    } const cases[] = {
        {"null handle", nullptr, WatchCodes::kInvalid},
        {"missing file", missing.c_str(), WatchCodes::kNoFile},
        {"directory", directory.c_str(), WatchCodes::kDirectory},
        {"a device", kNullDevice, WatchCodes::kNotAFile},
        {"path too long", tooLong.c_str(), WatchCodes::kTooLong},
    };
    for (const Case& c : cases) {
        for (const unsigned flags : {0u, VEK_CTRL_WATCH_MAY_BE_MISSING}) {
            // Missing is what the flag lets through.
            if (flags != 0 && c.handle == missing.c_str()) continue;
            ClearSystemError();
            EXPECT_EQ(VekCtrlWatchOpenEx(c.handle, flags), nullptr)
                << c.what << ", flags " << flags;
            EXPECT_EQ(LastSystemError(), c.error) << c.what << ", flags " << flags;
        }
    }
    EXPECT_FALSE(fs::exists(missing));
}

// Each system call of the open, failing: the open fails with the call's
// reason and leaves no descriptor or handle behind, and the next open, with
// the call going through, succeeds.
TEST_F(WatchTest, AFailingCallOfTheOpenFailsItWithItsReasonAndLeavesNothingOpen) {
    struct Case {
        const char* what;
        Kind kind;
        int error;    // 0: the fault plan's default
        int reported; // the last error the open leaves
    } const cases[] = {
        {"the file's open", Kind::WatchOpen, VEK_HOST_ERROR(EACCES, ERROR_ACCESS_DENIED),
         VEK_HOST_ERROR(EACCES, ERROR_ACCESS_DENIED)},
        {"what file it is", Kind::WatchFileInfo, 0, VEK_HOST_ERROR(EIO, ERROR_IO_DEVICE)},
#ifdef _WIN32
        // (On Linux a waiter sleeps on a futex, which no call makes; the
        // process's hub is tested in watch_posix_test.)
        {"the wake-up's creation", Kind::WatchWakeEvent, ERROR_NOT_ENOUGH_MEMORY,
         ERROR_NOT_ENOUGH_MEMORY},
#endif
    };
    // The mark moves with an open watch: the comparisons below can fail.
    const int idle = OpenHandleMark();
    Open();
    EXPECT_NE(OpenHandleMark(), idle) << "an open watch holds nothing";
    VekCtrlWatchClose(watch);
    watch = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = OpenHandleMark();
        fault::Arm(c.kind, 1, fault::Mode::FailOnce, c.error);
        ClearSystemError();
        EXPECT_EQ(VekCtrlWatchOpen(path.c_str()), nullptr);
        EXPECT_EQ(LastSystemError(), c.reported);
        EXPECT_EQ(fault::Injected(), 1u);
        EXPECT_EQ(OpenHandleMark(), before) << "the failed open left something open";
        Open(); // the plan's one failure is spent
        VekCtrlWatchClose(watch);
        watch = nullptr;
    }
}

// One system call of a look or of the sleep, failing: the wait ends at once
// with -1 and the call's reason (or, where the reason says the file is gone,
// with the watch's own for that), and the watch works again once the calls go
// through.  Without notifications, so that every look finds its way to the
// file again.
TEST_F(WatchTest, AFailingCallOfAWaitEndsItWithItsReason) {
    const int kGone = WatchCodes::kGone;
    struct Case {
        const char* what;
        Kind kind;
        unsigned nth; // the call from the wait's start
        int error;    // 0: the fault plan's default
        bool changed; // the field has moved on from the number the waiter saw
        int result;
        int reported; // the last error when the wait fails
    } const cases[] = {
        {"the field's read", Kind::WatchRead, 1, 0, false, -1,
         VEK_HOST_ERROR(EIO, ERROR_IO_DEVICE)},
        {"the field's read of a changed record", Kind::WatchRead, 1,
         VEK_HOST_ERROR(EINTR, ERROR_OPERATION_ABORTED), true, -1,
         VEK_HOST_ERROR(EINTR, ERROR_OPERATION_ABORTED)},
        {"the sleep", Kind::WatchSleep, 1, VEK_HOST_ERROR(ENOMEM, ERROR_INVALID_HANDLE), false, -1,
         VEK_HOST_ERROR(ENOMEM, ERROR_INVALID_HANDLE)},
        {"the way to the file, refused", Kind::WatchPath, 1,
         VEK_HOST_ERROR(EACCES, ERROR_ACCESS_DENIED), false, -1,
         VEK_HOST_ERROR(EACCES, ERROR_ACCESS_DENIED)},
        {"the way to the file, no file there", Kind::WatchPath, 1,
         VEK_HOST_ERROR(ENOENT, ERROR_FILE_NOT_FOUND), false, -1, kGone},
        {"the way to the file, no directory above it", Kind::WatchPath, 1,
         VEK_HOST_ERROR(ENOTDIR, ERROR_PATH_NOT_FOUND), true, -1, kGone},
        {"the way to the file, at the second look", Kind::WatchPath, 2,
         VEK_HOST_ERROR(ELOOP, ERROR_ACCESS_DENIED), false, -1,
         VEK_HOST_ERROR(ELOOP, ERROR_ACCESS_DENIED)},
#ifdef _WIN32
        // The look's own handle: what file it is.
        {"what file the look opened", Kind::WatchFileInfo, 1, 0, false, -1, ERROR_IO_DEVICE},
        // The end of the file at the field: no whole record, so no sequence
        // yet.
        {"the field's read at the end of the file", Kind::WatchRead, 1, ERROR_HANDLE_EOF, true, 0,
         0},
#endif
    };
    SetNotifications(false);
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t waitFor = c.changed ? seen + 1 : seen;
        fault::Arm(c.kind, c.nth, fault::Mode::FailOnce, c.error);
        ClearSystemError();
        EXPECT_EQ(VekCtrlWatchWait(watch, waitFor, c.result < 0 ? 20000 : 0), c.result);
        if (c.result < 0) {
            EXPECT_EQ(LastSystemError(), c.reported);
        }
        EXPECT_EQ(fault::Injected(), 1u) << "the failure was not met";
        fault::Disarm();
        EXPECT_EQ(VekCtrlWatchWait(watch, waitFor, 0), c.changed ? 1 : 0);
    }
}

// Both libraries' fault points follow the one plan of the process: a plan
// for the record library's write and one for the watch's read, made side by
// side, each fail their own call, and the counts of both are the test's.
TEST_F(WatchTest, OneFaultPlanServesBothLibraries) {
    Open();
    fault::Disarm();
    fault::Add(Kind::Write, 1, fault::Mode::FailOnce);
    fault::Add(Kind::WatchRead, 1, fault::Mode::FailOnce);
    CtrlRecord record{};
    EXPECT_NE(vek::SetCtrlRecord(path.c_str(), &record), 0) << "the write did not fail";
    ClearSystemError();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 20000), -1);
    EXPECT_EQ(LastSystemError(), VEK_HOST_ERROR(EIO, ERROR_IO_DEVICE));
    EXPECT_EQ(fault::Injected(), 2u);
    EXPECT_EQ(fault::Calls(Kind::Write), 1u);
    EXPECT_EQ(Looks(), 1u);
    // Both plans spent: the record is written and seen.
    seen = WriteFromHere();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen - 1, 0), 1);
    EXPECT_EQ(fault::Injected(), 2u);
}

TEST_F(WatchTest, NullWatchIsRefusedAndCloseOfNullIsHarmless) {
    ClearSystemError();
    EXPECT_EQ(VekCtrlWatchWait(nullptr, 0, 0), -1);
    EXPECT_EQ(LastSystemError(), WatchCodes::kInvalid);
    VekCtrlWatchCancel(nullptr);
    VekCtrlWatchClose(nullptr);
}

TEST_F(WatchTest, WatchingNeitherLocksNorWritesTheFile) {
    const auto before = ReadBytes(path);
    Open();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 50), 0);
    EXPECT_TRUE(LockIsFree(path));
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(WatchTest, TimeoutsEndAnUnchangedWait) {
    Open();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 0), 0);
    EXPECT_LT(SecondsSince(start), 2.0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 300), 0);
    EXPECT_GE(SecondsSince(start), 0.29);
    EXPECT_LT(SecondsSince(start), 5.0);
}

TEST_F(WatchTest, AChangeAlreadyThereReturnsAtOnceWhateverTheTimeout) {
    Open();
    for (const int timeout : {0, 100, -1}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VekCtrlWatchWait(watch, seen + 1, timeout), 1) << timeout;
        EXPECT_LT(SecondsSince(start), 2.0) << timeout;
    }
}

TEST_F(WatchTest, OwnWriteDoesNotWakeTheWriter) {
    Open();
    seen = WriteFromHere();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 200), 0);
}

// A reader's look (a read-only descriptor and a shared lock, as `vekctl
// show` takes) writes nothing: it must not wake a waiter, or an operator
// watching the file would cost every waiter a look per refresh.  Cancel,
// which a wait takes before it looks again, ends the wait: its looks are the
// one before its sleep and one per wake-up.
TEST_F(WatchTest, AReadersLookDoesNotWakeTheWaiter) {
    fault::LookEvery(600000);
    Open();
    fault::ResetCounts();
    auto& waiting = WaitInThread(-1);
    const auto lookedBy = std::chrono::steady_clock::now() + 10s;
    while (Looks() == 0 && std::chrono::steady_clock::now() < lookedBy) std::this_thread::yield();
    ASSERT_EQ(Looks(), 1u);
    for (int i = 0; i < 50; ++i) {
        const int reader = vek::OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect);
        ASSERT_GE(reader, 0);
        vek::UnlockAndCloseCtrlFile(reader);
    }
    VekCtrlWatchCancel(watch);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(-1, WatchCodes::kCancelled));
    EXPECT_EQ(Looks(), 1u) << "woken by a reader that wrote nothing";
}

// A change, once reported, costs the next wait nothing: a notification that
// comes after the waiter re-armed (Windows notifies a write and the close
// after it) must not end that wait's sleep for a look at what it saw
// already.  The pause before the next wait lets any such notification
// arrive; the wait is then cancelled: one look, the one before its sleep.
TEST_F(WatchTest, AReportedChangeCostsTheNextWaitNoWakeUp) {
    fault::LookEvery(600000);
    Open();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int32_t written = WriteFromHere();
        EXPECT_EQ(VekCtrlWatchWait(watch, seen, 10000), 1);
        seen = written;
        std::this_thread::sleep_for(300ms);
        fault::ResetCounts();
        auto& waiting = WaitInThread(-1);
        const auto lookedBy = std::chrono::steady_clock::now() + 10s;
        while (Looks() == 0 && std::chrono::steady_clock::now() < lookedBy)
            std::this_thread::yield();
        std::this_thread::sleep_for(300ms);
        VekCtrlWatchCancel(watch);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), std::make_pair(-1, WatchCodes::kCancelled));
        EXPECT_EQ(Looks(), 1u) << "woken again by the change it had reported";
    }
}

TEST_F(WatchTest, AFileShorterThanARecordCountsAsUnchanged) {
    WriteBytes(path,
               std::vector<unsigned char>(800, 0x11)); // holds a "sequence" but no whole record
    Open();
    EXPECT_EQ(VekCtrlWatchWait(watch, 0, 100), 0);
    WriteBytes(path, {});
    EXPECT_EQ(VekCtrlWatchWait(watch, 0, 100), 0);
}

TEST_F(WatchTest, AWriteWakesAWaiterThatHasNoLimit) {
    for (const bool notifications : {true, false}) {
        SetNotifications(notifications);
        EndWaiting();
        VekCtrlWatchClose(watch);
        Open();
        auto& waiting = WaitInThread(-1);
        std::this_thread::sleep_for(100ms);
        const auto start = std::chrono::steady_clock::now();
        seen = WriteFromHere();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << notifications;
        EXPECT_EQ(waiting.get().first, 1) << notifications;
        EXPECT_LT(SecondsSince(start), 5.0) << notifications;
    }
}

// The notification is set up from the path as the caller gave it: a bare
// name (in the current directory) and forward slashes as separators (which
// Windows takes as well) find the file's own directory, so a write wakes the
// waiter long before the look that stands in for lost notifications.
TEST_F(WatchTest, AWriteWakesTheWaiterWhateverFormThePathTakes) {
    struct CurrentDirectory {
        CurrentDirectory() : previous(fs::current_path()) {}
        ~CurrentDirectory() { fs::current_path(previous); }
        fs::path previous;
    } const restore;
    fault::LookEvery(600000);
    const TempDir elsewhere;
    struct Case {
        std::string handle;
        fs::path currentDirectory; // another than the file's, but for a bare name
    } const cases[] = {
        {fs::path(path).filename().string(), dir.path()},
        {fs::path(path).generic_string(), elsewhere.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        fs::current_path(c.currentDirectory);
        EndWaiting();
        VekCtrlWatchClose(watch);
        watch = VekCtrlWatchOpen(c.handle.c_str());
        ASSERT_NE(watch, nullptr) << "error " << LastSystemError();
        fault::ResetCounts();
        EXPECT_EQ(VekCtrlWatchWait(watch, seen, 300), 0);
        EXPECT_LE(Looks(), 3u) << "no notification: the waiter looks instead";
        auto& waiting = WaitInThread(20000);
        std::this_thread::sleep_for(100ms);
        seen = WriteFromHere();
        ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(waiting.get().first, 1);
    }
}

// An idle waiter sleeps: with notifications it looks at the file once a
// second at most; without them it falls back to looking every 10 ms.
TEST_F(WatchTest, AnIdleWaiterLooksOnceASecondOrEvery10MsWithoutNotifications) {
    for (const bool notifications : {true, false}) {
        SetNotifications(notifications);
        VekCtrlWatchClose(watch);
        Open();
        fault::ResetCounts();
        EXPECT_EQ(VekCtrlWatchWait(watch, seen, 1500), 0);
        const unsigned looks = Looks();
        if (notifications) {
            EXPECT_LE(looks, 3u);
        } else {
            EXPECT_GE(looks, 20u); // about 150, fewer on a loaded machine
        }
    }
}

TEST_F(WatchTest, CancelEndsTheWaitInProgressOrTheNextOneOnly) {
    Open();
    auto& waiting = WaitInThread(-1);
    std::this_thread::sleep_for(100ms);
    VekCtrlWatchCancel(watch);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(-1, WatchCodes::kCancelled));

    VekCtrlWatchCancel(watch); // before any wait: the next one ends
    VekCtrlWatchCancel(watch); // and a second cancel does not outlive it
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, -1), -1);
    EXPECT_EQ(LastSystemError(), WatchCodes::kCancelled);
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 100), 0);
    WriteFromHere();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 5000), 1);
}

TEST_F(WatchTest, RemovalOrReplacementOfTheFileEndsTheWait) {
    for (const bool replace : {false, true}) {
        EndWaiting();
        VekCtrlWatchClose(watch);
        watch = nullptr;
        CtrlRecord record{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &record), 0);
        seen = record.sequence;
        Open();
        auto& waiting = WaitInThread(-1);
        std::this_thread::sleep_for(100ms);
        if (replace) {
            const std::string other = dir.file("other.tmp");
            WriteBytes(other, RecordBytes(record)); // the same record, another file
            // Windows refuses to replace a file while any handle is open on
            // it, the waiter's own look too (it has the file open for a few
            // microseconds when the new file's creation wakes it): the
            // replacement is tried again, as an operator's would be.
            std::error_code refused;
            for (int attempt = 0; attempt < 100; ++attempt) {
                fs::rename(other, path, refused);
                if (!refused) break;
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_FALSE(refused) << refused.message();
        } else {
            fs::remove(path);
        }
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << replace;
        EXPECT_EQ(waiting.get(), std::make_pair(-1, WatchCodes::kGone)) << replace;
    }
}

// A writer caught between its write and its unlock: the new number is in the
// file, but the waiter must not report it before the unlock, or the Get that
// follows would be refused and pay the library's pause.
TEST_F(WatchTest, ARecordLockedMidWriteIsReportedOnlyAfterTheUnlock) {
    if (RunningUnderWine()) {
        GTEST_SKIP()
            << "Wine does not refuse the read of a locked range, and Windows has no other way "
               "to see a lock without taking one";
    }
    Open();
    const fs::path ready = dir.path() / "ready";
    Child holder({WatchPeer().string(), "hold-write", path, ready.string(), "1000",
                  std::to_string(seen + 7)});
    ASSERT_TRUE(WaitForFile(ready, 60s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 0), 0); // changed, but locked
    EXPECT_EQ(VekCtrlWatchWait(watch, seen, 20000), 1);
    const double waited = SecondsSince(start);
    CtrlRecord record{};
    EXPECT_EQ(vek::GetCtrlRecord(path.c_str(), &record), 0);
    EXPECT_EQ(record.sequence, seen + 7);
    EXPECT_EQ(g_refused.load(), 0) << "the Get after the wait met the lock";
    EXPECT_GT(waited, 0.3) << "reported while the writer still held the lock";
    EXPECT_EQ(holder.Wait(), 0);
}

// A reader that only looks but still locks (a read-only descriptor, a
// shared lock, as a tool of some other program's may take) holds the record
// while the waiter finds the field changed: the reader's close must end the
// wait, not the look that stands in for lost notifications (set far beyond
// the test's limits here).  Where a shared lock holds back no read (Windows,
// Wine) the wait ends before the close.
TEST_F(WatchTest, AReadersCloseEndsTheWaitThatFoundTheRecordLocked) {
    fault::LookEvery(600000);
    Open();
    WriteFromHere();
    for (const int holdMs : {0, 5, 50}) {
        SCOPED_TRACE("held " + std::to_string(holdMs) + " ms after the waiter's first look");
        const int reader = vek::OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect);
        ASSERT_GE(reader, 0);
        fault::ResetCounts();
        auto& waiting = WaitInThread(20000);
        const auto lookedBy = std::chrono::steady_clock::now() + 10s;
        while (Looks() == 0 && std::chrono::steady_clock::now() < lookedBy)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        const auto closed = std::chrono::steady_clock::now();
        vek::UnlockAndCloseCtrlFile(reader);
        ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
        const double late = SecondsSince(closed);
        EXPECT_EQ(waiting.get().first, 1);
        EXPECT_LT(late, 0.5) << "the close woke nobody; " << Looks() << " looks";
    }
}

TEST_F(WatchTest, AWriterBesideABusyWaiterNeverWaits) {
    Open();
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop.load()) {
            (void)VekCtrlWatchWait(watch, seen, 0);
            (void)VekCtrlWatchWait(watch, seen, 1);
        }
    });
    Child writer({WatchPeer().string(), "writer", path, "300"});
    const int status = writer.Wait();
    stop.store(true);
    waiter.join();
    EXPECT_EQ(status, 0) << "4: a lock attempt of the writer was refused";
}

// Two processes taking turns, each pausing at random before its writes and
// waits: a write that lands between a look and the sleep must not be lost
// (the round would time out), and no Get may meet the other side's lock.
// Ping starts once pong has made its first read: two first reads at once
// would meet each other's lock, which says nothing about the watch.
TEST_F(WatchTest, APingPongWithRandomPausesFinishesEveryRound) {
    const std::string rounds = "400";
    const fs::path ready = dir.path() / "pong-ready";
    Child pong({WatchPeer().string(), "pong", path, rounds, "7", ready.string()});
    ASSERT_TRUE(WaitForFile(ready, 60s));
    Child ping({WatchPeer().string(), "ping", path, rounds, "11"});
    // Under Wine a read passes another handle's lock, so a waiter there may
    // return before the writer's unlock when a loaded machine delays the
    // writer past the moment the waiter gives it: a refused lock attempt (4)
    // is then Wine's doing, and only the rounds are judged.
    const int ended[] = {ping.Wait(), pong.Wait()};
    for (const int status : ended) {
        if (RunningUnderWine() && status == 4) {
            RecordProperty("wine_refused_lock_attempts", "some");
            continue;
        }
        EXPECT_EQ(status, 0) << "3: a wait timed out, 4: a lock attempt was refused";
    }
    CtrlRecord record{};
    ASSERT_EQ(vek::LoadCtrlRecord(path.c_str(), &record), 0);
    EXPECT_EQ(std::memcmp(record.shortText, "PONG", 4), 0);
    EXPECT_EQ(record.valueB, 400);
}

} // namespace
} // namespace vektest
