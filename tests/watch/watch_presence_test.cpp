// Who is there: a watch opened before its file exists, and a watch that
// follows the process on the other side -- on every system (also under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "channel/exchange.h"
#include "fixture.h"
#include "platform/platform.h"
#include "test_support.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

constexpr int kNotRunning = VEK_HOST_ERROR(ESRCH, ERROR_INVALID_PARAMETER);

class WatchPresenceTest : public CtrlTest {
protected:
    void TearDown() override {
        if (waiting.valid() && waiting.wait_for(0s) != std::future_status::ready) {
            VekCtrlWatchCancel(watch);
            waiting.wait();
        }
        VekCtrlWatchClose(watch);
        CtrlTest::TearDown();
    }
    void OpenMissing(const std::string& at) {
        ClearSystemError();
        watch = VekCtrlWatchOpenEx(at.c_str(), VEK_CTRL_WATCH_MAY_BE_MISSING);
        ASSERT_NE(watch, nullptr) << "error " << LastSystemError();
    }
    void OpenPresent() {
        CtrlRecord initial{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &initial), 0);
        seen = initial.sequence;
        watch = VekCtrlWatchOpen(path.c_str());
        ASSERT_NE(watch, nullptr) << "error " << LastSystemError();
    }
    std::int32_t WriteFromHere() {
        CtrlRecord record{};
        EXPECT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
        return record.sequence;
    }
    // The wait in another thread: its result and error.
    std::future<std::pair<int, int>>& WaitInThread(int timeoutMs, bool orEnd = false) {
        // `seen` as it is now: the test goes on to change it.
        waiting = std::async(std::launch::async, [this, timeoutMs, orEnd, seenNow = seen] {
            const int result = orEnd ? VekCtrlWatchWaitOrEnd(watch, seenNow, timeoutMs)
                                     : VekCtrlWatchWait(watch, seenNow, timeoutMs);
            return std::pair<int, int>(result, result < 0 ? LastSystemError() : 0);
        });
        return waiting;
    }
    // Waits until the waiter has made its first look.
    static void UntilLooked() {
        const auto by = std::chrono::steady_clock::now() + 10s;
        while (Looks() == 0 && std::chrono::steady_clock::now() < by) std::this_thread::yield();
    }
    // A process that ends by itself after `ms` milliseconds.
    static fs::path WatchPeer() {
        return ExecutableDirectory() / ProgramFileName("vek_watch_peer");
    }
    static Child Sleeper(int ms) {
        return Child({WatchPeer().string(), "sleep", std::to_string(ms)});
    }

    VekCtrlWatch* watch = nullptr;
    std::int32_t seen = 0;
    std::future<std::pair<int, int>> waiting;
};

TEST_F(WatchPresenceTest, OpenExRefusesUnknownFlagsAndAPathWithoutItsDirectory) {
    const std::string missing = dir.file("missing.tmp");
    const std::string noDirectory = JoinPath(dir.file("no-such-dir"), "vek_ctrl.tmp");
    const std::string plainFile = dir.file("plain");
    WriteBytes(plainFile, {});
    const std::string throughFile = JoinPath(plainFile, "vek_ctrl.tmp");
    struct Case {
        const char* what;
        const char* handle;
        unsigned flags;
        int error;
    } const cases[] = {
        {"null handle", nullptr, VEK_CTRL_WATCH_MAY_BE_MISSING, WatchCodes::kInvalid},
        {"an unknown flag", missing.c_str(), 0x2u, WatchCodes::kInvalid},
        {"an unknown flag beside the known one", missing.c_str(),
         VEK_CTRL_WATCH_MAY_BE_MISSING | 0x80000000u, WatchCodes::kInvalid},
        {"a missing file without the flag", missing.c_str(), 0, WatchCodes::kNoFile},
        {"a missing directory", noDirectory.c_str(), VEK_CTRL_WATCH_MAY_BE_MISSING,
         VEK_HOST_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)},
        {"a path through a file", throughFile.c_str(), VEK_CTRL_WATCH_MAY_BE_MISSING,
         VEK_HOST_ERROR(ENOTDIR, ERROR_PATH_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        ClearSystemError();
        EXPECT_EQ(VekCtrlWatchOpenEx(c.handle, c.flags), nullptr) << c.what;
        EXPECT_EQ(LastSystemError(), c.error) << c.what;
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WatchPresenceTest, NotifiesTellsWhetherTheWatchSleepsUntilTold) {
    EXPECT_EQ(VekCtrlWatchNotifies(nullptr), -1);
    EXPECT_EQ(LastSystemError(), WatchCodes::kInvalid);
    OpenPresent();
    EXPECT_EQ(VekCtrlWatchNotifies(watch), 1);
    VekCtrlWatchClose(watch);
    watch = nullptr;
    OpenMissing(dir.file("missing.tmp"));
    EXPECT_EQ(VekCtrlWatchNotifies(watch), 1);
    VekCtrlWatchClose(watch);
    watch = nullptr;
    SetNotifications(false);
    OpenMissing(dir.file("missing.tmp"));
    EXPECT_EQ(VekCtrlWatchNotifies(watch), 0);
}

// A watch opened before its file exists: the file's creation wakes the
// waiter (not the look that stands in for lost notifications, set far beyond
// the test's limits), a file without a whole record yet does not end the
// wait, and once there the file is followed as an ordinary watch's: its
// writes wake, its removal ends the wait.  The file comes by each way a host
// makes it: created and written in place, or written elsewhere and renamed to
// its name.  Without notifications the looks every 10 ms find it.
TEST_F(WatchPresenceTest, AWatchOnAMissingFileWakesWhenTheFileAppearsWithARecord) {
    for (const bool notifications : {true, false}) {
        for (const bool renamed : {false, true}) {
            SCOPED_TRACE(std::string(renamed ? "renamed into place" : "created in place") +
                         (notifications ? "" : ", without notifications"));
            fault::Reset();
            fault::LookEvery(notifications ? 600000 : 0);
            SetNotifications(notifications);
            VekCtrlWatchClose(watch);
            watch = nullptr;
            fs::remove(path);
            OpenMissing(path);
            EXPECT_EQ(VekCtrlWatchNotifies(watch), notifications ? 1 : 0);
            seen = 0;
            EXPECT_EQ(VekCtrlWatchWait(watch, seen, 0), 0);

            // A file too short to hold a record: there, but no sequence yet.
            const std::string other = dir.file("other.tmp");
            if (renamed) {
                WriteBytes(other, std::vector<unsigned char>(100, 0x11));
                fs::rename(other, path);
            } else {
                WriteBytes(path, {});
            }
            EXPECT_EQ(VekCtrlWatchWait(watch, seen, 200), 0);

            auto& waiting = WaitInThread(20000);
            std::this_thread::sleep_for(100ms);
            CtrlRecord record{};
            record.sequence = 41; // stamped anew by the library, never 0
            const auto start = std::chrono::steady_clock::now();
            if (renamed) {
                ASSERT_EQ(vek::PutCtrlRecord(other.c_str(), &record), 0);
                std::error_code refused;
                for (int attempt = 0; attempt < 100; ++attempt) {
                    // Windows refuses to replace a file while a look has it
                    // open: the replacement is tried again.
                    fs::rename(other, path, refused);
                    if (!refused) break;
                    std::this_thread::sleep_for(10ms);
                }
                ASSERT_FALSE(refused) << refused.message();
            } else {
                ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &record), 0); // fills the empty file
            }
            ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
            if (renamed) {
                // The renamed file is another than the short one the watch
                // had taken: its replacement ends the wait.
                EXPECT_EQ(waiting.get(), std::make_pair(-1, WatchCodes::kGone));
                continue;
            }
            EXPECT_EQ(waiting.get(), std::make_pair(1, 0));
            EXPECT_LT(SecondsSince(start), 5.0);

            seen = WriteFromHere();
            auto& next = WaitInThread(20000);
            std::this_thread::sleep_for(100ms);
            const std::int32_t last = WriteFromHere();
            ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(next.get(), std::make_pair(1, 0));
            seen = last;
            fs::remove(path);
            EXPECT_EQ(VekCtrlWatchWait(watch, seen, 20000), -1);
            EXPECT_EQ(LastSystemError(), WatchCodes::kGone);
        }
    }
}

// The file that comes first is the one followed, whole record or not; a
// whole record that arrives by rename straight into the missing name wakes
// the waiter as a creation does.
TEST_F(WatchPresenceTest, ARecordRenamedToTheMissingNameWakesTheWaiter) {
    fault::LookEvery(600000);
    OpenMissing(path);
    auto& waiting = WaitInThread(20000);
    std::this_thread::sleep_for(100ms);
    const std::string other = dir.file("other.tmp");
    CtrlRecord record{};
    ASSERT_EQ(vek::PutCtrlRecord(other.c_str(), &record), 0);
    const auto start = std::chrono::steady_clock::now();
    fs::rename(other, path);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(1, 0));
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(VekCtrlWatchWait(watch, record.sequence, 0), 0);
}

TEST_F(WatchPresenceTest, ProcessRunsByTheOwnerRule) {
    EXPECT_EQ(VekCtrlWatchProcessRuns(0), 0);
    EXPECT_EQ(VekCtrlWatchProcessRuns(kGonePid), 0);
    EXPECT_EQ(VekCtrlWatchProcessRuns(vek::platform::CurrentProcessId()), 1);
    Child running = Sleeper(30000);
    EXPECT_EQ(VekCtrlWatchProcessRuns(running.pid()), 1);
    Child ended = Sleeper(0);
    ended.WaitEnded(); // kept, not reaped: a zombie, a process object still held
    EXPECT_EQ(VekCtrlWatchProcessRuns(ended.pid()), 0);
    EXPECT_EQ(ended.Wait(), 0);
}

// What TrackProcess refuses: a null watch, an id no process has, a process
// that has ended but is still kept, one reaped.  pid 0 stops following.
TEST_F(WatchPresenceTest, TrackProcessRefusesWhatDoesNotRun) {
    OpenPresent();
    ClearSystemError();
    EXPECT_EQ(VekCtrlWatchTrackProcess(nullptr, vek::platform::CurrentProcessId()), -1);
    EXPECT_EQ(LastSystemError(), WatchCodes::kInvalid);
    Child kept = Sleeper(0);
    kept.WaitEnded();
    Child reaped = Sleeper(0);
    ASSERT_EQ(reaped.Wait(), 0);
    struct Case {
        const char* what;
        std::uint32_t pid;
    } const cases[] = {
        {"an id above any in use", kGonePid},
        {"an ended process still kept", kept.pid()},
        {"a reaped process", reaped.pid()},
    };
    for (const bool handles : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (handles ? "" : ", followed by its id"));
            fault::Disarm();
            if (!handles)
                FailEvery(Kind::WatchProcess, VEK_HOST_ERROR(ENOSYS, ERROR_ACCESS_DENIED));
            ClearSystemError();
            EXPECT_EQ(VekCtrlWatchTrackProcess(watch, c.pid), -1);
            EXPECT_EQ(LastSystemError(), kNotRunning);
            // Nothing is followed: a wait is a plain one.
            EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 0), 0);
        }
    }
    fault::Disarm();
    EXPECT_EQ(VekCtrlWatchTrackProcess(watch, 0), 0);
    EXPECT_EQ(kept.Wait(), 0);
}

// A followed process that ends: WaitOrEnd returns 2 soon after (a pidfd or a
// process handle ends the sleep; where neither can be had, the probe once a
// second finds it), long before its time limit, and every WaitOrEnd after
// says so again.  A plain Wait on the same watch never returns 2.
TEST_F(WatchPresenceTest, WaitOrEndReturnsSoonAfterTheFollowedProcessEnds) {
    struct Case {
        const char* what;
        bool notifications;
        int refusal; // the hold's failure (0: none); the id is probed then
        double within;
    } const cases[] = {
        {"held", true, 0, 5.0},
        {"held, without notifications", false, 0, 5.0},
        {"no hold to be had", true, VEK_HOST_ERROR(ENOSYS, ERROR_ACCESS_DENIED), 6.0},
        {"the hold refused otherwise", true, VEK_HOST_ERROR(EMFILE, ERROR_NOT_ENOUGH_MEMORY), 6.0},
    };
    fault::LookEvery(600000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::Disarm();
        SetNotifications(c.notifications);
        VekCtrlWatchClose(watch);
        OpenPresent();
        fault::ResetCounts();
        if (c.refusal != 0) FailEvery(Kind::WatchProcess, c.refusal);
        Child other = Sleeper(300);
        ASSERT_EQ(VekCtrlWatchTrackProcess(watch, other.pid()), 0) << "error " << LastSystemError();
        EXPECT_EQ(fault::Injected(), c.refusal != 0 ? 1u : 0u);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 20000), VEK_CTRL_WATCH_ENDED);
        EXPECT_LT(SecondsSince(start), c.within);
        const unsigned looks = Looks();
        // A held process ends the sleep: a look before it and one after
        // (without notifications, one every 10 ms).
        if (c.refusal == 0 && c.notifications) {
            EXPECT_LE(looks, 3u);
        }
        // The end is kept: again at once, and never from a plain Wait.
        EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 20000), VEK_CTRL_WATCH_ENDED);
        fault::ResetCounts();
        EXPECT_EQ(VekCtrlWatchWait(watch, seen, 300), 0);
        if (c.notifications) {
            EXPECT_LE(Looks(), 3u) << "a plain Wait woken by the ended process";
        }
        EXPECT_EQ(other.Wait(), 0);
    }
}

// A change and the end, both there: the change is reported first, so the
// caller reads the last record, and the next wait reports the end.  The
// writer has ended (not reaped) before the wait starts.
TEST_F(WatchPresenceTest, AChangeBeatsTheEndOfTheProcessThatWroteIt) {
    OpenPresent();
    fault::LookEvery(600000);
    Child writer({WatchPeer().string(), "writer", path, "1", "200"});
    ASSERT_EQ(VekCtrlWatchTrackProcess(watch, writer.pid()), 0) << "error " << LastSystemError();
    writer.WaitEnded();
    EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 20000), 1);
    CtrlRecord record{};
    ASSERT_EQ(vek::GetCtrlRecord(path.c_str(), &record), 0);
    EXPECT_NE(record.sequence, seen);
    EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, record.sequence, 20000), VEK_CTRL_WATCH_ENDED);
    EXPECT_EQ(writer.Wait(), 0);
}

// A waiter asleep in WaitOrEnd is woken by the end; following stopped (pid
// 0), or another process followed instead, the first one's end wakes nobody.
TEST_F(WatchPresenceTest, TheEndOfAProcessNoLongerFollowedEndsNoWait) {
    OpenPresent();
    Child second = Sleeper(30000);
    for (const std::uint32_t next : {0u, second.pid()}) {
        SCOPED_TRACE(next == 0 ? "stopped" : "another followed");
        Child first = Sleeper(200);
        ASSERT_EQ(VekCtrlWatchTrackProcess(watch, first.pid()), 0);
        ASSERT_EQ(VekCtrlWatchTrackProcess(watch, next), 0);
        first.WaitEnded();
        EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 300), 0);
        EXPECT_EQ(first.Wait(), 0);
    }
    second.Kill();
    EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 20000), VEK_CTRL_WATCH_ENDED);
}

// A waiter asleep when the process ends, in another thread, as a peer's
// main loop is: woken within a generous bound, by the end and not by a time
// limit.
TEST_F(WatchPresenceTest, TheEndWakesAWaiterAsleepWithoutLimit) {
    OpenPresent();
    fault::LookEvery(600000);
    Child other = Sleeper(30000);
    ASSERT_EQ(VekCtrlWatchTrackProcess(watch, other.pid()), 0);
    fault::ResetCounts();
    auto& waiting = WaitInThread(-1, true);
    UntilLooked();
    std::this_thread::sleep_for(100ms);
    other.Kill(); // ended, and reaped: on Windows once the system lets its id go
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_LT(SecondsSince(ended), 2.0);
    EXPECT_EQ(waiting.get(), std::make_pair(VEK_CTRL_WATCH_ENDED, 0));
    EXPECT_LE(Looks(), 2u);
}

// Two watches, each following a process of its own: the end of one ends
// only its own watch's wait, whichever of them followed first, and each
// lets its process go when it stops following or closes.
TEST_F(WatchPresenceTest, EachWatchIsWokenByTheEndOfItsOwnProcessOnly) {
    OpenPresent();
    VekCtrlWatch* other = VekCtrlWatchOpen(path.c_str());
    ASSERT_NE(other, nullptr) << "error " << LastSystemError();
    struct CloseOther {
        VekCtrlWatch* watch;
        ~CloseOther() { VekCtrlWatchClose(watch); }
    } const closeOther{other};
    fault::LookEvery(600000);
    for (const bool mineFirst : {true, false}) {
        SCOPED_TRACE(mineFirst ? "this watch followed first" : "the other followed first");
        Child ending = Sleeper(200);
        Child staying = Sleeper(30000);
        if (mineFirst) {
            ASSERT_EQ(VekCtrlWatchTrackProcess(watch, ending.pid()), 0);
            ASSERT_EQ(VekCtrlWatchTrackProcess(other, staying.pid()), 0);
        } else {
            ASSERT_EQ(VekCtrlWatchTrackProcess(other, staying.pid()), 0);
            ASSERT_EQ(VekCtrlWatchTrackProcess(watch, ending.pid()), 0);
        }
        EXPECT_EQ(VekCtrlWatchWaitOrEnd(watch, seen, 20000), VEK_CTRL_WATCH_ENDED);
        EXPECT_EQ(VekCtrlWatchWaitOrEnd(other, seen, 300), 0);
        EXPECT_EQ(ending.Wait(), 0);
        // Stopped in the other order than they began.
        EXPECT_EQ(VekCtrlWatchTrackProcess(mineFirst ? watch : other, 0), 0);
        EXPECT_EQ(VekCtrlWatchTrackProcess(mineFirst ? other : watch, 0), 0);
        staying.Kill();
        EXPECT_EQ(VekCtrlWatchWaitOrEnd(other, seen, 300), 0);
    }
    // A watch closed while it follows a process, beside one that follows
    // another: the other still learns of its own process's end.
    Child first = Sleeper(30000);
    Child second = Sleeper(300);
    ASSERT_EQ(VekCtrlWatchTrackProcess(other, second.pid()), 0);
    ASSERT_EQ(VekCtrlWatchTrackProcess(watch, first.pid()), 0);
    VekCtrlWatchClose(watch);
    watch = nullptr;
    EXPECT_EQ(VekCtrlWatchWaitOrEnd(other, seen, 20000), VEK_CTRL_WATCH_ENDED);
    EXPECT_EQ(second.Wait(), 0);
}

} // namespace
} // namespace vektest
