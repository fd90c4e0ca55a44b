// The Windows waiter while a transfer holds the lock: Windows refuses the
// read of a locked range, and nothing marks the unlock, so the waiter looks
// again, backing off.  Wine never refuses such a read: the refusal is made
// here by the test variant's fault point on the watch's ReadFile.  And the
// ways only the Windows layer has: the re-arm of the change notification and
// the probe that tells Wine from Windows itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "channel/exchange.h"
#include "fixture.h"
#include "common/windows_headers.h"
#include "test_support.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

class WatchWindowsTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        CtrlRecord initial{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &initial), 0);
        seen = initial.sequence;
        watch = VekCtrlWatchOpen(path.c_str());
        ASSERT_NE(watch, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        fault::Clear(Kind::WatchRead);
        if (waiting.valid() && waiting.wait_for(0s) != std::future_status::ready) {
            VekCtrlWatchCancel(watch);
            waiting.wait();
        }
        VekCtrlWatchClose(watch);
        CtrlTest::TearDown();
    }

    VekCtrlWatch* watch = nullptr;
    std::int32_t seen = 0;
    std::future<int> waiting;
};

// A lock held for a second, as a stopped or slow holder keeps it: the waiter
// looks after 1, 2, 4 ... ms, then every 50 ms -- about 26 looks in the
// second, where looking at every timer tick made 64 (Windows) or a thousand
// (Wine).  After the unlock it returns within one period.
TEST_F(WatchWindowsTest, AHeldLockCostsTheWaiterFewLooksAndItReturnsSoonAfterTheUnlock) {
    CtrlRecord record{};
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0); // the field has changed
    FailEvery(Kind::WatchRead, ERROR_LOCK_VIOLATION);
    fault::ResetCounts();
    const auto held = std::chrono::steady_clock::now();
    waiting =
        std::async(std::launch::async, [this] { return VekCtrlWatchWait(watch, seen, 30000); });
    std::this_thread::sleep_for(1s);
    const unsigned looks = Looks();
    const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - held)
                            .count();
    const auto unlocked = std::chrono::steady_clock::now();
    fault::Clear(Kind::WatchRead);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const double late = SecondsSince(unlocked);
    EXPECT_EQ(waiting.get(), 1);
    // Seven looks in the first 63 ms, then one each 50 ms; a few more for
    // the change notifications of the write before.
    EXPECT_LE(looks, 10 + static_cast<unsigned>(heldMs / 50))
        << "in " << heldMs << " ms the waiter did not back off";
    EXPECT_GE(looks, 2u) << "the refusal was never seen";
    EXPECT_LT(late, 0.5) << "the unlock was seen late";
    RecordProperty("looks_while_held", static_cast<int>(looks));
}

// A short transfer is still seen at once: the first looks after a refusal
// come within milliseconds.
TEST_F(WatchWindowsTest, AShortTransferIsSeenSoonAfterItsUnlock) {
    CtrlRecord record{};
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
    FailEvery(Kind::WatchRead, ERROR_LOCK_VIOLATION);
    fault::ResetCounts();
    waiting =
        std::async(std::launch::async, [this] { return VekCtrlWatchWait(watch, seen, 30000); });
    const auto lookedBy = std::chrono::steady_clock::now() + 10s;
    while (Looks() == 0 && std::chrono::steady_clock::now() < lookedBy) std::this_thread::yield();
    const auto unlocked = std::chrono::steady_clock::now();
    fault::Clear(Kind::WatchRead);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const double late = SecondsSince(unlocked);
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_LT(late, 0.2);
}

// The re-arm of the change notification, failing after a write has fired
// it: the wait ends with the call's reason rather than sleeping without the
// notification, and the next wait re-arms it.
TEST_F(WatchWindowsTest, AFailingReArmAfterANotificationEndsTheWait) {
    fault::LookEvery(600000); // only the notification ends the sleep
    CtrlRecord record{};
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0); // fires the notification
    fault::Arm(Kind::WatchRearm, 1, fault::Mode::FailOnce, ERROR_INVALID_HANDLE);
    ClearSystemError();
    EXPECT_EQ(VekCtrlWatchWait(watch, record.sequence, 20000), -1);
    EXPECT_EQ(LastSystemError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(fault::Injected(), 1u);
    EXPECT_EQ(VekCtrlWatchWait(watch, record.sequence, 0), 0);
    EXPECT_EQ(fault::Calls(Kind::WatchRearm), 2u) << "the next wait did not re-arm";
}

// The probe for Wine, failing at either of its calls: the watch takes itself
// for one on Windows itself, whose reads show the locks, and reports a new
// number at once, where under Wine it first gives the writer a moment.
TEST_F(WatchWindowsTest, AFailingProbeForWineTakesTheWayOfWindowsItself) {
    if (!RunningUnderWine()) GTEST_SKIP() << "the probe finds Windows itself";
    struct Case {
        const char* what;
        unsigned failing; // the probe's call that fails (1: GetModuleHandleA); 0: none
        unsigned probes;  // its calls made
        unsigned moments; // the moments given to the writer of a changed record
    } const cases[] = {
        {"the probe answering", 0, 2, 1},
        {"GetModuleHandleA failing", 1, 1, 0},
        {"GetProcAddress failing", 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VekCtrlWatchClose(watch);
        fault::Disarm();
        if (c.failing != 0) fault::Add(Kind::WatchWineProbe, c.failing, fault::Mode::FailOnce);
        watch = VekCtrlWatchOpen(path.c_str());
        ASSERT_NE(watch, nullptr) << "error " << GetLastError();
        EXPECT_EQ(fault::Calls(Kind::WatchWineProbe), c.probes);
        EXPECT_EQ(fault::Injected(), c.failing != 0 ? 1u : 0u);
        EXPECT_EQ(VekCtrlWatchWait(watch, seen + 1, 0), 1);
        EXPECT_EQ(fault::Calls(Kind::WatchWineMoment), c.moments);
    }
}

// A wait that ends because the path names another file now, or because the
// look at that file failed, leaves no handle on it: the file can be replaced
// again at the first attempt and removed at once (a handle left open made
// the next replacement fail with ERROR_ACCESS_DENIED and kept a removal
// pending until the watch closed).  Each way is taken through the look at a
// file renamed over the watched one: its identity differs, or the question
// for it fails.
TEST_F(WatchWindowsTest, AWaitThatEndsHoldsNothingOfTheNewFile) {
    struct Case {
        const char* what;
        bool infoFails; // the look's question what file it opened fails
        int error;
    } const cases[] = {
        {"replaced", false, ERROR_FILE_NOT_FOUND},
        {"the look's question failing", true, ERROR_IO_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VekCtrlWatchClose(watch);
        CtrlRecord record{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &record), 0);
        watch = VekCtrlWatchOpen(path.c_str());
        ASSERT_NE(watch, nullptr) << "error " << GetLastError();
        const std::string other = dir.file("other.tmp");
        ASSERT_EQ(vek::PutCtrlRecord(other.c_str(), &record), 0);
        ASSERT_TRUE(::MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
            << GetLastError();
        if (c.infoFails) fault::Arm(Kind::WatchFileInfo, 1, fault::Mode::FailOnce);
        ClearSystemError();
        EXPECT_EQ(VekCtrlWatchWait(watch, record.sequence, 20000), -1);
        EXPECT_EQ(LastSystemError(), static_cast<DWORD>(c.error));
        fault::Disarm();
        ASSERT_EQ(vek::PutCtrlRecord(other.c_str(), &record), 0);
        EXPECT_TRUE(::MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
            << "the second replacement was refused: error " << GetLastError();
        EXPECT_TRUE(::DeleteFileA(path.c_str())) << GetLastError();
        EXPECT_FALSE(fs::exists(path)) << "the removal stays pending";
    }
}

} // namespace
} // namespace vektest
