// Faults from outside: the control file deleted, replaced or locked away
// between calls, and files of every length from empty to two records, on
// every system (faults_posix_test.cpp adds short writes and a full file
// system).  Every call must give the result and code it owes, crash nothing
// and leave every byte from 1752 on alone.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channel/attach.h"
#include "faults_test.h"
#include "platform/platform.h"

namespace vektest {
namespace {

// --- The control file taken away between calls ---------------------------------

struct Mishap {
    const char* name;
    std::function<void(const std::string&)> apply;
    bool asNobody;
    std::int32_t getCode, setCode; // code of the failing Get / Set
    bool getCreatesEmptyFile;      // Get and Set leave an empty file behind
};

TEST_F(FaultsTest, AControlFileTakenAwayBetweenCallsFailsEachCallCleanly) {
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
    std::vector<std::string> leftOut;
    for (const Mishap& m : mishaps) {
        for (int which = 0; which < 3; ++which) { // Get, Set, InitServer
            SCOPED_TRACE(std::string("control file ") + m.name + ", then " +
                         (which == 0   ? "Get"
                          : which == 1 ? "Set"
                                       : "InitServer"));
            std::error_code ec;
            fs::remove_all(path, ec);
            WriteBytes(path, RecordBytes(fileRecord));
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
            PresetState(kCounter);
            CtrlRecord first;
            ASSERT_EQ(DllVekCtrlGet(path.c_str(), &first), 0); // the call before
            m.apply(path);

            const std::optional<CallResult> isolated = vekrel::RunIsolated(
                [&] {
                    CallResult r{};
                    r.record = caller;
                    r.result = which == 0   ? DllVekCtrlGet(path.c_str(), &r.record)
                               : which == 1 ? DllVekCtrlSet(path.c_str(), &r.record)
                                            : DllVekCtrlInitServer(path.c_str());
                    r.code = vek::LastCtrlError();
                    r.counter = vek::g_lastSequence.load();
                    return r;
                },
                m.asNobody);
            if (!isolated) { // no other user to be on this system
                if (which == 0) leftOut.push_back(m.name);
                continue;
            }
            const CallResult& got = *isolated;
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
    std::string without;
    for (const std::string& name : leftOut) without += (without.empty() ? "" : "; ") + name;
    vekrel::ReportFigure(
        "faults: control file deleted, replaced by a directory, unreadable or "
        "read-only between calls: " +
        std::to_string(calls) + " calls" +
        (HasFailure() ? ", SOME WRONG" : ", each failed cleanly and the next one worked") +
        (without.empty() ? "" : " (left out, as they need another user: " + without + ")"));
}

// Attach takes over a control file that is not there and refuses one it may
// not use: its access check tells "nothing there" from "there, but refused".
TEST_F(FaultsTest, TheAccessCheckTellsAPathWithNothingThereFromAFileThere) {
    WriteBytes(path, RecordBytes(fileRecord));
    struct Case {
        const char* what;
        std::string path;
        vek::platform::AccessResult want;
    };
    const Case cases[] = {
        {"a file that may be read and written", path, vek::platform::AccessResult::Accessible},
        {"no such file", dir.file("missing.tmp"), vek::platform::AccessResult::Missing},
        {"a file taken for a directory", path + "/vek_ctrl.tmp",
         vek::platform::AccessResult::Missing},
        {"a name longer than the system allows", dir.file(std::string(300, 'n')),
         vek::platform::AccessResult::Missing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vek::platform::CheckReadWriteAccess(c.path.c_str()), c.want) << c.what;
    }
    EXPECT_EQ(ReadBytes(path), RecordBytes(fileRecord));
}

// The executable's path never overruns the buffer it is given: one byte
// holds only the terminating NUL, none is not written at all.
TEST(ExecutablePathTest, ABufferTooSmallGetsAnEmptyStringOrNothing) {
    char buffer[2] = {'x', 'x'};
    EXPECT_FALSE(vek::platform::ExecutablePath(buffer, 0));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(vek::platform::ExecutablePath(buffer, 1));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
}

// --- Files of every length from empty to two records --------------------------

constexpr std::int32_t kEditedValueC = 0x0E0E0E0E;
bool ChangeValueC(CtrlRecord* record, void*) {
    record->valueC = kEditedValueC;
    return true;
}
bool Refuse(CtrlRecord*, void*) { return false; }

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
    for (const std::size_t length : vekrel::FileLengths(all.size(), CTRL_RECORD_SIZE)) {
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

        // Edit, the tools' read-change-write in one lock: an edit that
        // refuses writes nothing and hands back the file's record; one that
        // changes a field has the record written back, numbered one above
        // the file's; a short file is a read failure and is not written.
        for (const bool accept : {false, true}) {
            SCOPED_TRACE(accept ? "an edit that changes valueC" : "an edit that refuses");
            ASSERT_TRUE(vekrel::SetFileBytes(path, file));
            PresetState(kCounter);
            record = caller;
            const int edited = vek::EditCtrlRecord(path.c_str(), &record,
                                                   accept ? &ChangeValueC : &Refuse, nullptr);
            CtrlRecord changed = fileRecord;
            changed.valueC = kEditedValueC;
            changed.sequence = kFileSequence + 1;
            if (!whole) {
                EXPECT_EQ(edited, -1);
                EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
                EXPECT_EQ(LastSequence(), kCounter);
                ASSERT_EQ(ReadBytes(path), file);
            } else if (!accept) {
                EXPECT_EQ(edited, 1);
                EXPECT_EQ(RecordBytes(record), RecordBytes(fileRecord));
                EXPECT_EQ(LastSequence(), kCounter);
                ASSERT_EQ(ReadBytes(path), file);
            } else {
                EXPECT_EQ(edited, 0);
                EXPECT_EQ(RecordBytes(record), RecordBytes(changed));
                EXPECT_EQ(LastSequence(), kFileSequence + 1);
                ASSERT_EQ(ReadBytes(path), Overwritten(file, changed));
            }
            EXPECT_EQ(LastError(), whole ? 0 : vek::CTRL_ERR_READ);
        }

        // Server check: any length passes, nothing changes.
        ASSERT_TRUE(vekrel::SetFileBytes(path, file));
        vek::SetLastCtrlError(0);
        EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), 0);
        EXPECT_EQ(LastError(), 0);
        ASSERT_EQ(ReadBytes(path), file);
        tried += 5;
    }
    EXPECT_TRUE(LockIsFree(path));
    vekrel::ReportFigure("bad input: files of " + vekrel::FileLengthsText(all.size()) +
                         " through Get, Set, Edit and the server check: " + std::to_string(tried) +
                         " calls" + (HasFailure() ? ", SOME WRONG" : ", every one as expected"));
}

// Attach finds its control file next to the executable (this binary has a
// directory of its own).
TEST_F(EveryLengthTest, AttachOverAPreviousFileOfEveryLength) {
    const std::string ctrl = (ExecutableDirectory() / "vek_ctrl.tmp").string();
    const auto all = TwoRecords();
    CtrlRecord alive = fileRecord;
    alive.ownerPid = vekrel::RunningProcessId();
    const auto aliveBytes = [&] {
        auto b = RecordBytes(alive);
        b.insert(b.end(), all.begin() + CTRL_RECORD_SIZE, all.end());
        return b;
    }();
    unsigned tried = 0;
    for (const std::size_t length : vekrel::FileLengths(all.size(), CTRL_RECORD_SIZE)) {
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
            vek::BuildInitialRecord(&initial, vek::platform::CurrentProcessId());
            initial.sequence = stamped;
            EXPECT_EQ(LastSequence(), stamped);
            EXPECT_EQ(LastError(), whole ? 0 : vek::CTRL_ERR_READ);
            ASSERT_EQ(ReadBytes(ctrl), Overwritten(file, initial));
        }
    }
    std::error_code ec;
    fs::remove(ctrl, ec);
    vekrel::ReportFigure("bad input: attach over previous files of " +
                         vekrel::FileLengthsText(all.size()) +
                         ", owner gone or running: " + std::to_string(tried) + " attaches" +
                         (HasFailure() ? ", SOME WRONG" : ", every one as expected"));
}

} // namespace
} // namespace vektest
