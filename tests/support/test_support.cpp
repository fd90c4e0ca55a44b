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

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vektest {

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd() ^ static_cast<std::uint64_t>(
                                    std::chrono::steady_clock::now().time_since_epoch().count()));
    const fs::path base = fs::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        fs::path candidate = base / ("vek_ctrl_test_" + std::to_string(gen()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            // Readable and searchable by everyone, so that a child running as
            // an unprivileged user can reach the files inside.
            fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec,
                            ec);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make anything a test locked down removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return (path_ / name).string();
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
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
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof record),
                reinterpret_cast<unsigned char*>(&record));
    return record;
}

CtrlRecord PatternRecord(std::uint8_t seed) {
    CtrlRecord record;
    auto* p = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        p[i] = static_cast<unsigned char>((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
    }
    return record;
}

fs::path ExecutableDirectory() {
    char buffer[4096];
    if (!vek::platform::ExecutablePath(buffer, sizeof buffer)) {
        throw std::runtime_error("cannot find the test executable");
    }
    std::string s(buffer);
#ifdef _WIN32
    const auto cut = s.find_last_of("\\/");
#else
    const auto cut = s.find_last_of('/');
#endif
    return fs::path(s.substr(0, cut));
}

fs::path PeerProgram() {
#ifdef _WIN32
    return ExecutableDirectory() / "vek_test_peer.exe";
#else
    return ExecutableDirectory() / "vek_test_peer";
#endif
}

#ifdef _WIN32

namespace {
// One argument quoted the way the C run-time's command-line parser splits it
// again: backslashes are literal except before a double quote.  Wildcards are
// quoted too, as a MinGW program's start-up may expand them otherwise.
std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"*?") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

HANDLE OpenInheritable(const fs::path& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const HANDLE h = CreateFileA(path.string().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
    return h;
}

// An inheritable duplicate of one of this process's standard handles, or null
// when it has none.
HANDLE DuplicateStdHandle(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// The three standard handles of a child whose streams are redirected, all
// inheritable and all our own, closed here once the child has its copies.
class StdHandles {
public:
    explicit StdHandles(const StdFiles& files) {
        try {
            handles_[0] = files.in ? OpenInheritable(*files.in, false)
                                   : DuplicateStdHandle(STD_INPUT_HANDLE);
            handles_[1] = files.out ? OpenInheritable(*files.out, true)
                                    : DuplicateStdHandle(STD_OUTPUT_HANDLE);
            handles_[2] = files.err ? OpenInheritable(*files.err, true)
                                    : DuplicateStdHandle(STD_ERROR_HANDLE);
        } catch (...) {
            Close();
            throw;
        }
    }
    ~StdHandles() { Close(); }
    StdHandles(const StdHandles&) = delete;
    StdHandles& operator=(const StdHandles&) = delete;

    HANDLE operator[](int i) const { return handles_[i]; }
    // The handles to hand on, each once.
    std::vector<HANDLE> List() const {
        std::vector<HANDLE> list;
        for (const HANDLE h : handles_) {
            if (h != nullptr) list.push_back(h);
        }
        return list;
    }

private:
    void Close() {
        for (HANDLE& h : handles_) {
            if (h != nullptr) CloseHandle(h);
            h = nullptr;
        }
    }
    HANDLE handles_[3] = {nullptr, nullptr, nullptr};
};

// Starts the child with its standard handles set to `handles`.  Inheritable
// handles are inherited only when listed in PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
// so the child gets these three and nothing else that happens to be
// inheritable here: the C run-time's _open makes its descriptors inheritable,
// and a control file a test holds open (and its lock) must not live on in the
// child.
BOOL StartRedirected(const std::string& program, std::string& commandLine,
                     const StdHandles& handles, PROCESS_INFORMATION* info) {
    std::vector<HANDLE> list = handles.List();
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return FALSE;
    STARTUPINFOEXA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles[0];
    startup.StartupInfo.hStdOutput = handles[1];
    startup.StartupInfo.hStdError = handles[2];
    startup.lpAttributeList = attributes;
    BOOL ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                        list.data(), list.size() * sizeof(HANDLE), nullptr,
                                        nullptr);
    if (ok) {
        ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &startup.StartupInfo, info);
    }
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    return ok;
}
} // namespace

Child::Child(const std::vector<std::string>& argv) : Child(argv, StdFiles{}) {}

Child::Child(const std::vector<std::string>& argv, const StdFiles& files) {
    std::string commandLine;
    for (const auto& a : argv) {
        if (!commandLine.empty()) commandLine.push_back(' ');
        commandLine += QuoteArgument(a);
    }
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    BOOL ok = FALSE;
    if (files.in || files.out || files.err) {
        const StdHandles handles(files);
        ok = StartRedirected(argv[0], commandLine, handles, &info);
    } else {
        STARTUPINFOA startup;
        std::memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        // No handle is inherited: a descriptor that a test holds open (and
        // the byte-range lock on it) must not live on in the child.
        ok = CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &info);
    }
    if (!ok) {
        throw std::runtime_error("cannot start " + argv[0] + " (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    CloseHandle(info.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    pid_ = info.dwProcessId;
    reaped_ = false;
}

int Child::Wait() {
    if (reaped_) return -1;
    const HANDLE process = reinterpret_cast<HANDLE>(handle_);
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process, &status)) {
        status = static_cast<DWORD>(-1);
    }
    CloseHandle(process);
    reaped_ = true;
    status_ = static_cast<int>(status);
    // As after waitpid on POSIX, the id should name no process any more.  The
    // process object can outlive the process and our handle for a moment
    // (under Wine for about half a second), and while it does, OpenProcess on
    // the id still succeeds: wait until it fails, or the id names a running
    // process again (reused), or five seconds have passed.
    for (int i = 0; i < 500; ++i) {
        const HANDLE again = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid_);
        if (again == nullptr) break;
        DWORD code = 0;
        const bool ended = GetExitCodeProcess(again, &code) && code != STILL_ACTIVE;
        CloseHandle(again);
        if (!ended) break;
        Sleep(10);
    }
    return status_;
}

bool Child::Exited(int* status) {
    if (!reaped_) {
        const HANDLE process = reinterpret_cast<HANDLE>(handle_);
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
        DWORD code = static_cast<DWORD>(-1);
        if (!GetExitCodeProcess(process, &code)) code = static_cast<DWORD>(-1);
        CloseHandle(process);
        reaped_ = true;
        status_ = static_cast<int>(code);
    }
    if (status != nullptr) *status = status_;
    return true;
}

void Child::Kill() {
    if (reaped_) return;
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
    (void)Wait();
}

bool Child::Interrupt() { return false; }

#else

namespace {
int ExitStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}
} // namespace

Child::Child(const std::vector<std::string>& argv) : Child(argv, StdFiles{}) {}

Child::Child(const std::vector<std::string>& argv, const StdFiles& files) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (files.in) posix_spawn_file_actions_addopen(&actions, 0, files.in->c_str(), O_RDONLY, 0);
    if (files.out) {
        posix_spawn_file_actions_addopen(&actions, 1, files.out->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (files.err) {
        posix_spawn_file_actions_addopen(&actions, 2, files.err->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    handle_ = pid;
    pid_ = static_cast<std::uint32_t>(pid);
    reaped_ = false;
}

int Child::Wait() {
    if (reaped_) return -1;
    int raw = 0;
    while (waitpid(static_cast<pid_t>(handle_), &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = ExitStatus(raw);
    return status_;
}

bool Child::Exited(int* status) {
    if (!reaped_) {
        int raw = 0;
        pid_t r;
        do {
            r = waitpid(static_cast<pid_t>(handle_), &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped_ = true;
        status_ = ExitStatus(raw);
    }
    if (status != nullptr) *status = status_;
    return true;
}

void Child::Kill() {
    if (reaped_) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    (void)Wait();
}

bool Child::Interrupt() {
    return !reaped_ && ::kill(static_cast<pid_t>(handle_), SIGINT) == 0;
}

#endif

Child::~Child() { Kill(); }

Child::Child(Child&& other) noexcept
    : handle_(other.handle_), pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
    other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Kill();
        handle_ = other.handle_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.reaped_ = true;
    }
    return *this;
}

bool Child::started() const { return !reaped_; }
std::uint32_t Child::pid() const { return pid_; }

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
    static std::atomic<int> counter{0};
    const fs::path ready = fs::path(path).parent_path() /
                           ("holder_ready_" + std::to_string(counter.fetch_add(1)));
    Child child({PeerProgram().string(), "hold", path, ready.string(), std::to_string(holdMs)});
    if (!WaitForFile(ready, std::chrono::seconds(30))) {
        throw std::runtime_error("the lock holder did not report ready");
    }
    return child;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool LockIsFree(const std::string& path) {
    const int fd = vek::platform::OpenFile(path.c_str());
    if (fd < 0) return false;
    const bool free =
        vek::platform::TryLockRange(fd, 0, CTRL_RECORD_SIZE, vek::platform::LockKind::Exclusive);
    if (free) vek::platform::UnlockRange(fd, 0, CTRL_RECORD_SIZE);
    vek::platform::CloseFile(fd);
    return free;
}

int OpenDescriptorCount() {
#ifdef _WIN32
    return -1;
#else
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count - 1; // the iterator's own descriptor
#endif
}

} // namespace vektest
