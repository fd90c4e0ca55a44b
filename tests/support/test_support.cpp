// The platform-free helpers of test_support.h; child processes and the
// descriptor count are in test_support_unix.cpp and test_support_win.cpp.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

namespace vektest {

// Gives tests a scratch directory, byte-level access to files and control records, and the part of
// child handling that does not depend on the system. A Child owns one process through process_,
// pid_, reaped_ and status_; moves pass that ownership on, and the destructor ends it through Kill
// from the system-specific half. StartLockHolder joins the pieces: it starts the peer program as a
// Child and polls with WaitForFile until the peer's ready file appears. LockIsFree then looks at
// the same record lock from this process.
TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd() ^ static_cast<std::uint64_t>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()));
    const fs::path base = fs::temp_directory_path();
    // create_directory returns false for a name that already exists, so a collision moves on to
    // another random name and a directory made by someone else is not adopted.
    for (int i = 0; i < 100; ++i) {
        fs::path candidate = base / ("vek_ctrl_test_" + std::to_string(gen()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            // Readable and searchable by everyone, so that a child running as
            // an unprivileged user can reach the files inside.
            fs::permissions(path_,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            ec);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// The error_code overloads keep a failed cleanup step from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    // Make anything a test locked down removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The walk enters a directory only at the next increment, after this line has given the
        // owner access to it, so a directory the test had closed can still be descended into.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators take the raw bytes without skipping white space; an empty file gives
    // an empty vector.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("short write to " + path);
}

std::vector<unsigned char> RecordBytes(const CtrlRecord& record) {
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    return std::vector<unsigned char>(p, p + sizeof record);
}

CtrlRecord RecordFromBytes(const std::vector<unsigned char>& bytes) {
    CtrlRecord record;
    std::memset(&record, 0, sizeof record);
    if (bytes.size() < sizeof record)
        ADD_FAILURE() << "a record needs " << sizeof record << " bytes, not " << bytes.size();
    // ADD_FAILURE does not leave the function, so this also runs for short input; the minimum
    // keeps the copy inside both buffers, and bytes past one record are ignored.
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof record),
                reinterpret_cast<unsigned char*>(&record));
    return record;
}

CtrlRecord PatternRecord(std::uint8_t seed) {
    CtrlRecord record;
    auto* p = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        // With seed 1, offset 0 gives 7 and offset 1 gives 131 + 7 = 138. The i >> 8 term keeps
        // the pattern from repeating every 256 bytes: offset 256 gives 0 + 7 + 1 = 8, not 7 again.
        p[i] = static_cast<unsigned char>((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
    }
    return record;
}

fs::path ExecutableDirectory() {
    char buffer[4096];
    if (!vek::platform::ExecutablePath(buffer, sizeof buffer)) {
        throw std::runtime_error("cannot find the test executable");
    }
    // The system's own separators: a Windows path may use either slash.
    return fs::path(buffer).parent_path();
}

std::string ProgramFileName(const std::string& name) { return name + kExecutableSuffix; }
fs::path HelperProgram(const std::string& name) {
    return ExecutableDirectory() / ProgramFileName(name);
}
fs::path PeerProgram() { return HelperProgram("vek_test_peer"); }

fs::path InstallProgram(const fs::path& program, const fs::path& target) {
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    // Replaces the mode outright, so the rights of the source file do not matter.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir + kPathSeparator + name;
}
std::string DirectoryPart(const std::string& path) {
    const auto cut = path.find_last_of(kPathSeparator);
    // With '/' as separator, "/a/b" gives "/a", while both "b" and "/b" give an empty string.
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

Child::~Child() { Kill(); }

Child::Child(Child&& other) noexcept
    : process_(other.process_), pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
    // Without this, the destructor of the moved-from object would kill the process that now
    // belongs to this one.
    other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far must be ended first, or nothing would be left to reap it. The
        // self-check above keeps a self-move from killing its own child.
        Kill();
        process_ = other.process_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.reaped_ = true;
    }
    return *this;
}

// Turns false again once the child has been reaped, so it does not mean "was ever started".
bool Child::started() const { return !reaped_; }
std::uint32_t Child::pid() const { return pid_; }

// The file is looked for before the clock, so a file already there succeeds even with a timeout of
// 0. An error while looking counts as not there yet.
bool WaitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code ec;
    while (!fs::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Child StartLockHolder(const std::string& path, unsigned holdMs) {
    // Gives each holder of this process its own ready file; with a shared name, a second holder in
    // the same directory would seem ready because of the first one's file.
    static std::atomic<int> counter{0};
    const fs::path ready =
        fs::path(path).parent_path() / ("holder_ready_" + std::to_string(counter.fetch_add(1)));
    Child child({PeerProgram().string(), "hold", path, ready.string(), std::to_string(holdMs)});
    if (!WaitForFile(ready, std::chrono::seconds(30))) {
        // Throwing destroys `child`, which kills the holder.
        throw std::runtime_error("the lock holder did not report ready");
    }
    return child;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file that cannot be opened also yields false. A lock gained here is given back at once, so the
// answer holds only for that moment.
bool LockIsFree(const std::string& path) {
    const int fd = vek::platform::OpenFile(path.c_str());
    if (fd < 0) return false;
    const bool free =
        vek::platform::TryLockRange(fd, 0, CTRL_RECORD_SIZE, vek::platform::LockKind::Exclusive);
    if (free) vek::platform::UnlockRange(fd, 0, CTRL_RECORD_SIZE);
    vek::platform::CloseFile(fd);
    return free;
}

} // namespace vektest
