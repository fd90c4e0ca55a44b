// The observer's read (VekCtrlWatchRead), on every system: what it returns
// for a whole record, a short or a long file and what is no record; that it
// takes no lock and touches no sequence counter; how it waits for a transfer
// under way, and gives up; and, beside a writer in another process, that it
// never returns a torn record and never makes the writer wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "channel/exchange.h"
#include "fixture.h"
#include "numbered_record.h"
#include "read_support.h"
#include "test_support.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

constexpr int kTimedOut = VEK_HOST_ERROR(ETIMEDOUT, ERROR_TIMEOUT);
constexpr int kIoError = VEK_HOST_ERROR(EIO, ERROR_IO_DEVICE);

class RecordReadTest : public CtrlTest {
protected:
    void Store(const CtrlRecord& record) { WriteBytes(path, RecordBytes(record)); }
    // A read in another thread; the future gives the result and the error.
    std::future<std::pair<int, int>> ReadInThread(CtrlRecord& into, int timeoutMs) {
        return std::async(std::launch::async, [this, &into, timeoutMs] {
            const int result = VekCtrlWatchRead(path.c_str(), &into, timeoutMs);
            return std::make_pair(result, result < 0 ? LastSystemError() : 0);
        });
    }
};

// --- what a read returns ------------------------------------------------------------------

// A whole record, byte for byte; the caller's error and the process's
// sequence counter as they were, and no lock attempt of the record library.
TEST_F(RecordReadTest, AWholeRecordIsReadAndNothingElseChanges) {
    const CtrlRecord stored = NumberedRecord(7);
    Store(stored);
    PresetState(41);
    SetHostError(12345);
    CtrlRecord record = Filled();
    EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 0), CTRL_RECORD_SIZE);
    EXPECT_EQ(HostError(), 12345u) << "a successful read changed the caller's error";
    EXPECT_EQ(BytesOf(record), BytesOf(stored));
    EXPECT_EQ(LastSequence(), 41) << "the read took over the record's sequence";
    EXPECT_EQ(fault::Calls(Kind::Lock), 0u);
    EXPECT_EQ(fault::Calls(Kind::ReadAttempt), 1u);
    // The next Set goes on from the process's own number, not the file's.
    CtrlRecord next = stored;
    ASSERT_EQ(DllVekCtrlSet(path.c_str(), &next), 0);
    EXPECT_EQ(next.sequence, 42);
    EXPECT_EQ(ReadBytes(path), BytesOf(next)) << "the read wrote something";
}

// A file shorter than a record: its bytes and zeros after them, and the
// count of its bytes; a longer one: its first 1752 bytes.
TEST_F(RecordReadTest, AShortFileIsCountedAndFilledWithZeros) {
    const CtrlRecord stored = NumberedRecord(3);
    const std::vector<unsigned char> whole = BytesOf(stored);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{792},
                                   std::size_t{CTRL_RECORD_SIZE - 1}, std::size_t{3000}}) {
        SCOPED_TRACE("a file of " + std::to_string(size) + " bytes");
        std::vector<unsigned char> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = i < whole.size() ? whole[i] : 0x5C;
        WriteBytes(path, bytes);
        CtrlRecord record = Filled();
        const int expected = static_cast<int>(std::min<std::size_t>(size, CTRL_RECORD_SIZE));
        EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 0), expected);
        std::vector<unsigned char> want(whole.begin(), whole.begin() + expected);
        want.resize(CTRL_RECORD_SIZE, 0);
        EXPECT_EQ(BytesOf(record), want);
        EXPECT_EQ(ReadBytes(path), bytes) << "the read changed the file";
    }
}

// What is no record to read: the reason, nothing created, the caller's
// record untouched and every handle closed.
TEST_F(RecordReadTest, WhatIsNoRecordIsRefusedWithTheReason) {
    const std::string directory = dir.file("a directory");
    fs::create_directory(directory);
    const std::string missing = dir.file("missing");
    const std::string noDirectory = dir.file("no directory") + "/vek_ctrl.tmp";
    struct Case {
        const char* what;
        const char* path;
        bool record;
        int error;
    } const cases[] = {
        {"a null handle", nullptr, true, WatchCodes::kInvalid},
        {"a null record", path.c_str(), false, WatchCodes::kInvalid},
        {"no file", missing.c_str(), true, WatchCodes::kNoFile},
        {"no directory", noDirectory.c_str(), true, VEK_HOST_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)},
        {"a directory", directory.c_str(), true, WatchCodes::kInvalid},
    };
    Store(NumberedRecord(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int handles = OpenHandleMark();
        CtrlRecord record = Filled();
        ClearSystemError();
        EXPECT_EQ(VekCtrlWatchRead(c.path, c.record ? &record : nullptr, 1000), -1);
        EXPECT_EQ(LastSystemError(), c.error);
        EXPECT_EQ(BytesOf(record), BytesOf(Filled()));
        EXPECT_EQ(OpenHandleMark(), handles) << "a handle was left open";
    }
    EXPECT_FALSE(fs::exists(missing)) << "the read created the file";
}

// Each system call of a read failing, where every system makes it: the
// open, the look at what the file is, each of the two reads.  The reason is
// the call's own, the record untouched, no handle left open.
TEST_F(RecordReadTest, EachFailingCallEndsTheReadWithItsReason) {
    Store(NumberedRecord(1));
    const struct {
        Kind kind;
        unsigned nth;
    } cases[] = {
        {Kind::ReadOpen, 1}, {Kind::ReadFileInfo, 1}, {Kind::ReadRecord, 1}, {Kind::ReadRecord, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("call " + std::to_string(c.nth) + " of kind " +
                     std::to_string(static_cast<int>(c.kind)));
        const int handles = OpenHandleMark();
        fault::Arm(c.kind, c.nth, fault::Mode::FailOnce);
        CtrlRecord record = Filled();
        EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 1000), -1);
        EXPECT_EQ(LastSystemError(), kIoError);
        EXPECT_EQ(fault::Injected(), 1u);
        EXPECT_EQ(BytesOf(record), BytesOf(Filled()));
        EXPECT_EQ(OpenHandleMark(), handles) << "a handle was left open";
        fault::Disarm();
    }
}

// --- a transfer under way -----------------------------------------------------------------

// A held lock: with no time to wait the read gives up at once, with 100 ms
// after about that long; without a limit, it waits, and returns the record once
// the holder unlocks and closes -- after a few attempts, woken by the close
// (Linux) or backing off (Windows; and Linux without notifications), not
// looking all the time.  Wine lets a read through a locked range (see
// record_read_win32.cpp): record_read_windows_test makes the refusal there.
TEST_F(RecordReadTest, AHeldLockIsWaitedForUntilItsHolderCloses) {
    if (RunningUnderWine())
        GTEST_SKIP() << "skipped: Wine does not refuse a read of a locked range";
    const CtrlRecord stored = NumberedRecord(9);
    Store(stored);
    for (const bool notifications : {true, false}) {
        SCOPED_TRACE(notifications ? "woken by the close" : "backing off");
        fault::Disarm();
        // As on a system whose inotify limits are reached.
        if (!notifications)
            FailEvery(Kind::ReadNotify, VEK_HOST_ERROR(EMFILE, ERROR_TOO_MANY_OPEN_FILES));
        HeldLock lock(path);
        ASSERT_TRUE(lock.held());
        CtrlRecord record = Filled();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 0), -1);
        EXPECT_EQ(LastSystemError(), kTimedOut);
        EXPECT_LT(SecondsSince(started), 5.0);
        const auto limited = std::chrono::steady_clock::now();
        EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 100), -1);
        EXPECT_EQ(LastSystemError(), kTimedOut);
        EXPECT_GE(SecondsSince(limited), 0.05);
        EXPECT_LT(SecondsSince(limited), 10.0);
        EXPECT_EQ(BytesOf(record), BytesOf(Filled()));

        fault::ResetCounts();
        const auto reads = std::chrono::steady_clock::now();
        auto reading = ReadInThread(record, -1); // no time limit
        EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout) << "read through the lock";
        const auto heldMs =
            static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - reads)
                                      .count());
        const auto released = std::chrono::steady_clock::now();
        lock.Release();
        ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(reading.get(), std::make_pair(CTRL_RECORD_SIZE, 0));
        EXPECT_LT(SecondsSince(released), 5.0);
        EXPECT_EQ(BytesOf(record), BytesOf(stored));
        const unsigned attempts = fault::Calls(Kind::ReadAttempt);
        // Woken (Linux: the notification set up, its two calls): the first
        // attempt, the one at once and the one 1 ms after it, the one after
        // the set-up, the one after the close, and one per other close.
        // Backing off: at once, after 1, 2, 4 ... 32 ms, then one each 50 ms.
        const bool woken = fault::Calls(Kind::ReadNotify) == 2;
        EXPECT_LE(attempts, woken ? 6u : 10u + heldMs / 50) << "in " << heldMs << " ms";
        EXPECT_GE(attempts, 2u);
        RecordProperty(notifications ? "attempts_woken" : "attempts_backing_off",
                       static_cast<int>(attempts));
    }
}

// The holder ends without unlocking (killed): its lock goes with it, and the
// read returns.
TEST_F(RecordReadTest, AKilledHoldersLockEndsTheWait) {
    if (RunningUnderWine())
        GTEST_SKIP() << "skipped: Wine does not refuse a read of a locked range";
    const CtrlRecord stored = NumberedRecord(11);
    Store(stored);
    Child holder = StartLockHolder(path, 120000);
    CtrlRecord record = Filled();
    auto reading = ReadInThread(record, 60000);
    EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout) << "read through the lock";
    holder.Kill();
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reading.get(), std::make_pair(CTRL_RECORD_SIZE, 0));
    EXPECT_EQ(BytesOf(record), BytesOf(stored));
}

// --- beside a writer ----------------------------------------------------------------------

// A writer in another process Sets numbered records back to back while this
// one reads them in a loop: every read is one record whole, and no Set of
// the writer met a lock (a refused attempt costs a transfer 1000 ms).
TEST_F(RecordReadTest, BesideAWriterEveryReadIsWholeAndNoSetWaits) {
    Store(NumberedRecord(0));
    const std::string stop = dir.file("stop");
    const std::string out = dir.file("writer.out");
    Child writer({PeerProgram().string(), "writer", path, stop}, StdFiles{{}, out, {}});
    // From the writer's first Set on.
    std::int32_t last = 0;
    const auto startedBy = std::chrono::steady_clock::now() + 60s;
    while (last == 0 && std::chrono::steady_clock::now() < startedBy) {
        CtrlRecord record;
        ASSERT_GE(VekCtrlWatchRead(path.c_str(), &record, 30000), 0);
        last = record.valueA;
    }
    ASSERT_NE(last, 0) << "the writer never wrote";
    // A few thousand reads, or what two seconds give: a writer that Sets back
    // to back holds the lock nearly all the time, and each read waits for
    // one of the moments between two of its transfers.
    int reads = 0, torn = 0, changes = 0;
    fault::ResetCounts();
    const auto readsUntil = std::chrono::steady_clock::now() + 2s;
    while (reads < 3000 && (reads < 20 || std::chrono::steady_clock::now() < readsUntil)) {
        CtrlRecord record;
        ASSERT_EQ(VekCtrlWatchRead(path.c_str(), &record, 30000), CTRL_RECORD_SIZE)
            << "error " << LastSystemError();
        ++reads;
        if (!IsNumberedRecord(record)) ++torn;
        if (record.valueA != last) ++changes;
        last = record.valueA;
    }
    const unsigned attempts = fault::Calls(Kind::ReadAttempt);
    WriteBytes(stop, {});
    ASSERT_EQ(writer.Wait(), 0);
    const std::vector<unsigned char> output = ReadBytes(out);
    std::istringstream said(std::string(output.begin(), output.end()));
    std::string word;
    unsigned sets = 0, refused = 1;
    long long slowestUs = -1;
    said >> word >> sets >> word >> refused >> word >> slowestUs;
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(refused, 0u) << "a Set of the writer met a lock";
    EXPECT_GE(slowestUs, 0) << "the writer said nothing";
    EXPECT_LT(slowestUs, 500000) << "a Set of the writer took half a second";
    // The reads saw the writer at work.
    EXPECT_GT(changes, 1) << sets << " sets";
    RecordProperty("reads", reads);
    RecordProperty("writer_sets", static_cast<int>(sets));
    RecordProperty("records_seen_changing", changes);
    RecordProperty("attempts_for_reads", static_cast<int>(attempts));
}

} // namespace
} // namespace vektest
