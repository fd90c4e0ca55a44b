// Two threads of one process using the library at once.  Every call opens its
// own descriptor, so the record lock orders the threads as it orders
// processes.  Built with ThreadSanitizer in CI as well.
#include <chrono>
#include <thread>

#include "fixture.h"
#include "reliability_support.h"

namespace vektest {
namespace {

constexpr std::int32_t kKept = 0x7E1A0B0C;

class ThreadTest : public vekrel::SharedRecordTest<kKept> {};

TEST_F(ThreadTest, TwoThreadsExchangeWholeRecordsOnly) {
    const auto ops = static_cast<std::uint64_t>(vekrel::EnvKnob("VEK_THREAD_OPS", 2000));
    vekrel::WorkerStats* stats = vekrel::SharedStats(3);
    const auto start = std::chrono::steady_clock::now();
    std::thread a([&] { vekrel::WorkerLoop(path.c_str(), 1, ops, kKept, &stats[1], 11); });
    std::thread b([&] { vekrel::WorkerLoop(path.c_str(), 2, ops, kKept, &stats[2], 22); });
    a.join();
    b.join();
    const vekrel::Totals t = vekrel::Sum(stats, 3);
    vekrel::ReportFigure(
        "threads: 2 threads of one process, " + std::to_string(t.transfers()) +
        " transfers done in " + std::to_string(static_cast<int>(SecondsSince(start))) +
        " s; failures: " + t.FailureText() + "; torn records: " + std::to_string(t.torn) +
        ", stale or lost: " + std::to_string(t.stale));
    vekrel::ExpectWholeRecordsOnly(t);
    EXPECT_LE(t.failures[vek::CTRL_ERR_LOCK] * 100, t.transfers());
    EXPECT_GT(stats[1].sets.load(), 0u);
    EXPECT_GT(stats[2].sets.load(), 0u);

    CtrlRecord last;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &last), 0);
    std::uint32_t writer = 0, counter = 0;
    ASSERT_TRUE(vekrel::IsWhole(last, &writer, &counter));
    ASSERT_TRUE(writer == 1 || writer == 2);
    EXPECT_EQ(counter, stats[writer].lastWritten.load());
    EXPECT_EQ(last.keptValue, kKept);
}

// A transfer held open in one thread makes the other thread's call wait for
// it, and that call then sees what the first one wrote.
TEST_F(ThreadTest, ALockHeldByOneThreadMakesTheOtherWait) {
    const int fd = vek::OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    CtrlRecord seen;
    int result = 1;
    const auto start = std::chrono::steady_clock::now();
    double waited = 0;
    std::thread reader([&] {
        result = DllVekCtrlGet(path.c_str(), &seen);
        waited = SecondsSince(start);
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_FALSE(done.load()) << "the other thread read while the record was locked";
    CtrlRecord written = vekrel::MakeRecord(9, 9);
    written.keptValue = kKept;
    EXPECT_EQ(vek::WriteCtrlRecord(fd, &written), CTRL_RECORD_SIZE);
    vek::UnlockAndCloseCtrlFile(fd);
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RecordBytes(seen), RecordBytes(written));
    // It got the lock at an attempt after the release: the second or third
    // (attempts are 1000 ms apart), never the first.
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 5.0);
}

} // namespace
} // namespace vektest
