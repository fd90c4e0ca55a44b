// The locked whole-record file access underneath every transfer.
#include <cstring>

#include "fixture.h"
#include "platform/platform.h"

namespace vektest {
namespace {

using vek::CloseCtrlFile;
using vek::LockCtrlRecord;
using vek::OpenCtrlFile;
using vek::ReadCtrlRecord;
using vek::WriteCtrlRecord;

class RecordFileTest : public CtrlTest {};

TEST_F(RecordFileTest, MissingFileIsCreatedEmptyAndReadsZeroBytes) {
    ASSERT_FALSE(fs::exists(path));
    const int fd = OpenCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    CtrlRecord record = PatternRecord(1);
    EXPECT_EQ(ReadCtrlRecord(fd, &record), 0);
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(1))) << "nothing delivered, nothing replaced";
    EXPECT_EQ(CloseCtrlFile(fd), 0);
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(LastError(), 0);
}

TEST_F(RecordFileTest, ShortFileReplacesOnlyTheBytesItHolds) {
    const CtrlRecord source = PatternRecord(2);
    auto hundred = RecordBytes(source);
    hundred.resize(100);
    WriteBytes(path, hundred);

    CtrlRecord record = PatternRecord(3);
    const int fd = OpenCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadCtrlRecord(fd, &record), 100);
    CloseCtrlFile(fd);

    const auto got = RecordBytes(record);
    const auto untouched = RecordBytes(PatternRecord(3));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, hundred.begin()));
    EXPECT_TRUE(std::equal(got.begin() + 100, got.end(), untouched.begin() + 100));
}

TEST_F(RecordFileTest, LongFileKeepsItsLengthAndTailOnReadAndWrite) {
    auto contents = RecordBytes(PatternRecord(4));
    for (int i = 0; i < 500; ++i) contents.push_back(static_cast<unsigned char>(0xA0 ^ i));
    WriteBytes(path, contents);

    const int fd = OpenCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    CtrlRecord record;
    EXPECT_EQ(ReadCtrlRecord(fd, &record), CTRL_RECORD_SIZE);
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(4)));
    const CtrlRecord replacement = PatternRecord(5);
    EXPECT_EQ(WriteCtrlRecord(fd, &replacement), CTRL_RECORD_SIZE);
    CloseCtrlFile(fd);

    auto expected = RecordBytes(replacement);
    expected.insert(expected.end(), contents.begin() + CTRL_RECORD_SIZE, contents.end());
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST_F(RecordFileTest, WriteGrowsAnEmptyFileToOneRecord) {
    const int fd = OpenCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    const CtrlRecord record = PatternRecord(6);
    EXPECT_EQ(WriteCtrlRecord(fd, &record), CTRL_RECORD_SIZE);
    CloseCtrlFile(fd);
    EXPECT_EQ(ReadBytes(path), RecordBytes(record));
}

TEST_F(RecordFileTest, OpenFailuresRecordCodeOneAndCreateNothing) {
    const std::string missingDir = (dir.path() / "no_such_dir" / "vek_ctrl.tmp").string();
    const std::string directory = dir.path().string();
    for (const std::string& bad : {missingDir, directory}) {
        SCOPED_TRACE(bad);
        vek::g_lastError.store(0);
        const int before = OpenDescriptorCount();
        EXPECT_EQ(OpenCtrlFile(bad.c_str()), -1);
        EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "no_such_dir"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecordFileTest, NegativeDescriptorIsRefusedWithCodeSix) {
    EXPECT_EQ(LockCtrlRecord(-1), -1);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_BAD_FILE);
}

TEST_F(RecordFileTest, OpenedDescriptorHoldsTheLockUntilClosed) {
    const int fd = OpenCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(LockIsFree(path)) << "another descriptor of this process must be excluded";
    CloseCtrlFile(fd);
    EXPECT_TRUE(LockIsFree(path));
}

TEST_F(RecordFileTest, ClosingAnotherDescriptorNeverDropsTheLock) {
    const int holder = OpenCtrlFile(path.c_str());
    ASSERT_GE(holder, 0);
    // An unrelated descriptor of the same file, opened and closed, and a
    // failed lock attempt that unlocks on its way out.
    const int other = vek::platform::OpenFile(path.c_str());
    ASSERT_GE(other, 0);
    vek::platform::CloseFile(other);
    const int third = vek::platform::OpenFile(path.c_str());
    ASSERT_GE(third, 0);
    CloseCtrlFile(third); // its unlock must not release the holder's lock
    EXPECT_FALSE(LockIsFree(path));
    CloseCtrlFile(holder);
    EXPECT_TRUE(LockIsFree(path));
}

TEST_F(RecordFileTest, SuccessNeverClearsTheLastError) {
    vek::g_lastError.store(vek::CTRL_ERR_LOCK);
    const int fd = OpenCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    const CtrlRecord record = PatternRecord(7);
    EXPECT_EQ(WriteCtrlRecord(fd, &record), CTRL_RECORD_SIZE);
    CloseCtrlFile(fd);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
}

TEST(OperationNames, FixedTableOfTwentyNineNames) {
    EXPECT_STREQ(vek::operationNames[0], "");
    EXPECT_STREQ(vek::operationNames[1], "Complete");
    EXPECT_STREQ(vek::operationNames[5], "Import marker");
    EXPECT_STREQ(vek::operationNames[12], "Fix Nest");
    EXPECT_STREQ(vek::operationNames[15], "Time Recommendation");
    EXPECT_STREQ(vek::operationNames[16], "Nest Sheet");
    for (int i = 17; i <= 28; ++i) {
        EXPECT_EQ(std::string(vek::operationNames[i]), "Reserve" + std::to_string(i - 16));
    }
}

} // namespace
} // namespace vektest
