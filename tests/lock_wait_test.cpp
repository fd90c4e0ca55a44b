// Waiting for the record lock: kLockAttempts attempts, kLockPauseMs apart.
// One give-up is waited out on the clock, to show the pauses are real; the
// others skip the pauses and count the attempts and pauses instead (the
// fault-injection variant counts both whether or not its pauses are skipped).
#include <cerrno>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "host_errors.h"
#include "common/fault_plan.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <csignal>
#include <sys/time.h>
#endif

namespace vektest {
namespace {

using vek::fault::Kind;

class LockWaitTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        stored = PatternRecord(40);
        WriteBytes(path, RecordBytes(stored));
    }
    // Lock attempts and pauses of this process since the counts were last reset.
    static unsigned LockAttempts() { return vek::fault::Calls(Kind::Lock); }
    static unsigned Pauses() { return vek::fault::Calls(Kind::Pause); }
    CtrlRecord stored;
};

// The one give-up waited out in real time: every pause lasts its kLockPauseMs.
TEST_F(LockWaitTest, HolderInAnotherProcessMakesTheCallGiveUpAfterTheLastAttempt) {
    Child holder = StartLockHolder(path, 30000);
    CtrlRecord record = PatternRecord(41);
    vek::fault::ResetCounts();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DllVekCtrlSet(path.c_str(), &record), -1);
    const std::uint32_t reason = HostError();
    const double elapsed = SecondsSince(start);
    EXPECT_EQ(LockAttempts(), static_cast<unsigned>(vek::kLockAttempts));
    EXPECT_EQ(Pauses(), static_cast<unsigned>(vek::kLockAttempts - 1));
    // A sleep never ends early on POSIX; on Windows it may by a timer tick
    // (under 16 ms).  The upper bound leaves room for a loaded machine and
    // Wine: a pause too many is told by the count above.
    EXPECT_GE(elapsed, (vek::kLockAttempts - 1) * (kLockPauseSeconds - 0.016));
    EXPECT_LT(elapsed, kLockGiveUpSeconds + 5.0);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
    EXPECT_EQ(reason, VEK_HOST_ERROR(EAGAIN, ERROR_LOCK_VIOLATION));
    EXPECT_EQ(LastSequence(), 0);
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(41)));
    EXPECT_FALSE(LockIsFree(path)) << "the holder's lock is untouched";
    EXPECT_EQ(ReadBytes(path), RecordBytes(stored));

    // The failure code stays through a later success.
    holder.Kill();
    EXPECT_EQ(DllVekCtrlGet(path.c_str(), &record), 0);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
}

TEST_F(LockWaitTest, LockReleasedDuringTheThirdPauseIsTakenAtTheFourthAttempt) {
    // Held through another descriptor of this same process.
    const int other = vek::platform::OpenFile(path.c_str());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(vek::platform::TryLockRange(other, 0, CTRL_RECORD_SIZE,
                                            vek::platform::LockKind::Exclusive));
    const auto start = std::chrono::steady_clock::now();
    std::thread releaser([other] {
        // Attempts fall at about 0, 1, 2 and 3 pauses, so a release at 2.5 leaves half a pause of
        // margin on either side. The product is formed first; 5 / 2 alone would truncate to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(vek::kLockPauseMs * 5 / 2));
        vek::platform::CloseFile(other);
    });
    CtrlRecord record;
    const int result = DllVekCtrlGet(path.c_str(), &record);
    const double elapsed = SecondsSince(start);
    releaser.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RecordBytes(record), RecordBytes(stored));
    // Released during the third pause: the fourth attempt, after three pauses.
    EXPECT_GT(elapsed, 3 * kLockPauseSeconds - 0.1);
    EXPECT_LT(elapsed, 3 * kLockPauseSeconds + 1.5);
}

TEST_F(LockWaitTest, HolderThroughAnotherDescriptorOfThisProcessIsWaitedForLikeAnyOther) {
    const int other = vek::platform::OpenFile(path.c_str());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(vek::platform::TryLockRange(other, 0, CTRL_RECORD_SIZE,
                                            vek::platform::LockKind::Exclusive));
    CtrlRecord record = PatternRecord(42);
    vek::fault::SkipPauses(true);
    vek::fault::ResetCounts();
    EXPECT_EQ(DllVekCtrlGet(path.c_str(), &record), -1);
    const std::uint32_t reason = HostError();
    // Every attempt made, each refused one but the last followed by a pause.
    EXPECT_EQ(LockAttempts(), static_cast<unsigned>(vek::kLockAttempts));
    EXPECT_EQ(Pauses(), static_cast<unsigned>(vek::kLockAttempts - 1));
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
    EXPECT_EQ(reason, VEK_HOST_ERROR(EAGAIN, ERROR_LOCK_VIOLATION));
    EXPECT_NE(vek::LastCtrlSystemError(), 0) << "the refusal of the last attempt is kept";
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(42))) << "nothing read";
    EXPECT_FALSE(LockIsFree(path))
        << "our own failed attempt did not release the other descriptor's lock";
    vek::platform::CloseFile(other);
    EXPECT_TRUE(LockIsFree(path));
}

TEST_F(LockWaitTest, KilledHolderLeavesNoLockBehind) {
    Child holder = StartLockHolder(path, 60000);
    EXPECT_FALSE(LockIsFree(path));
    holder.Kill();
    CtrlRecord record;
    vek::fault::ResetCounts();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DllVekCtrlGet(path.c_str(), &record), 0);
    EXPECT_LT(SecondsSince(start), kLockPauseSeconds / 2) << "first attempt succeeds";
    EXPECT_EQ(LockAttempts(), 1u);
    EXPECT_EQ(Pauses(), 0u);
}

#ifndef _WIN32
// A profiler's interval timer interrupts the pause between two lock attempts
// again and again; the pause still ends when it is due, not later or never.
// Pauses of 200 ms (shortened), three in a row, under a timer every 1 ms and
// every 50 us, in a child so that the signals reach nothing else.
TEST_F(LockWaitTest, APauseUnderAFastIntervalTimerEndsWhenItIsDue) {
    REQUIRE(WhyNoForkedChildren());
    for (const long intervalUs : {1000L, 50L}) {
        SCOPED_TRACE("a timer every " + std::to_string(intervalUs) + " us");
        struct Outcome {
            double seconds;
            std::uint64_t pauses; // no padding: the struct goes whole through a pipe
        };
        const Outcome outcome = RunInChild<Outcome>([intervalUs] {
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            sigaction(SIGALRM, &action, nullptr); // no SA_RESTART
            const itimerval timer{{0, intervalUs}, {0, intervalUs}};
            setitimer(ITIMER_REAL, &timer, nullptr);
            vek::fault::ResetCounts();
            vek::fault::ShortenPauses(200);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 3; ++i) vek::platform::SleepMilliseconds(vek::kLockPauseMs);
            const double seconds = SecondsSince(start);
            const itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
            return Outcome{seconds, vek::fault::Calls(Kind::Pause)};
        });
        EXPECT_EQ(outcome.pauses, 3u);
        EXPECT_GE(outcome.seconds, 0.6);
        // Due after 0.6 s; a loaded machine may add a little, never seconds.
        EXPECT_LT(outcome.seconds, 3.0);
    }
}
#endif

} // namespace
} // namespace vektest
