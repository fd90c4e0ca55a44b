// The Windows waiter while a transfer holds the lock: Windows refuses the
// read of a locked range, and nothing marks the unlock, so the waiter looks
// again, backing off.  Wine never refuses such a read: the refusal is made
// here by the test variant's switch on the watch's ReadFile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "channel/exchange.h"
#include "fixture.h"
#include "platform/windows_headers.h"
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
    while (Looks() == 0 && std::chrono::steady_clock::now() < lookedBy)
        std::this_thread::yield();
    const auto unlocked = std::chrono::steady_clock::now();
    fault::Clear(Kind::WatchRead);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const double late = SecondsSince(unlocked);
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_LT(late, 0.2);
}

} // namespace
} // namespace vektest
