// Helpers shared by the test binaries: temporary directories, whole-file
// access, a record filled with a recognisable pattern, child processes (the
// peer program next to the test binary, another user's), and what a test
// needs of the system, on POSIX and Windows alike.  Every difference between
// the systems lives here: test_support.cpp holds what is common,
// test_support_unix.{h,cpp} and test_support_win.{h,cpp} the system-specific
// halves; the tests themselves name no system.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vek_ctrl.h"

#ifdef _WIN32
#include "test_support_win.h"
#else
#include "test_support_unix.h"
#endif

namespace vektest {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    // The control file's path inside the directory, as the library wants it.
    std::string file(const std::string& name = "vek_ctrl.tmp") const;

private:
    fs::path path_;
};

std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> RecordBytes(const CtrlRecord& record);
// The record in the first bytes of `bytes`.  Fewer bytes than a record's are
// a test failure; the record's missing bytes are then 0.
CtrlRecord RecordFromBytes(const std::vector<unsigned char>& bytes);

// A record whose every byte is a function of its offset and `seed`, so that
// any byte moved, lost or altered shows.
CtrlRecord PatternRecord(std::uint8_t seed);

// Directory of the running test binary; helper programs are built next to it.
fs::path ExecutableDirectory();

// A program's file name as this system spells it ("vek_test_peer" or
// "vek_test_peer.exe"), and the program of that name next to the test binary.
std::string ProgramFileName(const std::string& name);
fs::path HelperProgram(const std::string& name);

// The peer program (tests/support/peer.cpp) next to the test binary.
fs::path PeerProgram();

// Copies `program` to `target` (replacing a file there) with read and execute
// rights for every user, and returns `target`.  A child started as another
// user runs such a copy in a TempDir, which everyone may enter: the build tree
// itself may lie where that user cannot reach it (a clone inside a directory
// of mode 700).
fs::path InstallProgram(const fs::path& program, const fs::path& target);

// `dir` and `name` joined by this system's separator, as a program itself
// builds a path; and the directory part of such a path.
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirectoryPart(const std::string& path);

// A process id that names no process: above any pid_max, never handed out.
constexpr std::uint32_t kGonePid = 0x7FFFFFF0;

// The failure the system reports (errno) for opening a directory as a file.
int DirectoryOpenError();

// --- What a test needs of the system -------------------------------------------
//
// Each Why... names what is missing, or is nullptr when the system has it.
// A test that cannot run without it skips with the reason (REQUIRE) rather
// than failing for a reason of the machine's.

// Rights to start children as an unprivileged user (ChildUser below): root on
// POSIX, with a user "nobody" to become.  Permission cases run as root must
// drop privileges in such a child, since root itself may write any file.
const char* WhyNotRoot();
// Part of a test run in a forked child (RunInChild), with a file-size limit
// of its own (LimitFileSize).
const char* WhyNoForkedChildren();
// File names with any byte but the separator (a backslash, control
// characters), and executable paths of over 1024 characters.
const char* WhyNoPosixFileNames();
// FIFOs (MakeFifo).
const char* WhyNoFifos();
// SIGINT sent to one child (Child::Interrupt).
const char* WhyNoInterrupt();

#define REQUIRE(why)                                                       \
    if (const char* vektest_missing_ = (why); vektest_missing_ != nullptr) \
    GTEST_SKIP() << "skipped: " << vektest_missing_
#define REQUIRE_ROOT() REQUIRE(::vektest::WhyNotRoot())

// The user a child runs as.  With UnprivilegedRealIdOnly an access check
// (made with the real id) and an open (made with the effective id, still
// ours) see different rights.
enum class ChildUser {
    Same,                   // this process's
    Unprivileged,           // "nobody", entirely (groups, group id, user id)
    UnprivilegedRealIdOnly, // "nobody" as the real user id only
};
// Nobody's user id (what a ChildUser::Unprivileged child reports).
std::uint32_t UnprivilegedUserId();

// Runs `body` in a forked child as `user` and hands its result (a plain
// struct, its bytes written to a pipe: padding that the body leaves unset is
// reported by valgrind) back.  A child that cannot switch users, ends otherwise than by
// handing a result back, or the system without fork is a test failure: guard
// the test with REQUIRE(WhyNoForkedChildren()) (and REQUIRE_ROOT() for
// another user).
void RunForked(void (*run)(void* body, void* result), void* body, void* result,
               std::size_t resultSize, ChildUser user);

template <class Result, class Body>
Result RunInChild(Body body, ChildUser user = ChildUser::Same) {
    static_assert(std::is_trivially_copyable_v<Result>);
    Result result{};
    RunForked([](void* b, void* r) { *static_cast<Result*>(r) = (*static_cast<Body*>(b))(); },
              &body, &result, sizeof result, user);
    return result;
}

// This process may write files of at most `bytes` bytes; a longer write
// comes up short (SIGXFSZ is ignored).  Meant for a RunInChild body.
void LimitFileSize(std::uint64_t bytes);
void RemoveFileSizeLimit();

// Creates a FIFO at `path`.
bool MakeFifo(const std::string& path);
// A file that never ends ("/dev/zero"); empty where there is none.
std::string EndlessFile();
// The peak memory of every child this process has waited for, in KiB; -1
// where the system does not say.
long PeakChildMemoryKiB();

// Files to connect a child's standard streams to instead of this process's
// own: input read from `in`; output and errors written to `out` and `err`,
// each created or emptied first.  A stream without a file stays this
// process's.
struct StdFiles {
    std::optional<fs::path> in, out, err;
};

// A child process.  The destructor kills it if it still runs.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const StdFiles& files = {},
                   ChildUser user = ChildUser::Same);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const;
    std::uint32_t pid() const;
    int Wait();  // exit status
    void Kill(); // hard kill (SIGKILL / TerminateProcess), then reap
    // Without blocking: true once the child has ended (reaped here, by Wait or
    // by Kill), its exit status then in `*status` (when not null).  Unlike
    // Wait, it does not wait on Windows for the process id to be released.
    bool Exited(int* status);
    // Blocks until the child has ended, and keeps it as the system does for a
    // parent that has not reaped it yet: a zombie on POSIX, a process object
    // held open by our handle on Windows.  Wait, Exited or the destructor
    // reap it later.
    void WaitEnded();
    // Sends SIGINT; false when it cannot (always on Windows) or the child has
    // been reaped.
    bool Interrupt();

private:
    ChildProcess process_; // test_support_unix.h / test_support_win.h
    std::uint32_t pid_ = 0;
    bool reaped_ = true;
    int status_ = -1; // exit status once reaped
};

// Starts the peer holding the record lock of `path` for `holdMs` milliseconds
// and returns once it holds it (it reports through a ready file).
Child StartLockHolder(const std::string& path, unsigned holdMs);

// Polls until `path` exists or the time is up.
bool WaitForFile(const fs::path& path, std::chrono::milliseconds timeout);

double SecondsSince(std::chrono::steady_clock::time_point start);

// True when this descriptor-free check finds the record unlocked: a fresh
// descriptor gets the lock at its first attempt.
bool LockIsFree(const std::string& path);

// Number of descriptors open in this process (on Windows, the C run-time's).
int OpenDescriptorCount();

// True once process `pid` holds an eventfd, the stop signal of the thread
// that serves the watches of a process (vek_ctrl_watch's, while any is
// open): a program that has opened its watch (Linux).  False where it cannot
// be told.
bool HoldsWatchWakeUp(std::uint32_t pid);

// Where a host finds the reason for a failed call: this thread's errno on
// POSIX, its Win32 last error on Windows.  Read it first thing after the call.
std::uint32_t HostError();
void SetHostError(std::uint32_t error);

} // namespace vektest
