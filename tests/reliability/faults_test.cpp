// Faults from outside (a write cut short by a file-size limit is in
// exchange_test.cpp): a full file system, the control file deleted, replaced
// or locked away between calls, and files of every length from empty to two
// records.  Every call must give the result and
// code it owes, crash nothing and leave every byte from 1752 on alone.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/attach.h"
#include "fixture.h"
#include "reliability_support.h"

namespace vektest {
namespace {

constexpr std::int32_t kFileSequence = 500;
constexpr std::int32_t kCounter = 60;
constexpr std::int32_t kFileKept = 1234;

// What a call in a child process hands back.
struct CallResult {
    int result;
    std::int32_t code;
    std::int32_t counter;
    CtrlRecord record;
};

using Op = int (*)(const char*, CtrlRecord*);

class FaultsTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        fileRecord = PatternRecord(31);
        fileRecord.sequence = kFileSequence;
        fileRecord.keptValue = kFileKept;
        fileRecord.ownerPid = kGonePid;
        caller = PatternRecord(32);
    }
    CtrlRecord SetOutcome() const {
        CtrlRecord r = caller;
        r.sequence = kCounter + 1;
        r.keptValue = kFileKept;
        return r;
    }
    CtrlRecord fileRecord;
    CtrlRecord caller;
};

// --- A full file system -------------------------------------------------------

struct FullDiskReport {
    int setupErrno;        // non-zero: the private tmpfs could not be had
    char setupStep[32];
    int overwrite;         // Set over a whole record on the full disk
    int overwriteReadBack; // the record then read back equal
    int growResult, growCode;   // Put into an empty file on the full disk
    long long growSize;
    int getEmptyResult, getEmptyCode;
    int createResult, createCode; // Get on a new path with no inode left
    int createdAnyway;
    long long filler;
};

// Runs in a forked child: plain system calls only, nothing that throws.
bool PutBytes(const std::string& path, const void* data, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, data, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

FullDiskReport FillAndExchange(const std::string& mountPoint, const CtrlRecord& whole,
                               const CtrlRecord& caller) {
    FullDiskReport r{};
    auto fail = [&r](const char* step) {
        r.setupErrno = errno;
        std::snprintf(r.setupStep, sizeof r.setupStep, "%s", step);
        return r;
    };
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    // Two pages of data and four inodes: the root directory, the control
    // file, an empty file and the filler take them all.
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8k,nr_inodes=4") != 0) {
        return fail("mount tmpfs");
    }
    const std::string ctrl = mountPoint + "/vek_ctrl.tmp";
    const std::string empty = mountPoint + "/empty.tmp";
    const std::string filler = mountPoint + "/filler";
    if (!PutBytes(ctrl, &whole, sizeof whole) || !PutBytes(empty, "", 0))
        return fail("write files");
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::vector<char> chunk(512, 'f');
        while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) r.filler += 512;
        if (fd >= 0) close(fd);
    }
    CtrlRecord record = caller;
    r.overwrite = DllVekCtrlSet(ctrl.c_str(), &record);
    CtrlRecord back;
    r.overwriteReadBack = DllVekCtrlGet(ctrl.c_str(), &back) == 0 &&
                          std::memcmp(&back, &record, sizeof back) == 0;
    record = caller;
    r.growResult = vek::PutCtrlRecord(empty.c_str(), &record);
    r.growCode = vek::g_lastError.load();
    r.growSize = vekrel::FileSize(empty.c_str());
    vek::g_lastError.store(0);
    r.getEmptyResult = DllVekCtrlGet(empty.c_str(), &record);
    r.getEmptyCode = vek::g_lastError.load();
    const std::string freshPath = mountPoint + "/vek_ctrl_new.tmp";
    vek::g_lastError.store(0);
    r.createResult = DllVekCtrlGet(freshPath.c_str(), &record);
    r.createCode = vek::g_lastError.load();
    r.createdAnyway = vekrel::FileSize(freshPath.c_str()) >= 0;
    return r;
}

TEST_F(FaultsTest, AFullFileSystemFailsGrowingWritesButNotOverwrites) {
    const fs::path mountPoint = dir.path() / "small";
    fs::create_directory(mountPoint);
    const FullDiskReport r = RunInChild<FullDiskReport>(
        [&] { return FillAndExchange(mountPoint.string(), fileRecord, caller); });
    if (r.setupErrno != 0) {
        GTEST_SKIP() << "no private tmpfs here (" << r.setupStep << ": "
                     << std::strerror(r.setupErrno) << "), so no full file system to test on";
    }
    EXPECT_GT(r.filler, 0);
    // Bytes 0..1751 already exist: rewriting them needs no new space.
    EXPECT_EQ(r.overwrite, 0);
    EXPECT_TRUE(r.overwriteReadBack);
    // A first record needs space the disk no longer has.
    EXPECT_EQ(r.growResult, -1);
    EXPECT_EQ(r.growCode, vek::CTRL_ERR_WRITE);
    EXPECT_LT(r.growSize, CTRL_RECORD_SIZE);
    EXPECT_EQ(r.getEmptyResult, -1);
    EXPECT_EQ(r.getEmptyCode, vek::CTRL_ERR_READ);
    // No inode left: the open cannot create the file.
    EXPECT_EQ(r.createResult, -1);
    EXPECT_EQ(r.createCode, vek::CTRL_ERR_OPEN);
    EXPECT_FALSE(r.createdAnyway);
    vekrel::ReportFigure(std::string("faults: full file system (private 8 KiB tmpfs, no inode "
                                     "left): overwrite, first write, read and create") +
                         (HasFailure() ? ", SOME WRONG" : ", each as expected"));
}

// --- The control file taken away between calls ---------------------------------

struct Mishap {
    const char* name;
    std::function<void(const std::string&)> apply;
    bool asNobody;
    std::int32_t getCode, setCode; // code of the failing Get / Set
    bool getCreatesEmptyFile;      // Get and Set leave an empty file behind
};

TEST_F(FaultsTest, AControlFileTakenAwayBetweenCallsFailsEachCallCleanly) {
    REQUIRE_ROOT(); // an unprivileged caller in a child
    const std::vector<Mishap> mishaps = {
        {"deleted", [](const std::string& p) { fs::remove(p); }, false, vek::CTRL_ERR_READ,
         vek::CTRL_ERR_READ, true},
        {"deleted, directory not writable for the caller",
         [](const std::string& p) { fs::remove(p); }, true, vek::CTRL_ERR_OPEN, vek::CTRL_ERR_OPEN,
         false},
        {"replaced by a directory",
         [](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         false, vek::CTRL_ERR_OPEN, vek::CTRL_ERR_OPEN, false},
        {"made unreadable", [](const std::string& p) { fs::permissions(p, fs::perms::none); }, true,
         vek::CTRL_ERR_OPEN, vek::CTRL_ERR_OPEN, false},
        {"made read-only",
         [](const std::string& p) {
             fs::permissions(p, fs::perms::owner_read | fs::perms::others_read);
         },
         true, vek::CTRL_ERR_OPEN, vek::CTRL_ERR_OPEN, false},
    };
    int calls = 0;
    for (const Mishap& m : mishaps) {
        for (int which = 0; which < 3; ++which) { // Get, Set, InitServer
            SCOPED_TRACE(std::string("control file ") + m.name + ", then " +
                         (which == 0 ? "Get" : which == 1 ? "Set" : "InitServer"));
            std::error_code ec;
            fs::remove_all(path, ec);
            WriteBytes(path, RecordBytes(fileRecord));
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
            PresetState(kCounter);
            CtrlRecord first;
            ASSERT_EQ(DllVekCtrlGet(path.c_str(), &first), 0); // the call before
            m.apply(path);

            const CallResult got = RunInChild<CallResult>(
                [&] {
                    CallResult r{};
                    r.record = caller;
                    r.result = which == 0   ? DllVekCtrlGet(path.c_str(), &r.record)
                               : which == 1 ? DllVekCtrlSet(path.c_str(), &r.record)
                                            : DllVekCtrlInitServer(path.c_str());
                    r.code = vek::g_lastError.load();
                    r.counter = vek::g_lastSequence.load();
                    return r;
                },
                m.asNobody ? ChildUser::Unprivileged : ChildUser::Same);
            EXPECT_EQ(got.result, -1);
            EXPECT_EQ(got.code, which == 0   ? m.getCode
                                : which == 1 ? m.setCode
                                             : std::int32_t{vek::CTRL_ERR_OPEN});
            EXPECT_EQ(got.counter, kFileSequence); // what the call before took over
            EXPECT_EQ(RecordBytes(got.record), RecordBytes(caller));
            const bool deleted = std::string(m.name).rfind("deleted", 0) == 0;
            if (deleted) {
                if (which != 2 && m.getCreatesEmptyFile) {
                    ASSERT_TRUE(fs::is_regular_file(path));
                    EXPECT_EQ(fs::file_size(path), 0u);
                } else {
                    EXPECT_FALSE(fs::exists(path)) << "a failing call created the file";
                }
            } else if (fs::is_regular_file(path)) {
                EXPECT_EQ(ReadBytes(path), RecordBytes(fileRecord));
            } else {
                EXPECT_TRUE(fs::is_directory(path));
            }
            // And the next call, with the file back, works again.
            fs::remove_all(path, ec);
            WriteBytes(path, RecordBytes(fileRecord));
            CtrlRecord again;
            EXPECT_EQ(DllVekCtrlGet(path.c_str(), &again), 0);
            EXPECT_EQ(RecordBytes(again), RecordBytes(fileRecord));
            ++calls;
        }
    }
    vekrel::ReportFigure(
        "faults: control file deleted, replaced by a directory, unreadable or "
        "read-only between calls: " +
        std::to_string(calls) + " calls" +
        (HasFailure() ? ", SOME WRONG" : ", each failed cleanly and the next one worked"));
}

// --- Files of every length from empty to two records --------------------------

class EveryLengthTest : public FaultsTest {
protected:
    // Two records' worth of bytes: a whole record, then the start of another.
    std::vector<unsigned char> TwoRecords() const {
        auto bytes = RecordBytes(fileRecord);
        const auto more = RecordBytes(PatternRecord(33));
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    }
    static std::vector<unsigned char> Prefix(const std::vector<unsigned char>& bytes,
                                             std::size_t length) {
        return std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(length));
    }
    // `record` over the first 1752 bytes, the file's bytes after them kept.
    static std::vector<unsigned char> Overwritten(const std::vector<unsigned char>& file,
                                                  const CtrlRecord& record) {
        auto bytes = RecordBytes(record);
        if (file.size() > bytes.size())
            bytes.insert(bytes.end(), file.begin() + CTRL_RECORD_SIZE, file.end());
        return bytes;
    }
};

TEST_F(EveryLengthTest, GetSetAndServerCheckOnEveryLength) {
    const auto all = TwoRecords();
    unsigned tried = 0;
    for (std::size_t length = 0; length <= all.size(); ++length) {
        SCOPED_TRACE("file of " + std::to_string(length) + " bytes");
        const auto file = Prefix(all, length);
        const bool whole = length >= CTRL_RECORD_SIZE;

        // Get
        ASSERT_TRUE(vekrel::SetFileBytes(path, file));
        PresetState(kCounter);
        CtrlRecord record = caller;
        ASSERT_EQ(DllVekCtrlGet(path.c_str(), &record), whole ? 0 : -1);
        if (whole) {
            EXPECT_EQ(RecordBytes(record), RecordBytes(fileRecord));
            EXPECT_EQ(LastSequence(), kFileSequence);
            EXPECT_EQ(LastError(), 0);
        } else {
            auto want = RecordBytes(caller);
            std::copy(file.begin(), file.end(), want.begin());
            EXPECT_EQ(RecordBytes(record), want);
            EXPECT_EQ(LastSequence(), kCounter);
            EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
        }
        ASSERT_EQ(ReadBytes(path), file);

        // Set
        PresetState(kCounter);
        record = caller;
        ASSERT_EQ(DllVekCtrlSet(path.c_str(), &record), whole ? 0 : -1);
        if (whole) {
            EXPECT_EQ(RecordBytes(record), RecordBytes(SetOutcome()));
            EXPECT_EQ(LastSequence(), kCounter + 1);
            ASSERT_EQ(ReadBytes(path), Overwritten(file, SetOutcome()));
        } else {
            EXPECT_EQ(RecordBytes(record), RecordBytes(caller));
            EXPECT_EQ(LastSequence(), kCounter);
            EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
            ASSERT_EQ(ReadBytes(path), file);
        }

        // Server check: any length passes, nothing changes.
        ASSERT_TRUE(vekrel::SetFileBytes(path, file));
        vek::g_lastError.store(0);
        EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), 0);
        EXPECT_EQ(LastError(), 0);
        ASSERT_EQ(ReadBytes(path), file);
        tried += 3;
    }
    EXPECT_TRUE(LockIsFree(path));
    vekrel::ReportFigure("bad input: files of every length 0.." + std::to_string(all.size()) +
                         " bytes through Get, Set and the server check: " + std::to_string(tried) +
                         " calls" + (HasFailure() ? ", SOME WRONG" : ", every one as expected"));
}

// Attach finds its control file next to the executable (this binary has a
// directory of its own).
TEST_F(EveryLengthTest, AttachOverAPreviousFileOfEveryLength) {
    const std::string ctrl = (ExecutableDirectory() / "vek_ctrl.tmp").string();
    const auto all = TwoRecords();
    CtrlRecord alive = fileRecord;
    alive.ownerPid = static_cast<std::uint32_t>(getppid()); // a running process
    const auto aliveBytes = [&] {
        auto b = RecordBytes(alive);
        b.insert(b.end(), all.begin() + CTRL_RECORD_SIZE, all.end());
        return b;
    }();
    unsigned tried = 0;
    for (std::size_t length = 0; length <= all.size(); ++length) {
        for (bool ownerRuns : {false, true}) {
            const auto file = Prefix(ownerRuns ? aliveBytes : all, length);
            const bool whole = length >= CTRL_RECORD_SIZE;
            if (ownerRuns && !whole) continue; // no owner can be read from a short file
            SCOPED_TRACE("previous file of " + std::to_string(length) + " bytes, owner " +
                         (ownerRuns ? "running" : "gone"));
            ASSERT_TRUE(vekrel::SetFileBytes(ctrl, file));
            PresetState(kCounter);
            const char* handle = DllVekCtrlInitClient();
            ++tried;
            if (ownerRuns) {
                EXPECT_EQ(handle, nullptr);
                EXPECT_EQ(LastError(), vek::CTRL_ERR_OWNER_ALIVE);
                EXPECT_EQ(LastSequence(), kFileSequence);
                ASSERT_EQ(ReadBytes(ctrl), file);
                continue;
            }
            ASSERT_EQ(handle, vek::g_ctrlFilePath);
            EXPECT_EQ(std::string(handle), ctrl);
            // A whole previous record hands on its numbering; a short file is
            // taken over and numbered from this process's counter.
            const std::int32_t stamped = whole ? kFileSequence + 1 : kCounter + 1;
            CtrlRecord initial;
            vek::BuildInitialRecord(&initial, static_cast<std::uint32_t>(getpid()));
            initial.sequence = stamped;
            EXPECT_EQ(LastSequence(), stamped);
            EXPECT_EQ(LastError(), whole ? 0 : vek::CTRL_ERR_READ);
            ASSERT_EQ(ReadBytes(ctrl), Overwritten(file, initial));
        }
    }
    std::error_code ec;
    fs::remove(ctrl, ec);
    vekrel::ReportFigure("bad input: attach over previous files of every length 0.." +
                         std::to_string(all.size()) + " bytes, owner gone or running: " +
                         std::to_string(tried) + " attaches" +
                         (HasFailure() ? ", SOME WRONG" : ", every one as expected"));
}

} // namespace
} // namespace vektest
