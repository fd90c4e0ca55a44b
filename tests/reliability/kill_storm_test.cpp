// Workers killed with SIGKILL at random moments, some of them frozen with
// SIGSTOP while they hold the record lock and killed there: the others go on,
// no lock outlives its holder and no torn record is ever read.
#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "common/fault_plan.h"
#include "reliability_support.h"

namespace vektest {
namespace {

using vekrel::WorkerStats;
using namespace std::chrono_literals;

constexpr std::int32_t kKept = 0x2F00D5E7;
constexpr std::size_t kMaxSpawns = 4096;

class KillStormTest : public vekrel::SharedRecordTest<kKept> {
protected:
    void SetUp() override {
        SharedRecordTest::SetUp();
        stats = vekrel::SharedStats(kMaxSpawns);
    }
    void TearDown() override {
        for (auto& w : live) {
            kill(w.pid, SIGKILL);
            waitpid(w.pid, nullptr, 0);
        }
    }

    struct Worker {
        pid_t pid;
        std::uint32_t writer;
    };

    // A worker that runs until killed.  With `stopKind` it freezes itself
    // with SIGSTOP at its `stopAt`th call of that kind, inside a transfer.
    Worker Spawn(bool stopper, vek::fault::Kind stopKind, unsigned stopAt) {
        const auto writer = static_cast<std::uint32_t>(++spawned);
        if (writer >= kMaxSpawns) {
            ADD_FAILURE() << "too many workers";
            return {-1, 0};
        }
        const std::uint64_t seed = rng();
        const pid_t pid = fork();
        if (pid == 0) {
            if (stopper) vek::fault::Arm(stopKind, stopAt, vek::fault::Mode::StopOnce);
            vekrel::WorkerLoop(path.c_str(), writer, 0, kKept, &stats[writer], seed);
            _exit(0);
        }
        EXPECT_GT(pid, 0);
        return {pid, writer};
    }

    // Kills and reaps; a worker must die of our SIGKILL, not of its own accord
    // (a worker that stops early has found something wrong or crashed).
    void KillAndReap(const Worker& w) {
        kill(w.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "worker " << w.writer << " ended with status " << status;
    }

    void ExpectAllAlive() {
        for (const auto& w : live) {
            int status = 0;
            EXPECT_EQ(waitpid(w.pid, &status, WNOHANG), 0)
                << "worker " << w.writer << " ended by itself, status " << status;
        }
    }

    std::uint64_t Transfers() const { return vekrel::Sum(stats, spawned + 1).transfers(); }

    std::mt19937_64 rng{std::random_device{}()};
    WorkerStats* stats = nullptr;
    std::size_t spawned = 0;
    std::vector<Worker> live;
};

TEST_F(KillStormTest, KilledWorkersLeaveNoLockAndNoTornRecord) {
    const auto workers = static_cast<std::size_t>(vekrel::EnvKnob("VEK_KILL_WORKERS", 4));
    const long rounds = vekrel::EnvKnob("VEK_KILL_ROUNDS", 60);
    const long stopEvery = 5; // every fifth round freezes a worker inside its transfer
    const auto start = std::chrono::steady_clock::now();

    for (std::size_t i = 0; i < workers; ++i) live.push_back(Spawn(false, {}, 0));

    long kills = 0, stoppedHolders = 0, parentChecks = 0, killedInCall = 0;
    double longestRelease = 0;
    for (long round = 1; round <= rounds; ++round) {
        const std::size_t victim = rng() % live.size();
        if (round % stopEvery == 0) {
            // Replace the victim by a worker that freezes inside a transfer:
            // before the read of a Get or Set, or before the write of a Set.
            KillAndReap(live[victim]);
            ++kills;
            const auto kind =
                (round / stopEvery) % 2 ? vek::fault::Kind::Read : vek::fault::Kind::Write;
            const Worker stopper = Spawn(true, kind, 1 + static_cast<unsigned>(rng() % 40));
            live[victim] = stopper;
            int status = 0;
            pid_t got = 0;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while ((got = waitpid(stopper.pid, &status, WUNTRACED | WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_EQ(got, stopper.pid) << "the worker never stopped";
            ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
            // Frozen with the lock held: nobody can take it.
            EXPECT_FALSE(vekrel::RawLockIsFree(path))
                << "stopped inside a transfer without the lock";
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
            EXPECT_FALSE(vekrel::RawLockIsFree(path));
            KillAndReap(stopper);
            ++kills;
            ++stoppedHolders;
            // The lock died with its holder: the next attempt gets it, unless a
            // live worker has just taken it for a transfer of its own (which
            // lasts microseconds), so a few quick attempts are allowed.
            const auto released = std::chrono::steady_clock::now();
            bool free = false;
            for (int attempt = 0; attempt < 200 && !(free = vekrel::RawLockIsFree(path));
                 ++attempt) {
                std::this_thread::sleep_for(1ms);
            }
            longestRelease = std::max(longestRelease, SecondsSince(released));
            EXPECT_TRUE(free) << "the killed holder's lock outlived it";
            live[victim] = Spawn(false, {}, 0);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
            // Seen just before the kill (the worker may move on in between).
            if (stats[live[victim].writer].busy.load() != 0) ++killedInCall;
            KillAndReap(live[victim]);
            ++kills;
            live[victim] = Spawn(false, {}, 0);
        }
        ExpectAllAlive();

        // The parent reads too: whatever it gets is whole.
        CtrlRecord record;
        if (DllVekCtrlGet(path.c_str(), &record) == 0) {
            std::uint32_t w = 0, c = 0;
            EXPECT_TRUE(vekrel::IsWhole(record, &w, &c)) << "torn record read by the parent";
            EXPECT_EQ(record.keptValue, kKept);
            ++parentChecks;
        }
    }

    // The others went on: transfers keep being made with the storm over.
    const std::uint64_t before = Transfers();
    const auto waitUntil = std::chrono::steady_clock::now() + 5s;
    while (Transfers() < before + 100 && std::chrono::steady_clock::now() < waitUntil) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(Transfers(), before + 100) << "the surviving workers made no progress";
    ExpectAllAlive();
    for (const auto& w : live) KillAndReap(w);
    live.clear();

    const vekrel::Totals t = vekrel::Sum(stats, spawned + 1);
    vekrel::ReportFigure(
        "kill storm: " + std::to_string(spawned) + " worker processes (" + std::to_string(workers) +
        " at a time), " + std::to_string(kills) + " killed with SIGKILL, " +
        std::to_string(stoppedHolders) + " of them frozen while holding the lock and " +
        std::to_string(killedInCall) + " seen inside a library call just before the kill; " +
        std::to_string(t.transfers()) + " transfers done, failures: " + t.FailureText() +
        "; lock free again after a holder's death within " +
        std::to_string(static_cast<int>(longestRelease * 1000)) + " ms; torn records: " +
        std::to_string(t.torn) + ", stale or lost: " + std::to_string(t.stale) + " in " +
        std::to_string(static_cast<int>(SecondsSince(start))) + " s");

    vekrel::ExpectWholeRecordsOnly(t);
    EXPECT_GT(parentChecks, 0);

    // Every process is gone: the lock is free and the file holds one whole
    // record, a write that some worker made and none of its later ones lost.
    EXPECT_TRUE(vekrel::RawLockIsFree(path));
    CtrlRecord last;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &last), 0);
    std::uint32_t writer = 0, counter = 0;
    ASSERT_TRUE(vekrel::IsWhole(last, &writer, &counter));
    EXPECT_GE(counter, stats[writer].lastWritten.load());
    EXPECT_EQ(last.keptValue, kKept);
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(CTRL_RECORD_SIZE));
}

} // namespace
} // namespace vektest
