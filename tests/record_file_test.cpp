// The locked whole-record file access underneath every transfer.
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "boundary/operation_names.h"
#include "platform/platform.h"

namespace vektest {
namespace {

using vek::LockCtrlRecord;
using vek::OpenAndLockCtrlFile;
using vek::ReadCtrlRecord;
using vek::UnlockAndCloseCtrlFile;
using vek::WriteCtrlRecord;

// Adds nothing to CtrlTest; it only gives these tests a suite name of their own. The tests share
// one order of calls: open and lock, read or write through the descriptor, unlock and close, and
// only then compare the file's bytes or ask whether the lock is free.
class RecordFileTest : public CtrlTest {};

TEST_F(RecordFileTest, MissingFileIsCreatedEmptyAndReadsZeroBytes) {
    ASSERT_FALSE(fs::exists(path));
    const int fd = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    // The record is filled beforehand so that a read which cleared or altered it, while reporting
    // zero bytes, would show up in the comparison.
    CtrlRecord record = PatternRecord(1);
    EXPECT_EQ(ReadCtrlRecord(fd, &record), 0);
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(1)))
        << "nothing delivered, nothing replaced";
    EXPECT_EQ(UnlockAndCloseCtrlFile(fd), 0);
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_READ) << "the read step records its own failure";
    EXPECT_EQ(vek::LastCtrlSystemError(), 0) << "an empty file is no system error";
}

TEST_F(RecordFileTest, ShortFileReplacesOnlyTheBytesItHolds) {
    const CtrlRecord source = PatternRecord(2);
    // The file gets 100 bytes of pattern 2 while the record in memory holds pattern 3, so each
    // part of the result can be traced to its source: bytes 0 to 99 from the file, the rest from
    // the caller.
    auto hundred = RecordBytes(source);
    hundred.resize(100);
    WriteBytes(path, hundred);

    CtrlRecord record = PatternRecord(3);
    const int fd = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    // With every bit set, a leftover value can pass neither for the read code nor for a system
    // error of 0.
    vek::g_lastFailure.store(~std::uint64_t{0}); // what the failed read must replace
    // A short read returns its byte count, not -1, yet still records CTRL_ERR_READ. A caller must
    // therefore compare the result with CTRL_RECORD_SIZE; testing for a negative value would miss
    // this case.
    EXPECT_EQ(ReadCtrlRecord(fd, &record), 100);
    UnlockAndCloseCtrlFile(fd);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
    EXPECT_EQ(vek::LastCtrlSystemError(), 0);

    const auto got = RecordBytes(record);
    const auto untouched = RecordBytes(PatternRecord(3));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, hundred.begin()));
    EXPECT_TRUE(std::equal(got.begin() + 100, got.end(), untouched.begin() + 100));
}

TEST_F(RecordFileTest, LongFileKeepsItsLengthAndTailOnReadAndWrite) {
    auto contents = RecordBytes(PatternRecord(4));
    // The cast keeps the low eight bits, so the tail runs through all 256 byte values before
    // repeating: i = 0 and i = 256 both give 0xA0. Neighbouring bytes differ, so a tail shifted by
    // one byte would not compare equal.
    for (int i = 0; i < 500; ++i) contents.push_back(static_cast<unsigned char>(0xA0 ^ i));
    WriteBytes(path, contents);

    const int fd = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    CtrlRecord record;
    EXPECT_EQ(ReadCtrlRecord(fd, &record), CTRL_RECORD_SIZE);
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(4)));
    const CtrlRecord replacement = PatternRecord(5);
    // The write follows a read on the same descriptor and must still land at the start of the
    // file. If it continued from where the read stopped, the old record would stay in front and
    // the tail would be overwritten.
    EXPECT_EQ(WriteCtrlRecord(fd, &replacement), CTRL_RECORD_SIZE);
    UnlockAndCloseCtrlFile(fd);

    auto expected = RecordBytes(replacement);
    expected.insert(expected.end(), contents.begin() + CTRL_RECORD_SIZE, contents.end());
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST_F(RecordFileTest, WriteGrowsAnEmptyFileToOneRecord) {
    const int fd = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    const CtrlRecord record = PatternRecord(6);
    EXPECT_EQ(WriteCtrlRecord(fd, &record), CTRL_RECORD_SIZE);
    UnlockAndCloseCtrlFile(fd);
    EXPECT_EQ(ReadBytes(path), RecordBytes(record));
}

TEST_F(RecordFileTest, OpenFailuresRecordTheOpenCodeWithTheSystemsReasonAndCreateNothing) {
    // systemError is the reason expected when the open itself is refused; a directory that opens
    // for inspection is checked against EISDIR instead.
    struct Case {
        std::string path;
        int systemError;
    };
    const Case cases[] = {
        {(dir.path() / "no_such_dir" / "vek_ctrl.tmp").string(), ENOENT},
        {dir.path().string(), DirectoryOpenError()},
    };
    for (const auto access : {vek::CtrlAccess::Update, vek::CtrlAccess::Inspect}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            // Both paths expect the same open code, so without a reset a failure left by the
            // previous round could satisfy the checks of this one.
            ResetLibraryState();
            // Counted before the open, so that a descriptor left behind by a failed attempt shows
            // as a difference below.
            const int before = OpenDescriptorCount();
            const int fd = OpenAndLockCtrlFile(c.path.c_str(), access);
            if (access == vek::CtrlAccess::Inspect && fd >= 0) {
                // A directory opens read-only on POSIX; the read then fails.
                CtrlRecord record;
                // The result is -1 with a system error here, unlike an empty file, which reads as
                // 0 bytes with system error 0.
                EXPECT_EQ(ReadCtrlRecord(fd, &record), -1);
                UnlockAndCloseCtrlFile(fd);
                EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
                EXPECT_EQ(vek::LastCtrlSystemError(), EISDIR);
                continue;
            }
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
            EXPECT_EQ(vek::LastCtrlSystemError(), c.systemError);
            EXPECT_EQ(OpenDescriptorCount(), before);
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "no_such_dir"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecordFileTest, InspectionNeverCreatesTheFile) {
    EXPECT_EQ(OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect), -1);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
    EXPECT_EQ(vek::LastCtrlSystemError(), ENOENT);
    EXPECT_FALSE(fs::exists(path));
}

// Inspection's shared lock: readers share it, and it keeps every writer out
// as the exclusive lock does.
TEST_F(RecordFileTest, InspectionLockExcludesWritersButNotOtherInspectors) {
    // The file has to exist first, because opening for inspection does not create it.
    WriteBytes(path, RecordBytes(PatternRecord(8)));
    const int first = OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect);
    ASSERT_GE(first, 0);
    const int second = OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect);
    ASSERT_GE(second, 0) << "two inspectors hold the shared lock together";
    CtrlRecord record;
    EXPECT_EQ(ReadCtrlRecord(second, &record), CTRL_RECORD_SIZE);
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(8)));
    UnlockAndCloseCtrlFile(second);
    // One of the two shared locks has been released by now; the one still held must be enough to
    // refuse a writer.
    EXPECT_FALSE(LockIsFree(path)) << "a writer is refused while an inspector reads";
    UnlockAndCloseCtrlFile(first);
    EXPECT_TRUE(LockIsFree(path));

    // And an inspector is refused while a writer holds the record.
    const int writer = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(writer, 0);
    // The hook answers no at the first refusal, before any pause, so the inspector gives up at
    // once instead of waiting for the writer.
    vek::SetLockRetryHook([](int) { return false; });
    EXPECT_EQ(OpenAndLockCtrlFile(path.c_str(), vek::CtrlAccess::Inspect), -1);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
    UnlockAndCloseCtrlFile(writer);
}

// The hook is asked before and after every pause, and a "no" ends the wait
// at once with nothing transferred.
TEST_F(RecordFileTest, LockRetryHookSeesEveryPauseAndCanEndTheWait) {
    const int holder = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(holder, 0);
    // Static storage lets the hook below use the list without capturing it. The list outlives the
    // test body, so it is cleared in case the test runs more than once in a process.
    static std::vector<int> calls;
    calls.clear();
    vek::SetLockRetryHook([](int refused) {
        calls.push_back(refused);
        // The size is taken after the push: calls one to four see 1 to 4 and go on, the fifth sees
        // 5 and stops the wait.
        return calls.size() < 5; // yes, yes, yes, yes, no
    });
    const auto start = std::chrono::steady_clock::now();
    const int fd = OpenAndLockCtrlFile(path.c_str());
    const double elapsed = SecondsSince(start);
    EXPECT_EQ(fd, -1);
    // The argument is the number of refused attempts so far. Refusals 1 and 2 are each reported
    // before and after their pause; refusal 3 is reported once, because the answer no comes before
    // its pause.
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 2, 2, 3}));
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
    EXPECT_EQ(vek::LastCtrlSystemError(), EINTR);
    EXPECT_GT(elapsed, 2 * kLockPauseSeconds - 0.1) << "two pauses";
    EXPECT_LT(elapsed, 2 * kLockPauseSeconds + 3.0) << "no third pause";
    EXPECT_FALSE(LockIsFree(path)) << "the holder keeps its lock";
    UnlockAndCloseCtrlFile(holder);
}

TEST_F(RecordFileTest, NegativeDescriptorIsRefusedWithTheBadFileCode) {
    EXPECT_EQ(LockCtrlRecord(-1), -1);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_BAD_FILE);
}

// The second descriptor belongs to the same process, so the lock has to be tied to the open file.
// Classic POSIX record locks belong to the process and would not exclude it.
TEST_F(RecordFileTest, OpenedDescriptorHoldsTheLockUntilClosed) {
    const int fd = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(LockIsFree(path)) << "another descriptor of this process must be excluded";
    UnlockAndCloseCtrlFile(fd);
    EXPECT_TRUE(LockIsFree(path));
}

// Classic POSIX record locks are dropped when the process closes any descriptor of the file; this
// test fails if the lock behaves that way.
TEST_F(RecordFileTest, ClosingAnotherDescriptorNeverDropsTheLock) {
    const int holder = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(holder, 0);
    // An unrelated descriptor of the same file, opened and closed, and a
    // failed lock attempt that unlocks on its way out.
    const int other = vek::platform::OpenFile(path.c_str());
    ASSERT_GE(other, 0);
    vek::platform::CloseFile(other);
    const int third = vek::platform::OpenFile(path.c_str());
    ASSERT_GE(third, 0);
    UnlockAndCloseCtrlFile(third); // its unlock must not release the holder's lock
    EXPECT_FALSE(LockIsFree(path));
    UnlockAndCloseCtrlFile(holder);
    EXPECT_TRUE(LockIsFree(path));
}

// The last error keeps its old value through successful calls, so it means something only after a
// call has reported failure.
TEST_F(RecordFileTest, SuccessNeverClearsTheLastError) {
    vek::SetLastCtrlError(vek::CTRL_ERR_LOCK);
    const int fd = OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    const CtrlRecord record = PatternRecord(7);
    EXPECT_EQ(WriteCtrlRecord(fd, &record), CTRL_RECORD_SIZE);
    UnlockAndCloseCtrlFile(fd);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
}

// Hosts and stored logs rely on the numbers; the names and messages are
// what vekctl and the README show.
TEST(FailureTable, EveryCodeHasItsNumberNameAndMessage) {
    struct Row {
        std::int32_t code;
        vek::CtrlError value;
        const char* name;
    };
    // Each number is written out beside its enumerator, so renumbering the enumeration fails here
    // instead of silently changing what a stored code means.
    const Row rows[] = {
        {1, vek::CTRL_ERR_OPEN, "CTRL_ERR_OPEN"},
        {2, vek::CTRL_ERR_OWNER_ALIVE, "CTRL_ERR_OWNER_ALIVE"},
        {4, vek::CTRL_ERR_READ, "CTRL_ERR_READ"},
        {5, vek::CTRL_ERR_WRITE, "CTRL_ERR_WRITE"},
        {6, vek::CTRL_ERR_BAD_FILE, "CTRL_ERR_BAD_FILE"},
        {7, vek::CTRL_ERR_LOCK, "CTRL_ERR_LOCK"},
    };
    std::vector<std::string> messages;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value, row.code);
        EXPECT_STREQ(vek::CtrlErrorName(row.code), row.name);
        const std::string message = vek::CtrlErrorMessage(row.code);
        EXPECT_FALSE(message.empty());
        // Each message is compared with those of the earlier rows and added only afterwards; added
        // first, it would match itself.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), message), 0) << "messages differ";
        messages.push_back(message);
    }
    // These are the gap between 2 and 4, the number just past the last code, and a negative one.
    // All must get the fallback texts.
    for (const std::int32_t unused : {3, 8, -1}) {
        EXPECT_STREQ(vek::CtrlErrorName(unused), "unknown");
        EXPECT_STREQ(vek::CtrlErrorMessage(unused), "unknown failure");
    }
    EXPECT_STREQ(vek::CtrlErrorName(0), "CTRL_ERR_NONE");
}

TEST(OperationNames, FixedTableOfTwentyNineNames) {
    EXPECT_STREQ(vek::operationNames[0], "");
    EXPECT_STREQ(vek::operationNames[1], "Complete");
    EXPECT_STREQ(vek::operationNames[5], "Import marker");
    EXPECT_STREQ(vek::operationNames[12], "Fix Nest");
    EXPECT_STREQ(vek::operationNames[15], "Time Recommendation");
    EXPECT_STREQ(vek::operationNames[16], "Nest Sheet");
    // The reserve names count from 1, so index 17 is "Reserve1" and index 28 is "Reserve12". With
    // index 0 included, 28 as the last index makes twenty-nine entries.
    for (int i = 17; i <= 28; ++i) {
        EXPECT_EQ(std::string(vek::operationNames[i]), "Reserve" + std::to_string(i - 16));
    }
}

} // namespace
} // namespace vektest
