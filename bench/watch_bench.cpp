// Two processes taking turns on one control file through the public API, one
// side's Set answered by the other side's wait and Get, four ways measured
// side by side in one run:
//
//   watch      the answer is awaited with VekCtrlWatchWait on the sequence
//              the side's own Set stamped, then read with one Get;
//   poll_1ms   Get in a loop with a 1 ms sleep between looks;
//   busy_poll  Get in a loop, back to back;
//   pipe       a byte each way through two pipes between the same two
//              processes: the floor of any two-process round trip.
//
// Then one continuous watch run of --long-seconds for the calls that waited,
// and, before the workers start, a waiter left alone for --idle-seconds on a
// file nobody writes: its wake-ups and its CPU time.
//
// A plain program (no Google Benchmark) so that the same source builds for
// Windows and runs under Wine.  The parent starts two workers (itself, with
// --worker) once and hands them one run after another through shared
// memory; every time stamp comes from the one clock all processes share
// (CLOCK_MONOTONIC, QueryPerformanceCounter on Windows), so a wake-up latency
// is the time from a Set's return in one process to the Wait's return in the
// other.
//
//   vek_bench_watch [--dir DIR] [--seconds S] [--repetitions R]
//                   [--long-seconds L] [--idle-seconds I] [--json FILE] [--label TEXT]
//       the whole benchmark: R interleaved repetitions of the four ways, S
//       seconds each (default 3 x 3 s), the long run (10 s), the idle
//       waiter (10 s); a table on stdout, the figures as JSON in FILE.
//   vek_bench_watch --only MODE --rounds N [--dir DIR]
//       just N round trips of one way, for `strace -c -f` and `perf`.
//
// It links the static test variant of the watch library, whose only
// difference is a counter of the looks at the file (one relaxed atomic
// increment each): the looks of an idle waiter are its wake-ups.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

#include "record/ctrl_file.h"
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"
#include "watch/watch_testing.h"

namespace {

// --- The system: clock, sleep, shared memory, pipes, processes ------------

#ifdef _WIN32
using Handle = std::intptr_t;
using Process = HANDLE;

std::int64_t NowNs() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    const std::int64_t ticks = c.QuadPart;
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

void SleepMs(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

// User and kernel time of this process, in nanoseconds.  Under Wine it comes in
// the Linux kernel's 10 ms ticks, and a wineserver's work for the process is
// not in it.
std::int64_t CpuNs() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ns = [](const FILETIME& t) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                         t.dwLowDateTime) *
               100;
    };
    return ns(kernel) + ns(user);
}
// Windows counts no context switches per process.
long VoluntarySwitches() { return -1; }

void* MapShared(std::size_t size, Handle* handle) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE,
                             static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32),
                             static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr) return nullptr;
    *handle = reinterpret_cast<Handle>(mapping);
    return ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
}
void* MapInherited(Handle handle, std::size_t size) {
    return ::MapViewOfFile(reinterpret_cast<HANDLE>(handle), FILE_MAP_ALL_ACCESS, 0, 0, size);
}

bool MakePipe(Handle ends[2]) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    ends[0] = reinterpret_cast<Handle>(readEnd);
    ends[1] = reinterpret_cast<Handle>(writeEnd);
    return true;
}
void CloseEnd(Handle h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }
bool WriteByte(Handle h, char byte) {
    DWORD done = 0;
    return ::WriteFile(reinterpret_cast<HANDLE>(h), &byte, 1, &done, nullptr) && done == 1;
}
bool ReadByte(Handle h, char* byte) {
    DWORD done = 0;
    return ::ReadFile(reinterpret_cast<HANDLE>(h), byte, 1, &done, nullptr) && done == 1;
}

Process Spawn(const std::vector<std::string>& args) {
    char self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
    if (length == 0 || length >= sizeof self) return nullptr;
    std::string line = std::string("\"") + self + "\"";
    for (const std::string& arg : args) line += " " + arg;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &info))
        return nullptr;
    ::CloseHandle(info.hThread);
    return info.hProcess;
}
bool Alive(Process p) { return ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT; }
int Join(Process p) {
    ::WaitForSingleObject(p, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(p, &code);
    ::CloseHandle(p);
    return static_cast<int>(code);
}
void Kill(Process p) { ::TerminateProcess(p, 9); }
const char* PlatformName() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    if (sizeof(void*) == 8) return wine ? "Wine, 64-bit" : "Windows, 64-bit";
    return wine ? "Wine, 32-bit" : "Windows, 32-bit";
}
const char* ClockName() { return "QueryPerformanceCounter"; }
#else
using Handle = std::intptr_t;
using Process = pid_t;

std::int64_t NowNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepMs(int ms) {
    struct timespec ts {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    while (::nanosleep(&ts, &ts) != 0) {}
}

std::int64_t CpuNs() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const struct timeval& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}
long VoluntarySwitches() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Anonymous shared memory whose descriptor the workers inherit.
void* MapShared(std::size_t size, Handle* handle) {
    const int fd = ::memfd_create("vek_bench_watch", 0);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
    *handle = fd;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : memory;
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
void CloseEnd(Handle h) { ::close(static_cast<int>(h)); }
bool WriteByte(Handle h, char byte) { return ::write(static_cast<int>(h), &byte, 1) == 1; }
bool ReadByte(Handle h, char* byte) { return ::read(static_cast<int>(h), byte, 1) == 1; }

Process Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> all{"vek_bench_watch"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}
bool Alive(Process p) {
    int status;
    return ::waitpid(p, &status, WNOHANG) == 0;
}
int Join(Process p) {
    int status = 0;
    if (::waitpid(p, &status, 0) != p) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
void Kill(Process p) { ::kill(p, SIGKILL); }
const char* PlatformName() { return "Linux"; }
const char* ClockName() { return "CLOCK_MONOTONIC"; }
#endif

// --- What the parent and the workers share ---------------------------------

enum Mode : int { kNone, kWatch, kPoll1ms, kBusyPoll, kPipe, kQuit };
const char* const kModeNames[] = {"", "watch", "poll_1ms", "busy_poll", "pipe", ""};

constexpr std::uint32_t kMaxRounds = 1u << 20; // time stamps kept per run and side
constexpr std::int64_t kWaitedNs = 500000000;  // a call this long "waited"
constexpr int kWatchSliceMs = 250;             // a wait looks at the stop flag this often
constexpr std::int32_t kFirstSequence = 1000;  // the number in a prepared file

struct SideResult {
    std::uint64_t rounds;       // ping: round trips completed within the time
    std::uint64_t calls;        // Gets and Sets
    std::uint64_t waited;       // ... that took kWaitedNs or longer
    std::uint64_t refused;      // lock attempts refused (each costs a 1000 ms pause)
    std::uint64_t failures;     // calls that failed
    std::uint64_t waits;        // VekCtrlWatchWait calls
    std::uint64_t waitTimeouts; // ... that ran out of time
    std::uint64_t looks;        // looks at the file inside those waits
    std::int64_t cpuNs;         // CPU time of the side during the run
};

struct Shared {
    std::atomic<int> runId;
    std::atomic<int> mode;
    std::atomic<int> ready[2];
    std::atomic<int> finished[2];
    std::atomic<int> go;
    std::atomic<int> stop;
    std::int64_t runNs; // length of a timed run; 0: run to roundLimit
    std::uint64_t roundLimit;
    char path[1024];
    std::int64_t startNs; // ping's measured span
    std::int64_t endNs;
    SideResult side[2];
    // Per round r: when side s's Set (pipe: write) of round r returned, and
    // when side s's wait (or the poll's Get, or the pipe's read) that brought
    // the other side's round r returned.
    std::int64_t setNs[2][kMaxRounds + 1];
    std::int64_t wakeNs[2][kMaxRounds + 1];
};
static_assert(std::atomic<int>::is_always_lock_free, "the flags are shared between processes");

// --- One side of an exchange ----------------------------------------------

std::atomic<std::uint64_t> g_hookCalls{0};

// The record library calls the hook twice per refused attempt that it
// retries: before its 1000 ms pause and after it.
bool CountRefusal(int) {
    g_hookCalls.fetch_add(1, std::memory_order_relaxed);
    return true;
}

class Side {
public:
    Side(Shared* shared, int index, int run, Handle readEnd, Handle writeEnd)
        : sh_(shared),
          index_(index),
          run_(run),
          mode_(shared->mode.load()),
          readEnd_(readEnd),
          writeEnd_(writeEnd),
          result_(shared->side[index]) {}
    ~Side() { VekCtrlWatchClose(watch_); }

    bool Prepare() {
        if (mode_ == kPipe) return true;
        if (mode_ == kWatch) {
            watch_ = VekCtrlWatchOpen(sh_->path);
            if (watch_ == nullptr) {
                std::fprintf(stderr, "worker %d: VekCtrlWatchOpen failed\n", index_);
                return false;
            }
        }
        if (!Get()) return false;
        seen_ = record_.sequence;
        return true;
    }

    // Side 0: PING r, then waits for PONG r, until the time or the rounds are up.
    void Ping() {
        const std::int64_t start = NowNs();
        deadline_ = sh_->runNs > 0 ? start + sh_->runNs : start + 600 * 1000000000LL;
        std::uint64_t done = 0;
        while (sh_->runNs > 0 || done < sh_->roundLimit) {
            if (sh_->runNs > 0 && NowNs() >= deadline_) break;
            const std::uint32_t round = static_cast<std::uint32_t>(done + 1);
            if (!Send("PING", round) || !Receive("PONG", round)) break;
            done = round;
        }
        sh_->endNs = NowNs();
        sh_->startNs = start;
        result_.rounds = done;
        sh_->stop.store(run_);
        if (mode_ == kPipe) (void)WriteByte(writeEnd_, 'q');
    }

    // Side 1: answers every PING r with PONG r until the stop.
    void Pong() {
        for (std::uint32_t round = 1; Receive("PING", round); ++round) {
            if (!Send("PONG", round)) break;
        }
    }

    void Finish(std::int64_t cpuNs, unsigned looks) {
        result_.cpuNs = cpuNs;
        result_.looks = looks;
        result_.refused = g_hookCalls.exchange(0) / 2;
    }

private:
    bool Abandoned() const {
        if (index_ == 1) return sh_->stop.load(std::memory_order_relaxed) == run_;
        return NowNs() >= deadline_;
    }

    template <typename Call>
    bool Timed(const char* name, Call&& call) {
        const std::int64_t start = NowNs();
        const std::uint64_t refusedBefore = g_hookCalls.load() / 2;
        const int status = call();
        const std::int64_t took = NowNs() - start;
        if (took >= kWaitedNs) {
            ++result_.waited;
            // Said on stderr, so that the log tells a lock refusal from a
            // call that was merely slow.
            std::fprintf(stderr,
                         "%s: side %d: %s took %.3f s (%" PRIu64 " lock attempts refused)\n",
                         kModeNames[mode_], index_, name, static_cast<double>(took) * 1e-9,
                         g_hookCalls.load() / 2 - refusedBefore);
        }
        ++result_.calls;
        if (status != 0) ++result_.failures;
        return status == 0;
    }
    bool Get() {
        return Timed("Get", [&] { return DllVekCtrlGet(sh_->path, &record_); });
    }

    bool Send(const char* tag, std::uint32_t round) {
        if (mode_ == kPipe) {
            if (!WriteByte(writeEnd_, 'p')) return false;
            Stamp(sh_->setNs[index_], round);
            return true;
        }
        std::memcpy(record_.shortText, tag, 4);
        record_.valueB = static_cast<std::int32_t>(round);
        // A Set that gives up (lock not obtained in ten attempts) is tried again.
        while (!Timed("Set", [&] { return DllVekCtrlSet(sh_->path, &record_); })) {
            if (Abandoned()) return false;
        }
        Stamp(sh_->setNs[index_], round);
        seen_ = record_.sequence;
        return true;
    }

    bool Is(const char* tag, std::uint32_t round) const {
        return std::memcmp(record_.shortText, tag, 4) == 0 &&
               record_.valueB == static_cast<std::int32_t>(round);
    }

    // Waits for the other side's round `round`; false when the run is over.
    bool Receive(const char* tag, std::uint32_t round) {
        if (mode_ == kPipe) {
            char byte = 0;
            if (!ReadByte(readEnd_, &byte) || byte != 'p') return false;
            Stamp(sh_->wakeNs[index_], round);
            return true;
        }
        for (;;) {
            if (Abandoned()) return false;
            std::int64_t woke;
            if (mode_ == kWatch) {
                ++result_.waits;
                const int waited = VekCtrlWatchWait(watch_, seen_, kWatchSliceMs);
                woke = NowNs();
                if (waited == 0) {
                    // Only a wait that ran out while the exchange went on
                    // counts; the last one of the answering side meets the stop.
                    if (!Abandoned()) ++result_.waitTimeouts;
                    continue;
                }
                if (waited < 0) {
                    ++result_.failures;
                    return false;
                }
                if (!Get()) continue;
            } else {
                const bool got = Get();
                woke = NowNs();
                if (!got || record_.sequence == seen_) {
                    if (mode_ == kPoll1ms) SleepMs(1);
                    continue;
                }
            }
            seen_ = record_.sequence;
            if (Is(tag, round)) {
                Stamp(sh_->wakeNs[index_], round, woke);
                return true;
            }
        }
    }

    static void Stamp(std::int64_t* stamps, std::uint32_t round, std::int64_t when = NowNs()) {
        if (round <= kMaxRounds) stamps[round] = when;
    }

    Shared* sh_;
    int index_;
    int run_;
    int mode_;
    Handle readEnd_;
    Handle writeEnd_;
    SideResult& result_;
    VekCtrlWatch* watch_ = nullptr;
    CtrlRecord record_{};
    std::int32_t seen_ = 0;
    std::int64_t deadline_ = 0;
};

// A worker: runs its side of every run the parent hands out, until kQuit.
int Worker(int index, Shared* sh, Handle readEnd, Handle writeEnd) {
    vek::SetLockRetryHook(CountRefusal);
    int seenRun = 0;
    std::int64_t idleSince = NowNs();
    for (;;) {
        const int run = sh->runId.load();
        if (run == seenRun) {
            // The parent is gone if nothing comes for this long.
            if (NowNs() - idleSince > 600 * 1000000000LL) return 3;
            SleepMs(1);
            continue;
        }
        seenRun = run;
        if (sh->mode.load() == kQuit) return 0;
        {
            // One after the other: the first Gets of the two sides must not
            // meet at the lock (that would cost one of them a second).
            g_hookCalls.store(0);
            if (index == 0) {
                while (sh->ready[1].load() != run) SleepMs(1);
            }
            Side side(sh, index, run, readEnd, writeEnd);
            const bool prepared = side.Prepare();
            if (!prepared) ++sh->side[index].failures;
            sh->ready[index].store(run);
            while (sh->go.load() != run) SleepMs(1);
            const std::int64_t cpu = CpuNs();
            const unsigned looks = vek::watch::testing::g_looks.load();
            if (prepared) {
                if (index == 0) {
                    side.Ping();
                } else {
                    side.Pong();
                }
            } else if (index == 0) {
                sh->startNs = sh->endNs = NowNs();
                sh->stop.store(run);
            }
            side.Finish(CpuNs() - cpu, vek::watch::testing::g_looks.load() - looks);
        }
        sh->finished[index].store(run);
        idleSince = NowNs();
    }
}

// --- The parent --------------------------------------------------------------

struct Figures {
    double seconds = 0;
    std::uint64_t rounds = 0;
    std::uint64_t calls = 0;
    std::uint64_t waited = 0;
    std::uint64_t refused = 0;
    std::uint64_t failures = 0;
    std::uint64_t waits = 0;
    std::uint64_t waitTimeouts = 0;
    std::uint64_t looks = 0;
    std::int64_t cpuNs = 0;
    std::vector<double> latencyUs;

    double RoundTripsPerSecond() const {
        return seconds > 0 ? static_cast<double>(rounds) / seconds : 0;
    }
    void Add(const Figures& other) {
        seconds += other.seconds;
        rounds += other.rounds;
        calls += other.calls;
        waited += other.waited;
        refused += other.refused;
        failures += other.failures;
        waits += other.waits;
        waitTimeouts += other.waitTimeouts;
        looks += other.looks;
        cpuNs += other.cpuNs;
        latencyUs.insert(latencyUs.end(), other.latencyUs.begin(), other.latencyUs.end());
    }
};

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(
        values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

struct IdleFigures {
    double seconds = 0;
    int result = 0;
    unsigned looks = 0;
    long switches = -1;
    std::int64_t cpuNs = 0;
};

struct Options {
    std::string dir = ".";
    double seconds = 3;
    int repetitions = 3;
    double longSeconds = 10;
    double idleSeconds = 10;
    std::string json;
    std::string label;
    int only = kNone;
    std::uint64_t rounds = 0;
};

bool WriteRecordFile(const std::string& path) {
    CtrlRecord record{};
    std::memcpy(record.shortText, "INIT", 4);
    record.sequence = kFirstSequence;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(&record, sizeof record, 1, file) == 1;
    return std::fclose(file) == 0 && written;
}

class Parent {
public:
    explicit Parent(const Options& options) : options_(options) {}

    bool Start() {
        path_ = options_.dir + "/watch_bench.tmp";
        if (path_.size() >= sizeof Shared::path) return Fail("the directory name is too long");
        sh_ = static_cast<Shared*>(MapShared(sizeof(Shared), &mapping_));
        if (sh_ == nullptr) return Fail("no shared memory");
        Handle there[2], back[2];
        if (!MakePipe(there) || !MakePipe(back)) return Fail("no pipe");
        // Worker 0 writes `there` and reads `back`; worker 1 the other way.
        const std::string map = std::to_string(mapping_);
        workers_[0] =
            Spawn({"--worker", "0", map, std::to_string(back[0]), std::to_string(there[1]),
                   std::to_string(there[0]), std::to_string(back[1])});
        workers_[1] =
            Spawn({"--worker", "1", map, std::to_string(there[0]), std::to_string(back[1]),
                   std::to_string(back[0]), std::to_string(there[1])});
        for (Handle h : {there[0], there[1], back[0], back[1]}) CloseEnd(h);
        if (!Started(workers_[0]) || !Started(workers_[1])) return Fail("a worker did not start");
        return true;
    }

    // One run of `mode`: `seconds` long, or `rounds` round trips when
    // seconds is 0.
    bool Run(int mode, double seconds, std::uint64_t rounds, Figures* figures) {
        if (mode != kPipe && !WriteRecordFile(path_)) return Fail("cannot write the record file");
        std::snprintf(sh_->path, sizeof sh_->path, "%s", path_.c_str());
        std::memset(sh_->side, 0, sizeof sh_->side);
        std::memset(sh_->setNs, 0, sizeof sh_->setNs);
        std::memset(sh_->wakeNs, 0, sizeof sh_->wakeNs);
        sh_->runNs = static_cast<std::int64_t>(seconds * 1e9);
        sh_->roundLimit = rounds;
        sh_->mode.store(mode);
        const int run = ++run_;
        sh_->runId.store(run);
        if (!AwaitBoth(sh_->ready, run)) return false;
        sh_->go.store(run);
        if (!AwaitBoth(sh_->finished, run)) return false;

        Figures f;
        f.seconds = static_cast<double>(sh_->endNs - sh_->startNs) * 1e-9;
        f.rounds = sh_->side[0].rounds;
        for (const SideResult& s : sh_->side) {
            f.calls += s.calls;
            f.waited += s.waited;
            f.refused += s.refused;
            f.failures += s.failures;
            f.waits += s.waits;
            f.waitTimeouts += s.waitTimeouts;
            f.looks += s.looks;
            f.cpuNs += s.cpuNs;
        }
        const std::uint64_t stamped = std::min<std::uint64_t>(f.rounds, kMaxRounds);
        for (std::uint64_t r = 1; r <= stamped; ++r) {
            // PING r: worker 0's Set to worker 1's wake; PONG r the other way.
            for (int from = 0; from < 2; ++from) {
                const std::int64_t set = sh_->setNs[from][r];
                const std::int64_t woke = sh_->wakeNs[1 - from][r];
                if (set != 0 && woke != 0)
                    f.latencyUs.push_back(static_cast<double>(woke - set) * 1e-3);
            }
        }
        figures->Add(f);
        return true;
    }

    bool Stop() {
        bool clean = true;
        if (sh_ != nullptr && Started(workers_[0]) && Started(workers_[1])) {
            sh_->mode.store(kQuit);
            sh_->runId.store(++run_);
        }
        for (Process& p : workers_) {
            if (!Started(p)) continue;
            if (Join(p) != 0) clean = false;
            p = Process{};
        }
        return clean;
    }

    ~Parent() {
        for (Process p : workers_) {
            if (Started(p)) {
                Kill(p);
                (void)Join(p);
            }
        }
    }

    const std::string& Path() const { return path_; }

private:
    static bool Started(Process p) {
#ifdef _WIN32
        return p != nullptr;
#else
        return p > 0;
#endif
    }
    static bool Fail(const char* what) {
        std::fprintf(stderr, "vek_bench_watch: %s\n", what);
        return false;
    }
    bool AwaitBoth(std::atomic<int>* flags, int run) {
        // Looks at the flags ever less often (1 ms up to 100 ms), so that the
        // parent adds next to nothing to a run's system calls.
        const std::int64_t limit = NowNs() + 900 * 1000000000LL;
        int pauseMs = 1;
        while (flags[0].load() != run || flags[1].load() != run) {
            if (!Alive(workers_[0]) || !Alive(workers_[1])) return Fail("a worker ended");
            if (NowNs() > limit) return Fail("a worker does not answer");
            SleepMs(pauseMs);
            pauseMs = std::min(pauseMs * 2, 100);
        }
        return true;
    }

    Options options_;
    std::string path_;
    Shared* sh_ = nullptr;
    Handle mapping_ = 0;
    Process workers_[2]{};
    int run_ = 0;
};

// A waiter on a file that nobody writes, for `seconds`.
IdleFigures MeasureIdle(const std::string& path, double seconds) {
    IdleFigures idle;
    if (!WriteRecordFile(path)) return idle;
    VekCtrlWatch* watch = VekCtrlWatchOpen(path.c_str());
    if (watch == nullptr) {
        idle.result = -1;
        return idle;
    }
    const unsigned looks = vek::watch::testing::g_looks.load();
    const long switches = VoluntarySwitches();
    const std::int64_t cpu = CpuNs();
    const std::int64_t start = NowNs();
    idle.result = VekCtrlWatchWait(watch, kFirstSequence, static_cast<int>(seconds * 1000));
    idle.seconds = static_cast<double>(NowNs() - start) * 1e-9;
    idle.cpuNs = CpuNs() - cpu;
    idle.switches = switches < 0 ? -1 : VoluntarySwitches() - switches;
    idle.looks = vek::watch::testing::g_looks.load() - looks;
    VekCtrlWatchClose(watch);
    return idle;
}

// "12.3" / "1234" style, without trailing noise.
std::string Number(double value) {
    char text[64];
    if (value >= 100 || value <= -100) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else if (value >= 10 || value <= -10) {
        std::snprintf(text, sizeof text, "%.1f", value);
    } else {
        std::snprintf(text, sizeof text, "%.2f", value);
    }
    return text;
}

std::string Ratio(const Figures& a, const Figures& b) {
    if (b.rounds == 0) return a.rounds == 0 ? "-" : "inf";
    return Number(a.RoundTripsPerSecond() / b.RoundTripsPerSecond());
}

void JsonFigures(std::FILE* out, const char* name, const Figures& f, bool last) {
    std::fprintf(
        out,
        "    \"%s\": {\"seconds\": %.3f, \"round_trips\": %" PRIu64
        ", \"round_trips_per_s\": %.3f, "
        "\"calls\": %" PRIu64 ", \"waited_calls\": %" PRIu64 ", \"refused_lock_attempts\": %" PRIu64
        ", \"failures\": %" PRIu64 ", \"waits\": %" PRIu64 ", \"wait_timeouts\": %" PRIu64
        ", \"looks\": %" PRIu64
        ", \"cpu_us_per_round_trip\": %.3f, \"latency_samples\": %zu"
        ", \"latency_us_median\": %.3f, \"latency_us_p99\": %.3f, \"latency_us_max\": %.3f}%s\n",
        name, f.seconds, f.rounds, f.RoundTripsPerSecond(), f.calls, f.waited, f.refused,
        f.failures, f.waits, f.waitTimeouts, f.looks,
        f.rounds ? static_cast<double>(f.cpuNs) * 1e-3 / static_cast<double>(f.rounds) : 0.0,
        f.latencyUs.size(), Percentile(f.latencyUs, 0.5), Percentile(f.latencyUs, 0.99),
        Percentile(f.latencyUs, 1.0), last ? "" : ",");
}

void PrintFigures(const char* name, const Figures& f) {
    std::printf(
        "%-12s %10s %8.1f %9" PRIu64 " %7" PRIu64 " %7" PRIu64 " %8" PRIu64 " %9s %9s %9s %9s\n",
        name, Number(f.RoundTripsPerSecond()).c_str(), f.seconds, f.rounds, f.waited, f.refused,
        f.failures,
        f.rounds
            ? Number(static_cast<double>(f.cpuNs) * 1e-3 / static_cast<double>(f.rounds)).c_str()
            : "-",
        f.latencyUs.empty() ? "-" : Number(Percentile(f.latencyUs, 0.5)).c_str(),
        f.latencyUs.empty() ? "-" : Number(Percentile(f.latencyUs, 0.99)).c_str(),
        f.latencyUs.empty() ? "-" : Number(Percentile(f.latencyUs, 1.0)).c_str());
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: vek_bench_watch [--dir DIR] [--seconds S] [--repetitions R] [--long-seconds L]\n"
        "                       [--idle-seconds I] [--json FILE] [--label TEXT]\n"
        "       vek_bench_watch --only watch|poll_1ms|busy_poll|pipe --rounds N [--dir DIR]\n");
    return 2;
}

int ModeNamed(const std::string& name) {
    for (int mode = kWatch; mode <= kPipe; ++mode) {
        if (name == kModeNames[mode]) return mode;
    }
    return kNone;
}

int Main(const Options& options) {
    // The idle waiter first, alone on the machine's share of this benchmark.
    IdleFigures idle;
    if (options.only == kNone && options.idleSeconds > 0) {
        std::fprintf(stderr, "idle waiter, %.0f s\n", options.idleSeconds);
        idle = MeasureIdle(options.dir + "/watch_bench_idle.tmp", options.idleSeconds);
        std::remove((options.dir + "/watch_bench_idle.tmp").c_str());
        if (idle.result != 0) {
            std::fprintf(stderr, "vek_bench_watch: the idle wait returned %d\n", idle.result);
            return 1;
        }
    }

    Parent parent(options);
    if (!parent.Start()) return 1;
    Figures byMode[kPipe + 1];
    Figures longRun;
    bool ok = true;
    if (options.only != kNone) {
        ok = parent.Run(options.only, 0, options.rounds, &byMode[options.only]);
    } else {
        // Interleaved, so that every way shares whatever else the machine does.
        for (int rep = 1; ok && rep <= options.repetitions; ++rep) {
            for (int mode : {kWatch, kPoll1ms, kBusyPoll, kPipe}) {
                std::fprintf(stderr, "repetition %d/%d: %s, %.1f s\n", rep, options.repetitions,
                             kModeNames[mode], options.seconds);
                ok = ok && parent.Run(mode, options.seconds, 0, &byMode[mode]);
            }
        }
        if (ok && options.longSeconds > 0) {
            std::fprintf(stderr, "watch, one run of %.0f s\n", options.longSeconds);
            ok = parent.Run(kWatch, options.longSeconds, 0, &longRun);
        }
    }
    ok = parent.Stop() && ok;
    std::remove(parent.Path().c_str());
    if (!ok) return 1;

    std::printf("vek_bench_watch: %s%s%s, clock %s, files in %s\n", PlatformName(),
                options.label.empty() ? "" : ", ", options.label.c_str(), ClockName(),
                options.dir.c_str());
    std::printf("\n%-12s %10s %8s %9s %7s %7s %8s %9s %9s %9s %9s\n", "way", "rt/s", "seconds",
                "rounds", "waited", "refused", "failed", "cpu us/rt", "lat p50us", "lat p99us",
                "lat max");
    for (int mode = kWatch; mode <= kPipe; ++mode) {
        if (byMode[mode].seconds > 0) PrintFigures(kModeNames[mode], byMode[mode]);
    }
    if (longRun.seconds > 0) PrintFigures("watch (long)", longRun);
    const Figures& watch = byMode[kWatch];
    if (options.only == kNone) {
        std::printf("\nround trips: watch / poll_1ms %s, watch / busy_poll %s, watch / pipe %s\n",
                    Ratio(watch, byMode[kPoll1ms]).c_str(), Ratio(watch, byMode[kBusyPoll]).c_str(),
                    Ratio(watch, byMode[kPipe]).c_str());
        std::printf(
            "watch: %.2f looks at the file per wait, %" PRIu64 " waits timed out (%d ms slices)\n",
            watch.waits ? static_cast<double>(watch.looks) / static_cast<double>(watch.waits) : 0.0,
            watch.waitTimeouts, kWatchSliceMs);
        const unsigned wakeups = idle.looks > 0 ? idle.looks - 1 : 0;
        std::printf(
            "idle waiter, %.1f s: result %d, %u looks (wake-ups %u, %.2f /s), voluntary "
            "context switches %ld, CPU %.3f ms (%.4f %% of a core)\n",
            idle.seconds, idle.result, idle.looks, wakeups,
            idle.seconds > 0 ? wakeups / idle.seconds : 0.0, idle.switches,
            static_cast<double>(idle.cpuNs) * 1e-6,
            idle.seconds > 0 ? static_cast<double>(idle.cpuNs) * 1e-7 / idle.seconds : 0.0);
    }

    if (!options.json.empty()) {
        std::FILE* out = std::fopen(options.json.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "vek_bench_watch: cannot write %s\n", options.json.c_str());
            return 1;
        }
        std::fprintf(out,
                     "{\n  \"platform\": \"%s\",\n  \"label\": \"%s\",\n  \"clock\": \"%s\",\n",
                     PlatformName(), options.label.c_str(), ClockName());
        std::fprintf(
            out,
            "  \"seconds_per_run\": %.3f,\n  \"repetitions\": %d,\n  \"watch_slice_ms\": %d,\n",
            options.seconds, options.repetitions, kWatchSliceMs);
        std::fprintf(out, "  \"ways\": {\n");
        for (int mode = kWatch; mode <= kPipe; ++mode)
            JsonFigures(out, kModeNames[mode], byMode[mode], false);
        JsonFigures(out, "watch_long", longRun, true);
        std::fprintf(out, "  },\n");
        std::fprintf(
            out,
            "  \"idle\": {\"seconds\": %.3f, \"result\": %d, \"looks\": %u, \"wakeups\": %u, "
            "\"voluntary_switches\": %ld, \"cpu_ms\": %.3f}\n}\n",
            idle.seconds, idle.result, idle.looks, idle.looks > 0 ? idle.looks - 1 : 0,
            idle.switches, static_cast<double>(idle.cpuNs) * 1e-6);
        std::fclose(out);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "--worker") == 0) {
        const int index = std::atoi(argv[2]);
        auto handle = [](const char* text) {
            return static_cast<Handle>(std::strtoll(text, nullptr, 10));
        };
        // The pipe ends that belong to the other worker are closed, so that
        // each pipe has one writer and one reader.
        CloseEnd(handle(argv[6]));
        CloseEnd(handle(argv[7]));
        auto* shared = static_cast<Shared*>(MapInherited(handle(argv[3]), sizeof(Shared)));
        if (shared == nullptr || (index != 0 && index != 1)) return 2;
        return Worker(index, shared, handle(argv[4]), handle(argv[5]));
    }

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) return Usage();
        ++i;
        if (arg == "--dir") {
            options.dir = value;
        } else if (arg == "--seconds") {
            options.seconds = std::atof(value);
        } else if (arg == "--repetitions") {
            options.repetitions = std::atoi(value);
        } else if (arg == "--long-seconds") {
            options.longSeconds = std::atof(value);
        } else if (arg == "--idle-seconds") {
            options.idleSeconds = std::atof(value);
        } else if (arg == "--json") {
            options.json = value;
        } else if (arg == "--label") {
            options.label = value;
        } else if (arg == "--only") {
            options.only = ModeNamed(value);
            if (options.only == kNone) return Usage();
        } else if (arg == "--rounds") {
            options.rounds = std::strtoull(value, nullptr, 10);
        } else {
            return Usage();
        }
    }
    if ((options.only != kNone) != (options.rounds > 0)) return Usage();
    if (options.only == kNone && (options.seconds <= 0 || options.repetitions < 1)) return Usage();
    return Main(options);
}
