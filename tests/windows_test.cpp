// Cases that only exist on Windows: other handles' share modes and locks,
// paths the run-time refuses, and loading the DLL itself.
#include "common/windows_headers.h"

#include <chrono>
#include <set>
#include <thread>

#include "fixture.h"
#include "common/fault_plan.h"

// Declared by hand so that a test can call the entry point linked into this program as a plain
// function, without loading a library. The linkage, calling convention and parameters have to
// match the definition, or the link fails.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace vektest {
namespace {

// Each test starts from a control file that holds one known record, so a refused call can be
// checked by comparing the file's bytes with that record.
class WindowsTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        stored = PatternRecord(60);
        // A successful get reports this number through LastSequence(), which tells a real read
        // from the 3 or 0 that the failure cases expect.
        stored.sequence = 31;
        WriteBytes(path, RecordBytes(stored));
    }
    // A Win32 handle of the control file, opened outside the C run-time.
    HANDLE OpenOther(DWORD access, DWORD share) const {
        // OPEN_EXISTING never creates the file, so a missing one gives INVALID_HANDLE_VALUE. The
        // caller checks for that and closes the handle.
        return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    CtrlRecord stored;
};

using Op = int (*)(const char*, CtrlRecord*);
// Get and set share one signature, so the loops below put both through the same checks. Get comes
// first, while the file still holds the stored record.
const Op kTransfers[] = {&DllVekCtrlGet, &DllVekCtrlSet};

// Windows checks sharing in both directions: the access a new open asks for must be allowed by the
// handles already there, and their access by the share mode of the new open. Get is refused even
// where the other handle shares reading, because the transfers ask for write access too.
TEST_F(WindowsTest, AnotherHandleWhoseShareModeExcludesWritingMakesTheOpenFailAtOnce) {
    struct Case {
        const char* what;
        DWORD access;
        DWORD share;
        bool refused;
    };
    const Case cases[] = {
        {"read handle sharing reading only", GENERIC_READ, FILE_SHARE_READ, true},
        {"read handle sharing nothing", GENERIC_READ, 0, true},
        {"write handle sharing reading only", GENERIC_WRITE, FILE_SHARE_READ, true},
        {"read-write handle sharing writing only", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
         true},
        {"read-write handle sharing both", GENERIC_READ | GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE other = OpenOther(c.access, c.share);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
        for (Op op : kTransfers) {
            // Gives LastSequence() a value to keep: after a refused open it must still be 3,
            // neither cleared nor replaced by the file's 31.
            PresetState(3);
            CtrlRecord record = PatternRecord(61);
            const auto start = std::chrono::steady_clock::now();
            const int result = op(path.c_str(), &record);
            const double elapsed = SecondsSince(start);
            if (c.refused) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
                EXPECT_EQ(LastSequence(), 3);
                EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(61)));
                // An open failure handled like a refused lock would pause at least once and so
                // take longer than this bound.
                EXPECT_LT(elapsed, kLockPauseSeconds - 0.1) << "no lock attempts, no pause";
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(LastError(), 0);
            }
        }
        // Closed before the file is read back, since a handle that shares nothing would refuse
        // that read as well.
        CloseHandle(other);
        // In the case that is not refused, set has just rewritten the file, so only the refused
        // ones can be compared with the stored bytes.
        if (c.refused) {
            EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
        }
    }
}

TEST_F(WindowsTest, PathsTheRunTimeCannotOpenFailAtOnceWithTheOpenCodeAndCreateNothing) {
    const std::string directory = dir.file("a_directory");
    fs::create_directory(directory);
    const std::string missingDir = dir.file("missing") + "\\vek_ctrl.tmp";

    for (const std::string& p : {directory, directory + "\\", missingDir}) {
        SCOPED_TRACE(p);
        for (Op op : kTransfers) {
            // Cleared before each call, so that the code left by the previous one cannot satisfy
            // the check below.
            vek::SetLastCtrlError(0);
            CtrlRecord record = PatternRecord(62);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(op(p.c_str(), &record), -1);
            EXPECT_LT(SecondsSince(start), kLockPauseSeconds - 0.1) << "no pause";
            EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
            EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(62)));
        }
        vek::SetLastCtrlError(0);
        EXPECT_EQ(DllVekCtrlInitServer(p.c_str()), -1);
        EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
    }
    EXPECT_TRUE(fs::is_empty(directory));
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST_F(WindowsTest, ReadOnlyFileFailsAtOnceWithTheOpenCodeAndStaysUnchanged) {
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    // The destructor runs on every way out, including the skip below, and before TearDown. Windows
    // does not delete a file that is still read-only, so the attribute has to be gone by then.
    struct Restore {
        const std::string& p;
        ~Restore() { SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL); }
    } restore{path};
    // Windows refuses write access to a read-only file even to administrators.
    // Wine maps the attribute to the Unix mode bits, which do not stop root:
    // there the system itself lets the write through and the case proves nothing.
    HANDLE probe = OpenOther(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "this system opens a read-only file for writing (Wine run as root)";
    }
    for (Op op : kTransfers) {
        vek::SetLastCtrlError(0);
        CtrlRecord record = PatternRecord(62);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(op(path.c_str(), &record), -1);
        // Taken directly after the call, because the checks that follow may make system calls that
        // replace the thread's last error.
        const DWORD reason = GetLastError();
        EXPECT_LT(SecondsSince(start), kLockPauseSeconds - 0.1) << "no pause";
        EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
        EXPECT_EQ(reason, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the system's own reason";
    }
    EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
}

TEST_F(WindowsTest, LockTakenWithLockFileThroughAnotherHandleIsWaitedForAndGivesTheLockCode) {
    HANDLE other = OpenOther(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // One byte in the middle of the record is enough to refuse the whole range.
    ASSERT_TRUE(LockFile(other, 1000, 0, 1, 0));
    CtrlRecord record = PatternRecord(63);
    // The pauses skipped (lock_wait_test waits them out): every attempt is
    // counted, and every pause after a refused one but the last.
    vek::fault::SkipPauses(true);
    vek::fault::ResetCounts();
    EXPECT_EQ(DllVekCtrlSet(path.c_str(), &record), -1);
    const DWORD reason = GetLastError();
    EXPECT_EQ(vek::fault::Calls(vek::fault::Kind::Lock), static_cast<unsigned>(vek::kLockAttempts));
    EXPECT_EQ(vek::fault::Calls(vek::fault::Kind::Pause),
              static_cast<unsigned>(vek::kLockAttempts - 1));
    EXPECT_EQ(LastError(), vek::CTRL_ERR_LOCK);
    EXPECT_EQ(reason, static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(LastSequence(), 0);
    EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
    // The other handle's lock survived our attempts and our unlock.
    EXPECT_FALSE(LockIsFree(path));
    // UnlockFile needs exactly the offset and length that were locked. It has to come before the
    // get, which would otherwise be refused the range again.
    EXPECT_TRUE(UnlockFile(other, 1000, 0, 1, 0));
    CloseHandle(other);
    // Reading 31 back shows two things: the range is free again, and the refused set left the
    // stored record in place.
    EXPECT_EQ(DllVekCtrlGet(path.c_str(), &record), 0);
    EXPECT_EQ(LastSequence(), 31);
}

TEST_F(WindowsTest, LockReachesBeyondTheEndOfAShortFile) {
    // A lock past the end of a 10-byte file still excludes every other handle.
    WriteBytes(path, std::vector<unsigned char>(10, 0x55));
    const int fd = vek::OpenAndLockCtrlFile(path.c_str());
    ASSERT_GE(fd, 0);
    HANDLE other = OpenOther(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Offsets count from zero: with a record of 1752 bytes, 1751 is the last locked byte and must
    // be refused, although the file ends after 10. Offset 1752 is the first one outside and must
    // be granted.
    EXPECT_FALSE(LockFile(other, CTRL_RECORD_SIZE - 1, 0, 1, 0));
    EXPECT_TRUE(LockFile(other, CTRL_RECORD_SIZE, 0, 1, 0))
        << "byte 1752 is not part of the record";
    UnlockFile(other, CTRL_RECORD_SIZE, 0, 1, 0);
    EXPECT_EQ(vek::UnlockAndCloseCtrlFile(fd), 0);
    // One request for the whole range succeeds only if no byte of it is still locked.
    EXPECT_TRUE(LockFile(other, 0, 0, CTRL_RECORD_SIZE, 0)) << "closing released the lock";
    UnlockFile(other, 0, 0, CTRL_RECORD_SIZE, 0);
    CloseHandle(other);
}

// --- The module ----------------------------------------------------------------

TEST(DllModuleTest, EntryPointReportsSuccessForEveryReason) {
    for (DWORD reason :
         {DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE) << "reason " << reason;
    }
}

// Collects bare names, without descending into subdirectories. Two listings compare equal whatever
// order the system returns the entries in, but a file whose contents alone changed goes unnoticed.
std::set<fs::path> Listing(const fs::path& directory) {
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename());
    return names;
}

TEST(DllModuleTest, LoadingThreadsAndFreeingCreateNoFile) {
    const fs::path dll = ExecutableDirectory() / "vek_ctrlDLL.dll";
    ASSERT_TRUE(fs::exists(dll)) << dll;
    TempDir cwd;
    const fs::path before = fs::current_path();
    // With an empty directory as the current one, any file created under a relative path while the
    // DLL loads, runs or unloads would show up there.
    fs::current_path(cwd.path());
    const auto exeDirBefore = Listing(ExecutableDirectory());

    HMODULE module = LoadLibraryA(dll.string().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "DllVekCtrlGet"), nullptr);
    // Thread attach and detach notifications reach the entry point.
    std::thread worker([] {});
    // The join returns only after the thread has ended, so its detach notification is delivered
    // while the module is still loaded.
    worker.join();
    EXPECT_TRUE(FreeLibrary(module));

    // Put back before cwd goes out of scope, as Windows refuses to remove a directory that is a
    // process's current one.
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    EXPECT_EQ(Listing(ExecutableDirectory()), exeDirBefore);
    // GetModuleHandleA takes no reference of its own, so null means that FreeLibrary dropped the
    // last one and nothing else in the process keeps the DLL loaded.
    EXPECT_EQ(GetModuleHandleA("vek_ctrlDLL.dll"), nullptr) << "unloaded";
}

} // namespace
} // namespace vektest
