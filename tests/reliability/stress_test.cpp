// Several processes hammering one control file with Sets and Gets of records
// that check themselves: nothing read may be torn, stale or foreign, keptValue
// never moves, and the file stays one record long.
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "reliability_support.h"

namespace vektest {
namespace {

using vekrel::WorkerStats;

constexpr std::int32_t kKept = 0x4B3E7A11;

class StressTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        CtrlRecord first = vekrel::MakeRecord(0, 0);
        first.keptValue = kKept;
        WriteBytes(path, RecordBytes(first));
    }
};

TEST_F(StressTest, ProcessesExchangeWholeRecordsOnly) {
    const auto workers = static_cast<std::size_t>(vekrel::EnvKnob("VEK_STRESS_WORKERS", 4));
    const auto ops = static_cast<std::uint64_t>(vekrel::EnvKnob("VEK_STRESS_OPS", 3000));
    ASSERT_GE(workers, 2u);
    // Writer 0 is the record put there by SetUp; workers are 1..n.
    WorkerStats* stats = vekrel::SharedStats(workers + 1);
    const auto start = std::chrono::steady_clock::now();

    std::vector<pid_t> pids;
    for (std::size_t w = 1; w <= workers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vekrel::WorkerLoop(path.c_str(), static_cast<std::uint32_t>(w), ops, kKept, &stats[w],
                               std::random_device{}() ^ (w << 20));
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    const double seconds = SecondsSince(start);

    const vekrel::Totals t = vekrel::Sum(stats, workers + 1);
    vekrel::ReportFigure("stress: " + std::to_string(workers) + " processes, " +
                         std::to_string(t.transfers()) + " transfers done (" +
                         std::to_string(t.sets) + " Sets, " + std::to_string(t.gets) +
                         " Gets) in " + std::to_string(static_cast<int>(seconds)) +
                         " s; failures: " + t.FailureText() + "; torn records: " +
                         std::to_string(t.torn) + ", stale or lost: " + std::to_string(t.stale) +
                         ", keptValue changed: " + std::to_string(t.keptChanged) +
                         ", wrong file size: " + std::to_string(t.badSize));

    EXPECT_EQ(t.torn, 0u);
    EXPECT_EQ(t.stale, 0u);
    EXPECT_EQ(t.keptChanged, 0u);
    EXPECT_EQ(t.badSize, 0u);
    // A lock never obtained in ten attempts is the only failure contention
    // may cause, and even that should be rare; any other code is a fault.
    for (int code = 0; code < 8; ++code) {
        if (code != vek::CTRL_ERR_LOCK) {
            EXPECT_EQ(t.failures[code], 0u) << "code " << code;
        }
    }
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

} // namespace
} // namespace vektest
