// The observer's read where only POSIX systems can be asked: a FIFO and a
// device refused without blocking, another user's file read or refused, a
// classic process lock seen as a transfer's, and each Linux call that a
// read waiting for a transfer makes failing.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <optional>
#include <thread>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/exchange.h"
#include "fixture.h"
#include "numbered_record.h"
#include "read_support.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

#ifdef VEK_CTRL_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace vektest {
namespace {

using namespace std::chrono_literals;

class RecordReadPosixTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        stored = NumberedRecord(5);
        WriteBytes(path, RecordBytes(stored));
    }
    CtrlRecord stored{};
};

// A FIFO without a writer (an open for reading would wait for one), a
// device and an endless file: refused at once, nothing read, nothing left
// open.
TEST_F(RecordReadPosixTest, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    REQUIRE(WhyNoFifos());
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(MakeFifo(fifo));
    for (const std::string& target : {fifo, std::string("/dev/null"), EndlessFile()}) {
        SCOPED_TRACE(target);
        const int descriptors = OpenDescriptorCount();
        auto reading = std::async(std::launch::async, [&target] {
            CtrlRecord record = Filled();
            const int result = VekCtrlWatchRead(target.c_str(), &record, 0);
            return std::make_pair(result, result < 0 ? errno : 0);
        });
        ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the read blocked";
        EXPECT_EQ(reading.get(), std::make_pair(-1, EINVAL));
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
}

// Another user's file: read when it may read it, refused with EACCES when it
// may not.
TEST_F(RecordReadPosixTest, AnotherUserReadsWhatItMayAndIsRefusedTheRest) {
    REQUIRE_ROOT();
    REQUIRE(WhyNoForkedChildren());
    struct Outcome {
        int result;
        int error;
        int whole; // an int: a bool would leave padding unset, sent whole through a pipe
    };
    for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
        SCOPED_TRACE(mode == 0644 ? "a file all may read" : "a file only its owner may read");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const std::string target = path;
        const std::vector<unsigned char> expected = RecordBytes(stored);
        const Outcome o = RunInChild<Outcome>(
            [&target, &expected] {
                CtrlRecord record = Filled();
                const int result = VekCtrlWatchRead(target.c_str(), &record, 1000);
                return Outcome{result, result < 0 ? errno : 0,
                               RecordBytes(record) == expected ? 1 : 0};
            },
            ChildUser::Unprivileged);
        if (mode == 0644) {
            EXPECT_EQ(o.result, CTRL_RECORD_SIZE) << "error " << o.error;
            EXPECT_TRUE(o.whole);
        } else {
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(o.error, EACCES);
        }
    }
}

// A classic process lock (fcntl F_SETLK, the kind a Wine program's server
// takes for it) of another process is a transfer under way as much as the
// library's own.  (A process's own classic locks would go at the first close
// of any of its descriptors of the file, the read's too: hence a child.)
TEST_F(RecordReadPosixTest, AnotherProcesssClassicLockIsSeenAsATransfer) {
    REQUIRE(WhyNoForkedChildren());
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(held[0]);
        ::close(release[1]);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 100; // a part of the record is enough
        lock.l_len = 1;
        const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(held[1], &ok, 1);
        char end;
        (void)!::read(release[0], &end, 1); // until the parent closes its end
#ifdef VEK_CTRL_COVERAGE
        __gcov_dump();
#endif
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    ASSERT_GT(pid, 0);
    char ok = 'n';
    EXPECT_EQ(::read(held[0], &ok, 1), 1);
    ::close(held[0]);
    EXPECT_EQ(ok, 'y') << "the child took no lock";
    CtrlRecord record = Filled();
    for (const int timeoutMs : {0, 100}) {
        EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, timeoutMs), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 0), CTRL_RECORD_SIZE);
    EXPECT_EQ(RecordBytes(record), RecordBytes(stored));
}

// A write between the two reads of an attempt, twice: a reader stopped
// there (its fault points raise SIGSTOP: at the second lock query, the one
// between its reads, and at the fourth read, the second of the next
// attempt) while this process writes.  The reads differ and the attempt is
// made again, at once and then after a yield; the read returns the last
// record, whole.
TEST_F(RecordReadPosixTest, AWriteBetweenTheTwoReadsOfAnAttemptMakesItAgain) {
    REQUIRE(WhyNoForkedChildren());
    struct Outcome {
        int result;
        unsigned attempts;
        std::int32_t number;
        int whole; // no padding: the struct goes whole through a pipe
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        fault::Arm(Kind::ReadLockQuery, 2, fault::Mode::StopOnce);
        fault::Add(Kind::ReadRecord, 4, fault::Mode::StopOnce);
        CtrlRecord record = Filled();
        const int result = VekCtrlWatchRead(path.c_str(), &record, 30000);
        const Outcome o{result, fault::Calls(Kind::ReadAttempt), record.valueA,
                        IsNumberedRecord(record) ? 1 : 0};
        const bool sent = ::write(fds[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
#ifdef VEK_CTRL_COVERAGE
        __gcov_dump();
#endif
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    for (std::uint32_t write = 11; write <= 12; ++write) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        pid_t seen = 0;
        while ((seen = ::waitpid(pid, &status, WUNTRACED | WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (seen != pid || !WIFSTOPPED(status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(fds[0]);
            FAIL() << "the reader did not stop before write " << write;
        }
        CtrlRecord record = NumberedRecord(write);
        EXPECT_EQ(vek::SetCtrlRecord(path.c_str(), &record), 0);
        ::kill(pid, SIGCONT);
    }
    Outcome o{};
    const bool got = ::read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(got) << "the reader handed no result back";
    EXPECT_EQ(o.result, CTRL_RECORD_SIZE);
    EXPECT_EQ(o.attempts, 3u);
    EXPECT_EQ(o.number, 12);
    EXPECT_TRUE(o.whole);
}

// Each Linux call of a read failing: the two lock queries of an attempt end
// it with their reason.  Of a read that finds the lock held: the wake-up at
// a close, when it cannot be had, gives way to the back-off (its watch on
// the path instead of the descriptor, when only that fails); the wait for
// the close ends the read with its reason, or, interrupted by a signal, goes
// on.  Every descriptor is closed.
TEST_F(RecordReadPosixTest, EachFailingLinuxCallEndsTheReadOrGivesWay) {
    struct Case {
        const char* what;
        bool held; // the lock held until 200 ms into the read
        Kind kind;
        unsigned nth;
        fault::Mode mode;
        int error;         // the fault's (0: EIO)
        int result;        // the read's
        unsigned injected; // faults made
        bool woken;        // the read was woken by the holder's close
        unsigned sets;     // calls of ReadNotify: inotify_init1, then inotify_add_watch
    } const cases[] = {
        {"the first lock query", false, Kind::ReadLockQuery, 1, fault::Mode::FailOnce, 0, -1, 1,
         false, 0},
        {"the second lock query", false, Kind::ReadLockQuery, 2, fault::Mode::FailOnce, ENOLCK, -1,
         1, false, 0},
        {"no inotify instance", true, Kind::ReadNotify, 1, fault::Mode::FailOnce, EMFILE,
         CTRL_RECORD_SIZE, 1, false, 1},
        {"no watch through /proc", true, Kind::ReadNotify, 2, fault::Mode::FailOnce, ENOENT,
         CTRL_RECORD_SIZE, 1, true, 3},
        {"no watch at all", true, Kind::ReadNotify, 2, fault::Mode::FailFromThenOn, ENOSPC,
         CTRL_RECORD_SIZE, 2, false, 3},
        {"the wait for the close", true, Kind::ReadSleep, 1, fault::Mode::FailOnce, 0, -1, 1, false,
         2},
        {"the wait interrupted", true, Kind::ReadSleep, 1, fault::Mode::FailOnce, EINTR,
         CTRL_RECORD_SIZE, 1, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int descriptors = OpenDescriptorCount();
        std::optional<HeldLock> lock;
        if (c.held) {
            lock.emplace(path);
            ASSERT_TRUE(lock->held());
        }
        fault::Arm(c.kind, c.nth, c.mode, c.error);
        CtrlRecord record = Filled();
        auto reading = std::async(std::launch::async, [&] {
            const int result = VekCtrlWatchRead(path.c_str(), &record, 60000);
            return std::make_pair(result, result < 0 ? errno : 0);
        });
        if (c.result < 0) {
            ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(reading.get(), std::make_pair(-1, c.error != 0 ? c.error : EIO));
            EXPECT_EQ(BytesOf(record), BytesOf(Filled()));
        } else {
            EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
            lock.reset();
            ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(reading.get(), std::make_pair(CTRL_RECORD_SIZE, 0));
            EXPECT_EQ(BytesOf(record), BytesOf(stored));
            // Woken: some five attempts (see record_read_test), one more for
            // the signal; backing off through 200 ms, a dozen.
            if (c.woken) {
                EXPECT_LE(fault::Calls(Kind::ReadAttempt), 7u);
            } else {
                EXPECT_GE(fault::Calls(Kind::ReadAttempt), 8u);
            }
        }
        EXPECT_EQ(fault::Injected(), c.injected);
        EXPECT_EQ(fault::Calls(Kind::ReadNotify), c.sets);
        lock.reset();
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a descriptor was left open";
        fault::Disarm();
    }
}

} // namespace
} // namespace vektest
