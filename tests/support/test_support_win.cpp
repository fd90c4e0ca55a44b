// Child processes, descriptor counting and the system's abilities on Windows
// (the Win32 half of test_support.h; test_support_unix.cpp is the POSIX one).
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/windows_headers.h"

#include <io.h>
#include <stdlib.h>

namespace vektest {

int DirectoryOpenError() { return EACCES; } // the run-time's answer for a directory

const char* WhyNotRoot() { return "children are not started as another user on this system"; }
const char* WhyNoForkedChildren() { return "there is no fork on this system"; }
const char* WhyNoPosixFileNames() {
    return "file names exclude backslashes and control characters on this system";
}
const char* WhyNoFifos() { return "there are no FIFOs on this system"; }
const char* WhyNoInterrupt() {
    return "a console interrupt cannot be sent to one child process here";
}

std::uint32_t UnprivilegedUserId() { return static_cast<std::uint32_t>(-1); }

void RunForked(void (*)(void*, void*), void*, void*, std::size_t, ChildUser) {
    ADD_FAILURE() << WhyNoForkedChildren();
}
void LimitFileSize(std::uint64_t) { ADD_FAILURE() << WhyNoForkedChildren(); }
void RemoveFileSizeLimit() { ADD_FAILURE() << WhyNoForkedChildren(); }
bool MakeFifo(const std::string&) { return false; }
std::string EndlessFile() { return {}; }
long PeakChildMemoryKiB() { return -1; }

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
    const HANDLE h =
        CreateFileA(path.string().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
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
            handles_[0] =
                files.in ? OpenInheritable(*files.in, false) : DuplicateStdHandle(STD_INPUT_HANDLE);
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
    BOOL ok =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                  list.size() * sizeof(HANDLE), nullptr, nullptr);
    if (ok) {
        ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                            info);
    }
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    return ok;
}
} // namespace

// Starts of a program that ended before its start-up was done (see below)
// before the start is reported as failed.
constexpr int kStartAttempts = 3;

Child::Child(const std::vector<std::string>& argv, const StdFiles& files, ChildUser user) {
    if (user != ChildUser::Same) throw std::runtime_error(WhyNotRoot());
    std::string commandLine;
    for (const auto& a : argv) {
        if (!commandLine.empty()) commandLine.push_back(' ');
        commandLine += QuoteArgument(a);
    }
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    for (int attempt = 1;; ++attempt) {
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
        if (ok) break;
        const DWORD error = GetLastError();
        // ERROR_INTERNAL_ERROR: Wine's CreateProcess waits until the new
        // process has finished its start-up (loader, system DLLs) and fails
        // with STATUS_INTERNAL_ERROR when the process ended before that
        // without an exit status: Wine's loader process died at start-up,
        // before the program's entry point, so none of the program ran and no
        // result of it is lost.  A program that ran and failed has an exit
        // status and a handle; it, and every other start error, is the
        // test's to see.
        if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
            throw std::runtime_error("cannot start " + argv[0] + " (error " +
                                     std::to_string(error) + ", attempt " +
                                     std::to_string(attempt) + ")");
        }
        std::fprintf(stderr,
                     "note: %s ended before its start-up was done (error %lu, the system's own "
                     "failure: none of the program ran); starting it again (%d of %d)\n",
                     argv[0].c_str(), static_cast<unsigned long>(error), attempt + 1,
                     kStartAttempts);
        Sleep(200);
    }
    CloseHandle(info.hThread);
    process_.handle = info.hProcess;
    pid_ = info.dwProcessId;
    reaped_ = false;
}

void Child::WaitEnded() {
    if (!reaped_) (void)WaitForSingleObject(process_.handle, INFINITE);
}

int Child::Wait() {
    if (reaped_) return -1;
    const HANDLE process = process_.handle;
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
        const HANDLE process = process_.handle;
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
    TerminateProcess(process_.handle, 137);
    (void)Wait();
}

bool Child::Interrupt() { return false; }

std::uint32_t HostError() { return static_cast<std::uint32_t>(GetLastError()); }
void SetHostError(std::uint32_t error) { SetLastError(static_cast<DWORD>(error)); }

namespace {
void IgnoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}
} // namespace

// The library's files are the C run-time's descriptors (_open, _close): count
// the descriptors that name an open handle.  2048 is the run-time's limit; a
// descriptor not in use is an invalid parameter, which must not end the test.
int OpenDescriptorCount() {
    const _invalid_parameter_handler previous =
        _set_invalid_parameter_handler(&IgnoreInvalidParameter);
    int count = 0;
    for (int fd = 0; fd < 2048; ++fd) {
        if (_get_osfhandle(fd) != -1) ++count;
    }
    _set_invalid_parameter_handler(previous);
    return count;
}

bool HoldsWatchWakeUp(std::uint32_t) { return false; }

} // namespace vektest
