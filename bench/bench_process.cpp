/*
 * Two implementations of the same functions, one on Win32 and one on POSIX calls, are chosen at
 * build time by _WIN32. A parent first creates the shared memory and the pipes, whose handles are
 * inheritable from the start, and then calls StartSelf, because a child receives just what exists
 * when it is started. The handle numbers stay valid in the child, which takes them as plain
 * integers and passes them to MapInherited, ReadByte and WriteByte. Each started process should
 * end in one Join, which collects its status and releases what the system keeps for it.
 */
#include "bench_process.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vekbench {

#ifdef _WIN32

namespace {
HANDLE AsHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
} // namespace

std::int64_t NowNs() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    const std::int64_t ticks = c.QuadPart;
    // Whole seconds and the remainder are scaled apart, since ticks * 1000000000 would overflow 64
    // bits after about 15 minutes of ticks at 10 MHz. With frequency 10000000 and ticks 25000001
    // this gives 2000000000 + 500000100 = 2500000100 ns.
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}
const char* ClockName() { return "QueryPerformanceCounter"; }
void SleepMs(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

std::int64_t CpuNs() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    // FILETIME counts 100 ns units in two 32-bit halves, hence the shift and the factor of 100.
    auto ns = [](const FILETIME& t) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                         t.dwLowDateTime) *
               100;
    };
    return ns(kernel) + ns(user);
}
Switches ContextSwitches() { return {}; }

const char* PlatformName() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports wine_get_version and Windows' own does not, so the lookup tells them
    // apart at run time.
    const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    if (sizeof(void*) == 8) return wine ? "Wine, 64-bit" : "Windows, 64-bit";
    return wine ? "Wine, 32-bit" : "Windows, 32-bit";
}

void* MapShared(std::size_t size, Handle* handle) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The size is passed as two 32-bit halves. It is widened to 64 bits first because shifting a
    // 32-bit size_t by 32 is undefined.
    HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE,
                             static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32),
                             static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr) return nullptr;
    void* memory = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (memory == nullptr) {
        ::CloseHandle(mapping);
        return nullptr;
    }
    *handle = reinterpret_cast<Handle>(mapping);
    return memory;
}
void* MapInherited(Handle handle, std::size_t size) {
    return ::MapViewOfFile(AsHandle(handle), FILE_MAP_ALL_ACCESS, 0, 0, size);
}

bool MakePipe(Handle ends[2]) {
    // TRUE makes both ends inheritable, so a child gets both and has to close the one it does not
    // use; otherwise a reader never sees the end of the pipe.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    ends[0] = reinterpret_cast<Handle>(readEnd);
    ends[1] = reinterpret_cast<Handle>(writeEnd);
    return true;
}
void CloseEnd(Handle end) { ::CloseHandle(AsHandle(end)); }
bool WriteByte(Handle end, char byte) {
    DWORD done = 0;
    return ::WriteFile(AsHandle(end), &byte, 1, &done, nullptr) && done == 1;
}
bool ReadByte(Handle end, char* byte) {
    DWORD done = 0;
    return ::ReadFile(AsHandle(end), byte, 1, &done, nullptr) && done == 1;
}

Process StartSelf(const std::vector<std::string>& args) {
    char self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
    // A path that does not fit is cut off and reported with the full buffer size, so that length
    // counts as a failure too.
    if (length == 0 || length >= sizeof self) return 0;
    std::string line = std::string("\"") + self + "\"";
    // Arguments are joined with bare spaces and no quoting, so each must be a single word to reach
    // the child as one argument.
    for (const std::string& arg : args) line += " " + arg;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &info))
        return 0;
    ::CloseHandle(info.hThread);
    return reinterpret_cast<Process>(info.hProcess);
}
bool Alive(Process process) {
    return process != 0 && ::WaitForSingleObject(AsHandle(process), 0) == WAIT_TIMEOUT;
}
// Closes the process handle, so the value must not be used again afterwards.
int Join(Process process) {
    if (process == 0) return 1;
    ::WaitForSingleObject(AsHandle(process), INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(AsHandle(process), &code);
    ::CloseHandle(AsHandle(process));
    return static_cast<int>(code);
}
void Kill(Process process) {
    if (process != 0) ::TerminateProcess(AsHandle(process), 9);
}

#else

std::int64_t NowNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
const char* ClockName() { return "CLOCK_MONOTONIC"; }
void SleepMs(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below one second.
    struct timespec ts {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    // A signal ends nanosleep early with the remaining time written back to ts, so the loop sleeps
    // just the rest.
    while (::nanosleep(&ts, &ts) != 0) {}
}

std::int64_t CpuNs() {
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto ns = [](const struct timeval& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}
Switches ContextSwitches() {
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

const char* PlatformName() { return "Linux"; }

// Anonymous memory behind a descriptor, so that a started program (not only
// a forked child) can map it too.
void* MapShared(std::size_t size, Handle* handle) {
    // Without MFD_CLOEXEC the descriptor stays open across the exec in StartSelf. The new file is
    // empty until ftruncate extends it with zeros.
    const int fd = ::memfd_create("vek_bench", 0);
    if (fd < 0) return nullptr;
    // Preset so that a failed ftruncate and a failed mmap take the same cleanup path.
    void* memory = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
        memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    *handle = fd;
    return memory;
}
void* MapInherited(Handle handle, std::size_t size) {
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(handle), 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

bool MakePipe(Handle ends[2]) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    ends[0] = fds[0];
    ends[1] = fds[1];
    return true;
}
void CloseEnd(Handle end) { ::close(static_cast<int>(end)); }
bool WriteByte(Handle end, char byte) { return ::write(static_cast<int>(end), &byte, 1) == 1; }
// A read of 0 bytes, once every write end is closed, gives false just as an error does.
bool ReadByte(Handle end, char* byte) { return ::read(static_cast<int>(end), byte, 1) == 1; }

Process StartSelf(const std::vector<std::string>& args) {
    // The first entry is only argv[0]; the program run is /proc/self/exe. The caller's arguments
    // therefore start at argv[1], as on Windows.
    std::vector<std::string> all{"vek_bench_worker"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must stay unchanged until the spawn
    // returns.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        return 0;
    return pid;
}
bool Alive(Process process) {
    int status;
    // With WNOHANG, waitpid returns 0 while the child exists and has not ended.
    return process > 0 && ::waitpid(static_cast<pid_t>(process), &status, WNOHANG) == 0;
}
int Join(Process process) {
    int status = 0;
    if (process <= 0 || ::waitpid(static_cast<pid_t>(process), &status, 0) != process) return 1;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
void Kill(Process process) {
    // The check matters because kill with pid 0 would signal the caller's whole process group. The
    // killed child still needs a Join to be reaped.
    if (process > 0) ::kill(static_cast<pid_t>(process), SIGKILL);
}

#endif

} // namespace vekbench
