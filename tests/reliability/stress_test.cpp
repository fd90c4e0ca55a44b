// Several processes hammering one control file with Sets and Gets of records
// that check themselves: nothing read may be torn, stale or foreign, keptValue
// never moves, and the file stays one record long.
#include <chrono>
#include <cstring>
#include <random>
#include <array>

#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "reliability_support.h"

namespace vektest {
namespace {

using vekrel::WorkerStats;

constexpr std::int32_t kKept = 0x4B3E7A11;

class StressTest : public vekrel::SharedRecordTest<kKept> {};

TEST_F(StressTest, ProcessesExchangeWholeRecordsOnly) {
    const auto workers = static_cast<std::size_t>(vekrel::EnvKnob("VEK_STRESS_WORKERS", 4));
    const auto ops = static_cast<std::uint64_t>(vekrel::EnvKnob("VEK_STRESS_OPS", 3000));
    ASSERT_GE(workers, 2u);
    // Writer 0 is the record put there by SetUp; workers are 1..n.
    WorkerStats* stats = vekrel::SharedStats(workers + 1);
    const auto start = std::chrono::steady_clock::now();

    // A fixed array, not a vector: a forked worker ends with _exit, and a heap
    // block of the parent's that only a register pointed at would count as
    // leaked in it under valgrind.
    std::array<pid_t, 64> pids{};
    ASSERT_LE(workers, pids.size());
    for (std::size_t w = 1; w <= workers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vekrel::WorkerLoop(path.c_str(), static_cast<std::uint32_t>(w), ops, kKept, &stats[w],
                               std::random_device{}() ^ (w << 20));
            _exit(0);
        }
        pids[w - 1] = pid;
    }
    for (std::size_t w = 1; w <= workers; ++w) {
        const pid_t pid = pids[w - 1];
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    const double seconds = SecondsSince(start);

    const vekrel::Totals t = vekrel::Sum(stats, workers + 1);
    vekrel::ReportFigure(
        "stress: " + std::to_string(workers) + " processes, " + std::to_string(t.transfers()) +
        " transfers done (" + std::to_string(t.sets) + " Sets, " + std::to_string(t.gets) +
        " Gets) in " + std::to_string(static_cast<int>(seconds)) +
        " s; failures: " + t.FailureText() + "; torn records: " + std::to_string(t.torn) +
        ", stale or lost: " + std::to_string(t.stale) + ", keptValue changed: " +
        std::to_string(t.keptChanged) + ", wrong file size: " + std::to_string(t.badSize));

    // A lock never obtained in ten attempts is the only failure contention
    // may cause, and even that should be rare; any other code is a fault.
    vekrel::ExpectWholeRecordsOnly(t);
    EXPECT_LE(t.failures[vek::CTRL_ERR_LOCK] * 100, t.transfers());
    EXPECT_EQ(t.transfers() + t.failed(), workers * ops);
    for (std::size_t w = 1; w <= workers; ++w) {
        EXPECT_GT(stats[w].sets.load(), 0u) << "worker " << w << " never wrote";
    }

    // The last write is in the file, whole, keptValue untouched.
    CtrlRecord last;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &last), 0);
    std::uint32_t writer = 0, counter = 0;
    ASSERT_TRUE(vekrel::IsWhole(last, &writer, &counter));
    ASSERT_GE(writer, 1u);
    ASSERT_LE(writer, workers);
    EXPECT_EQ(counter, stats[writer].lastWritten.load()) << "the last write of writer " << writer;
    EXPECT_EQ(last.keptValue, kKept);
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(CTRL_RECORD_SIZE));
    EXPECT_TRUE(LockIsFree(path));
}

// keptValue only ever changes through Puts (here raised by one process, one
// step at a time); a Set carries over the value it read in the same locked
// step as its write, so no process may ever see keptValue fall, and the file
// ends with the last value put.
TEST_F(StressTest, SetsNeverUndoAPutOfKeptValue) {
    const auto workers = static_cast<std::size_t>(vekrel::EnvKnob("VEK_STRESS_WORKERS", 4));
    const auto ops = static_cast<std::uint64_t>(vekrel::EnvKnob("VEK_STRESS_OPS", 3000));
    const std::size_t keeper = workers + 1;
    WorkerStats* stats = vekrel::SharedStats(workers + 2);
    auto* done = static_cast<std::atomic<int>*>(static_cast<void*>(vekrel::SharedStats(1)));
    const auto start = std::chrono::steady_clock::now();

    std::array<pid_t, 65> pids{};
    ASSERT_LT(workers, pids.size());
    for (std::size_t w = 1; w <= keeper; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (w != keeper) {
                vekrel::WorkerLoop(path.c_str(), static_cast<std::uint32_t>(w), ops, kKept,
                                   &stats[w], std::random_device{}() ^ (w << 20),
                                   /*keptRises=*/true);
                _exit(0);
            }
            for (std::int32_t next = kKept + 1; done->load() == 0; ++next) {
                CtrlRecord record = vekrel::MakeRecord(static_cast<std::uint32_t>(w),
                                                       static_cast<std::uint32_t>(next));
                record.keptValue = next;
                if (vek::PutCtrlRecord(path.c_str(), &record) == 0) {
                    stats[w].sets.fetch_add(1);
                    stats[w].lastWritten.store(static_cast<std::uint64_t>(next));
                } else {
                    stats[w].failures[vek::LastCtrlError() & 7].fetch_add(1);
                }
                usleep(200);
            }
            _exit(0);
        }
        pids[w - 1] = pid;
    }
    for (std::size_t w = 1; w <= keeper; ++w) {
        if (w == keeper) done->store(1);
        int status = 0;
        ASSERT_EQ(waitpid(pids[w - 1], &status, 0), pids[w - 1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process status " << status;
    }

    const vekrel::Totals t = vekrel::Sum(stats, workers + 2);
    vekrel::ReportFigure("stress with Puts: " + std::to_string(workers) +
                         " processes and one raising "
                         "keptValue through " +
                         std::to_string(stats[keeper].sets.load()) + " Puts, " +
                         std::to_string(t.transfers()) + " transfers done in " +
                         std::to_string(static_cast<int>(SecondsSince(start))) +
                         " s; failures: " + t.FailureText() +
                         "; keptValue seen falling: " + std::to_string(t.keptChanged) +
                         ", torn records: " + std::to_string(t.torn) +
                         ", stale or lost: " + std::to_string(t.stale));
    vekrel::ExpectWholeRecordsOnly(t);
    EXPECT_LE(t.failures[vek::CTRL_ERR_LOCK] * 100, t.transfers());
    EXPECT_GT(stats[keeper].sets.load(), 0u);

    CtrlRecord last;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &last), 0);
    std::uint32_t writer = 0, counter = 0;
    ASSERT_TRUE(vekrel::IsWhole(last, &writer, &counter));
    EXPECT_EQ(last.keptValue, static_cast<std::int32_t>(stats[keeper].lastWritten.load()));
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(CTRL_RECORD_SIZE));
}

} // namespace
} // namespace vektest
