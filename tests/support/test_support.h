// Helpers shared by the test binaries: temporary directories, whole-file
// access, a record filled with a recognisable pattern, and child processes
// (the peer program next to the test binary), on POSIX and Windows alike:
// test_support.cpp holds what is common, test_support_unix.cpp and
// test_support_win.cpp the system-specific halves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vek_ctrl.h"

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

// The peer program (tests/support/peer.cpp) next to the test binary.
fs::path PeerProgram();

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
    explicit Child(const std::vector<std::string>& argv);
    Child(const std::vector<std::string>& argv, const StdFiles& files);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const;
    std::uint32_t pid() const;
    int Wait();   // exit status
    void Kill();  // hard kill (SIGKILL / TerminateProcess), then reap
    // Without blocking: true once the child has ended (reaped here, by Wait or
    // by Kill), its exit status then in `*status` (when not null).  Unlike
    // Wait, it does not wait on Windows for the process id to be released.
    bool Exited(int* status);
    // Sends SIGINT; false when it cannot (always on Windows) or the child has
    // been reaped.
    bool Interrupt();

private:
    std::intptr_t handle_ = -1; // pid on POSIX, process handle on Windows
    std::uint32_t pid_ = 0;
    bool reaped_ = true;
    int status_ = -1;           // exit status once reaped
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

// Where a host finds the reason for a failed call: this thread's errno on
// POSIX, its Win32 last error on Windows.  Read it first thing after the call.
std::uint32_t HostError();
void SetHostError(std::uint32_t error);

// The value a host expects, by the name each system gives it (the other
// system's name is not evaluated).
#ifdef _WIN32
#define VEK_HOST_ERROR(posixName, windowsName) static_cast<std::uint32_t>(windowsName)
#else
#define VEK_HOST_ERROR(posixName, windowsName) static_cast<std::uint32_t>(posixName)
#endif

} // namespace vektest
