// Threads of one process using the library at once.  Every call opens its
// own descriptor, so the record lock orders the threads as it orders
// processes.  Built with ThreadSanitizer in CI as well, from the library's
// test variant (slowed closes, short pauses between lock attempts).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/attach.h"
#include "fixture.h"
#include "host_errors.h"
#include "common/fault_plan.h"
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

// --- The sequence counter ------------------------------------------------------------------

// Threads taking turns at the lock, two reading before each write and one
// writing only.  Every transfer leaves the counter at the file's number before
// it unlocks, so with no other process writing each Set stamps exactly one
// above the record it replaces: the stamps are the numbers after the first,
// each once, and rise in each thread's own order above all it saw.  The closes
// are slowed down so that other threads often take the lock between a
// transfer's unlock and its return: a number taken over there would put the
// counter back under a Set stamped meanwhile, and a later Set would repeat it.
TEST_F(ThreadTest, EachSetStampsOneAboveTheRecordItReplaces) {
    const int rounds = static_cast<int>(vekrel::EnvKnob("VEK_THREAD_STAMP_ROUNDS", 300));
    constexpr int kThreads = 3;
    vek::fault::SlowCloses(200);
    vek::fault::ShortenPauses(2);
    CtrlRecord start;
    ASSERT_EQ(vek::GetCtrlRecord(path.c_str(), &start), 0);
    const std::int32_t first = start.sequence;

    struct Transfer {
        bool set;
        std::int32_t sequence;
    };
    std::vector<Transfer> done[kThreads];
    std::atomic<int> failed{0}, lockedOut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        done[t].reserve(2 * static_cast<std::size_t>(rounds));
        threads.emplace_back([&, t] {
            // A transfer refused at every attempt (a thread held up with the
            // lock) did nothing, stamped nothing and took nothing over.
            auto failure = [&] {
                (HostError() == VEK_HOST_ERROR(EAGAIN, ERROR_LOCK_VIOLATION) ? lockedOut : failed)
                    .fetch_add(1);
            };
            for (int i = 0; i < rounds; ++i) {
                CtrlRecord r = vekrel::MakeRecord(static_cast<std::uint32_t>(t + 1),
                                                  static_cast<std::uint32_t>(i));
                if (t != 0) {
                    if (DllVekCtrlGet(path.c_str(), &r) != 0) {
                        failure();
                        continue;
                    }
                    done[t].push_back({false, r.sequence});
                }
                if (DllVekCtrlSet(path.c_str(), &r) != 0) {
                    failure();
                    continue;
                }
                done[t].push_back({true, r.sequence});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);

    std::vector<std::int32_t> stamps;
    int notAbove = 0, fellBack = 0;
    for (const std::vector<Transfer>& transfers : done) {
        std::int32_t highest = first;
        for (const Transfer& x : transfers) {
            if (x.set) {
                notAbove += x.sequence <= highest;
                stamps.push_back(x.sequence);
            } else {
                fellBack += x.sequence < highest;
            }
            highest = std::max(highest, x.sequence);
        }
    }
    std::sort(stamps.begin(), stamps.end());
    const std::size_t sets = stamps.size();
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    const std::size_t repeated = sets - stamps.size();
    vekrel::ReportFigure("stamps: " + std::to_string(sets) + " Sets of " +
                         std::to_string(kThreads) + " threads, " + std::to_string(repeated) +
                         " stamps repeated, " + std::to_string(notAbove) +
                         " not above what their thread saw before, " +
                         std::to_string(lockedOut.load()) + " transfers locked out");
    EXPECT_EQ(repeated, 0u) << "a Set stamped a number another had stamped";
    EXPECT_EQ(notAbove, 0) << "a Set stamped a number its own thread had seen already";
    EXPECT_EQ(fellBack, 0) << "a Get read an older record than its thread had seen";
    ASSERT_FALSE(stamps.empty());
    EXPECT_GT(sets, static_cast<std::size_t>(kThreads * rounds / 2));
    EXPECT_EQ(stamps.front(), first + 1);
    EXPECT_EQ(stamps.back(), first + static_cast<std::int32_t>(stamps.size()))
        << "numbers were skipped";
    CtrlRecord last;
    ASSERT_EQ(vek::LoadCtrlRecord(path.c_str(), &last), 0);
    EXPECT_EQ(last.sequence, stamps.back());
    EXPECT_EQ(LastSequence(), stamps.back());
}

// --- Attach ----------------------------------------------------------------------------------

class ThreadAttachTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        std::error_code ec;
        fs::remove(ctrl, ec);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(ctrl, ec);
        CtrlTest::TearDown();
    }
    // The control file beside this test binary, where attach puts it.
    const std::string ctrl = (ExecutableDirectory() / "vek_ctrl.tmp").string();
};

// Threads of one process attaching at once, as often as a test can start them
// together: one attach is the process's, the others find it recorded and are
// refused.  The closes are slowed down, so that an attach whose decision and
// write were two transfers would let every thread decide before any wrote.
// Half the rounds start from a record that names this process's own id
// before it has attached: left by an ended process whose id came round.
TEST_F(ThreadAttachTest, ThreadsAttachingAtOnceMakeOneClient) {
    constexpr int kThreads = 4;
    const int rounds = static_cast<int>(vekrel::EnvKnob("VEK_THREAD_ATTACH_ROUNDS", 20));
    vek::fault::SlowCloses(300);
    vek::fault::ShortenPauses(2);
    const std::uint32_t self = vek::platform::CurrentProcessId();
    for (int round = 0; round < rounds; ++round) {
        const bool ownIdLeftOver = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) +
                     (ownIdLeftOver ? ", a record of our own id left over" : ", no file"));
        std::error_code ec;
        fs::remove(ctrl, ec);
        if (ownIdLeftOver) {
            CtrlRecord left = PatternRecord(9);
            left.ownerPid = self;
            left.sequence = 500;
            WriteBytes(ctrl, RecordBytes(left));
        }
        vek::g_attached.store(false);
        PresetState(0);

        std::atomic<int> ready{0};
        const char* handles[kThreads] = {};
        std::uint32_t reasons[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                handles[t] = DllVekCtrlInitClient();
                reasons[t] = HostError();
            });
        }
        for (std::thread& thread : threads) thread.join();
        int attached = 0;
        for (int t = 0; t < kThreads; ++t) {
            if (handles[t] != nullptr) {
                ++attached;
                EXPECT_EQ(handles[t], vek::g_ctrlFilePath);
            } else {
                EXPECT_EQ(reasons[t], VEK_HOST_ERROR(EBUSY, ERROR_BUSY)) << "thread " << t;
            }
        }
        EXPECT_EQ(attached, 1) << "threads of one process attached " << attached << " times";
        const CtrlRecord now = RecordFromBytes(ReadBytes(ctrl));
        EXPECT_EQ(now.ownerPid, self);
        EXPECT_EQ(now.valueA, 0) << "not an initial record";
        EXPECT_EQ(now.sequence, ownIdLeftOver ? 501 : 1);
        EXPECT_TRUE(vek::g_attached.load());
        // Attached now: the record of our own id is ours, and attach is refused.
        EXPECT_EQ(DllVekCtrlInitClient(), nullptr);
        EXPECT_EQ(HostError(), VEK_HOST_ERROR(EBUSY, ERROR_BUSY));
        if (HasFailure()) break;
    }
}

// vekctl init's step (the same function) racing a host's attach: the record
// it writes names a running process, so exactly one of the two may write,
// and the file names the one that did.
TEST_F(ThreadAttachTest, InitRacingAnAttachLetsOneOfThemWrite) {
    const int rounds = static_cast<int>(vekrel::EnvKnob("VEK_THREAD_ATTACH_ROUNDS", 20));
    vek::fault::SlowCloses(300);
    vek::fault::ShortenPauses(2);
    const std::uint32_t self = vek::platform::CurrentProcessId();
    const std::uint32_t other = vekrel::RunningProcessId();
    ASSERT_NE(other, self);
    int hostWon = 0, initWon = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::error_code ec;
        fs::remove(ctrl, ec);
        vek::g_attached.store(false);
        PresetState(0);
        std::atomic<int> ready{0};
        const char* handle = nullptr;
        int initResult = 1;
        vek::TakeOver initFound{};
        std::thread host([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            handle = DllVekCtrlInitClient();
        });
        std::thread init([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            CtrlRecord written;
            initResult = vek::AttachRecord(ctrl.c_str(), other, false, &written, &initFound);
        });
        host.join();
        init.join();
        EXPECT_NE(handle != nullptr, initResult == 0) << "both or neither wrote";
        const CtrlRecord now = RecordFromBytes(ReadBytes(ctrl));
        if (handle != nullptr) {
            ++hostWon;
            EXPECT_EQ(now.ownerPid, self);
            EXPECT_EQ(initFound, vek::TakeOver::OwnerAlive);
        } else if (initResult == 0) {
            ++initWon;
            EXPECT_EQ(now.ownerPid, other);
        }
        EXPECT_EQ(now.sequence, 1);
        if (HasFailure()) break;
    }
    vekrel::ReportFigure("attach beside init: " + std::to_string(rounds) + " rounds, the host " +
                         "wrote in " + std::to_string(hostWon) + ", init in " +
                         std::to_string(initWon));
}

// A handle held by one thread while another's attach is refused over and over:
// the buffer is filled once and never written again, so the holder never sees
// it blank or part written.
TEST_F(ThreadAttachTest, ARefusedAttachLeavesTheHandleAsItWas) {
    const char* handle = DllVekCtrlInitClient();
    ASSERT_NE(handle, nullptr);
    const std::string expected = handle;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> reads{0}, changed{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The way a host uses it: as a string, on and on.
            if (std::strcmp(handle, expected.c_str()) != 0) changed.fetch_add(1);
            reads.fetch_add(1);
            // Under valgrind, which runs one thread at a time, a reader that
            // never yields holds the attaching thread back for whole time
            // slices at each of its system calls.
            std::this_thread::yield();
        }
    });
    const int attempts = static_cast<int>(vekrel::EnvKnob("VEK_THREAD_REATTACHES", 2000));
    int refused = 0;
    for (int i = 0; i < attempts; ++i) refused += DllVekCtrlInitClient() == nullptr;
    stop.store(true);
    reader.join();
    EXPECT_EQ(refused, attempts);
    EXPECT_EQ(changed.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_EQ(std::string(handle), expected);
    EXPECT_EQ(RecordFromBytes(ReadBytes(ctrl)).ownerPid, vek::platform::CurrentProcessId());
}

} // namespace
} // namespace vektest
