// One actor of a scenario run: a host, a peer, a reader, a waiter... as the
// scenario runner starts them, many at once on one control file.  One program
// plays every role, natively and as a Windows program under Wine; it drives
// the record library through its exports (DllVekCtrlInitClient, Get, Set)
// and the watch library through its own, and for the readers the read of
// the tools, without a lock (VekCtrlWatchRead).
//
//   vek_actor ROLE RUNDIR ID [PATH] [KEY=VALUE...]
//
// RUNDIR holds the files of the start barrier and the logs: the actor
// creates RUNDIR/ready.ID, waits for RUNDIR/go, acts, writes its events to
// RUNDIR/log.ID and, when a role holds until the end of the run, creates
// RUNDIR/done.ID and waits for RUNDIR/stop.  The runner checks the logs; an
// actor checks nothing but the wholeness of what it reads (ev=torn).
//
// Every log line is "t=WALL_NS pid=P tid=T ev=EVENT KEY=VALUE...".
// Exit status: 0 the role ran (whatever it saw), 2 usage, 3 a call failed in
// a way the role cannot go on from.
//
//   vek_actor supervisor RUNDIR ID child=CHILD_ID [KEY=VALUE...] -- COMMAND...
//
// starts COMMAND (an actor, CHILD_ID its id), kills it once it has paused
// (RUNDIR/paused.CHILD_ID) and keeps what the system keeps of it -- natively
// a zombie, on Windows the process handle -- until the stop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/exchange.h"
#include "record/ctrl_file.h"
#include "scenario_common.h"
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"
#include "common/fault_plan.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint32_t Pid() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}
unsigned long Tid() {
#ifdef _WIN32
    return ::GetCurrentThreadId();
#else
    return static_cast<unsigned long>(::syscall(SYS_gettid));
#endif
}
int LastError() {
#ifdef _WIN32
    return static_cast<int>(::GetLastError());
#else
    return errno;
#endif
}
#ifdef _WIN32
constexpr int VEK_BUSY = ERROR_BUSY;
constexpr int VEK_NO_FILE = ERROR_FILE_NOT_FOUND;
constexpr int VEK_SHORT = ERROR_HANDLE_EOF;
#else
constexpr int VEK_BUSY = EBUSY;
constexpr int VEK_NO_FILE = ENOENT;
constexpr int VEK_SHORT = ENODATA;
#endif
bool Exists(const std::string& path) {
#ifdef _WIN32
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
#endif
}
void Touch(const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}
std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// When main began, on the steady clock.
Clock::time_point g_started;

// The transfers' lock attempts that were refused: the record library calls
// the hook twice for each refusal it waits out (before its 1000 ms pause and
// after it), so the pauses are half the calls.  Host and peer count theirs:
// a transfer of theirs that paused waited for someone's lock.
std::atomic<long> g_retryHookCalls{0};
bool CountRetry(int) {
    g_retryHookCalls.fetch_add(1);
    return true;
}
long Pauses() { return g_retryHookCalls.load() / 2; }

// A transfer of host or peer that took this long waited for something.
constexpr auto kSlowTransfer = 500ms;
std::atomic<long> g_slowTransfers{0};
void CountSlow(Clock::time_point since) {
    if (Clock::now() - since >= kSlowTransfer) g_slowTransfers.fetch_add(1);
}

#ifndef _WIN32
// A forced schedule: a thread that asks for it is held `g_stallUs`
// microseconds after each close(2) of the library (which this program's own
// close() stands in for), as a thread preempted right after its close would
// be.  Any schedule is one the library must be sound under; this one opens
// the gap after a transfer's close as wide as a loaded machine does now and
// then.  Native only.
std::atomic<long> g_stallUs{0};
thread_local bool t_stall = false;
#endif

// Events, one line each, written at once (the runner may have to read the
// log of an actor it had to kill).  Bulk events go through a thread's own
// buffer instead and are written at the end.
class Log {
public:
    bool Open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "w");
        return file_ != nullptr;
    }
    void Event(const char* event, const char* format = "", ...) {
        char fields[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(fields, sizeof fields, format, args);
        va_end(args);
        std::lock_guard<std::mutex> hold(mutex_);
        std::fprintf(file_, "t=%lld pid=%u tid=%lu ev=%s %s\n",
                     static_cast<long long>(scenario::WallNs()), Pid(), Tid(), event, fields);
        std::fflush(file_);
    }
    void Lines(const std::string& lines) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::fputs(lines.c_str(), file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

Log g_log;

struct Args {
    std::string role, rundir, id, path;
    std::map<std::string, std::string> params;
    long Int(const std::string& key, long fallback) const {
        const auto it = params.find(key);
        return it == params.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }
    std::string File(const std::string& name) const { return rundir + "/" + name; }
};

// Waits for RUNDIR/NAME; false when it has not come within `limit`.
bool AwaitFile(const Args& a, const std::string& name, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    const std::string file = a.File(name);
    while (!Exists(file)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The start barrier.  Natively every actor blocks in the open of the FIFO
// RUNDIR/go.fifo until the runner opens its other end: the kernel lets them
// all go at once.  A Windows actor polls for RUNDIR/go, which the runner
// creates right after.
bool Barrier(const Args& a) {
    Touch(a.File("ready." + a.id));
#ifndef _WIN32
    const int fifo = ::open(a.File("go.fifo").c_str(), O_RDONLY);
    if (fifo >= 0) {
        ::close(fifo);
        return true;
    }
#endif
    if (!AwaitFile(a, "go", 600s)) {
        g_log.Event("no-go");
        return false;
    }
    return true;
}

void HoldUntilStop(const Args& a) {
    Touch(a.File("done." + a.id));
    if (!AwaitFile(a, "stop", 600s)) g_log.Event("no-stop");
}

// A read of the record that checks its wholeness; the read-only form is the
// tools' (VekCtrlWatchRead): it takes no lock and adopts nothing.
bool CheckedGet(const char* path, CtrlRecord& record, bool readOnly) {
    int result = 0;
    if (readOnly) {
        const int count = VekCtrlWatchRead(path, &record, 30000);
        // No whole record yet: a reader then finds nothing to check.
        if (count >= 0 && count < static_cast<int>(sizeof record)) return false;
        result = count < 0 ? -1 : 0;
    } else {
        result = DllVekCtrlGet(path, &record);
    }
    if (result != 0) {
        // Before the host has attached there may be no file, or not a whole
        // record yet: a reader then finds nothing to check.
        const int error = LastError();
        if (!readOnly || (error != VEK_NO_FILE && error != VEK_SHORT))
            g_log.Event("get-failed", "error=%d read_only=%d", error, readOnly ? 1 : 0);
        return false;
    }
    if (!scenario::IsWhole(record))
        g_log.Event("torn", "seq=%d token=%d", record.sequence, record.valueA);
    return true;
}

// A Get and a Set of host or peer, timed.
bool TimedGet(const char* path, CtrlRecord& record) {
    const auto t0 = Clock::now();
    const bool ok = CheckedGet(path, record, false);
    CountSlow(t0);
    return ok;
}
int TimedSet(const char* path, CtrlRecord& record) {
    const auto t0 = Clock::now();
    const int result = DllVekCtrlSet(path, &record);
    CountSlow(t0);
    return result;
}

// Waits switched to "told only": the watch's once-a-second look is moved
// out of every time limit of the runs, so a wake-up the watch missed shows
// as a Wait that times out rather than one that is a second late.
void NoPeriodicLook() { vek::fault::LookEvery(3600 * 1000); }

// --- host ---------------------------------------------------------------------

// Re-attaches from one thread while another reads the handle: the first
// attach's handle must stay as it is, and every re-attach be refused.
void Reattach(const char* handle, long milliseconds) {
    const std::string first(handle);
    std::atomic<bool> running{true};
    std::uint64_t reads = 0, blank = 0, changed = 0;
    std::thread reader([&] {
        auto* bytes = const_cast<char*>(handle);
        while (running.load(std::memory_order_relaxed)) {
            // Byte by byte, as a host's own copy of the handle would read it.
            std::size_t i = 0;
            bool same = true;
            for (; i < first.size(); ++i) {
                const char c = std::atomic_ref<char>(bytes[i]).load(std::memory_order_relaxed);
                if (c != first[i]) {
                    same = false;
                    if (i == 0 && c == '\0') ++blank;
                    break;
                }
            }
            if (!same) ++changed;
            ++reads;
        }
    });
    std::uint64_t calls = 0, refused = 0, accepted = 0, otherError = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < until) {
        ++calls;
        const char* again = DllVekCtrlInitClient();
        if (again != nullptr) {
            ++accepted;
        } else if (LastError() == VEK_BUSY) {
            ++refused;
        } else {
            ++otherError;
        }
    }
    running = false;
    reader.join();
    g_log.Event("reattach",
                "calls=%llu refused=%llu accepted=%llu other_error=%llu reads=%llu blank=%llu "
                "changed=%llu",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(accepted),
                static_cast<unsigned long long>(otherError), static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(blank), static_cast<unsigned long long>(changed));
}

// The host's side of the exchange: requests by Get-then-Set from a worker
// thread, each waited for with the watch until its answer is read, while
// another thread of the process reads the record over and over (a host
// polling its state; getter=0 leaves it out).  With `sliceMs` the host waits
// in slices and reads the record after each, as a host does beside third
// writers.  pause_at=K: after round K is answered the host stops
// (RUNDIR/paused.ID) for its supervisor to kill it; end=0: no END at the end,
// the host just exits.
int HostExchange(const Args& a, const char* handle) {
    const long rounds = a.Int("rounds", 0);
    const long timeoutMs = a.Int("timeout", 10000);
    const long sliceMs = a.Int("slice", 0);
    const long pauseAt = a.Int("pause_at", 0);
    const bool getter = a.Int("getter", 1) != 0;
    VekCtrlWatch* watch = VekCtrlWatchOpen(handle);
    if (watch == nullptr) {
        g_log.Event("watch-open-failed", "error=%d", LastError());
        return 3;
    }
    std::atomic<bool> running{true};
    std::atomic<long> gets{0};
    std::thread poller;
    if (getter) {
        poller = std::thread([&] {
#ifndef _WIN32
            t_stall = true;
#endif
            std::minstd_rand random(Pid());
            CtrlRecord r;
            while (running.load()) {
                if (TimedGet(handle, r)) ++gets;
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
            }
        });
    }
    int status = 0;
    CtrlRecord rec;
    const long paceUs = a.Int("pace_us", 0);
    std::minstd_rand pace(Pid() ^ 0x9e3779b9u);
    Clock::time_point firstRequest{}, lastAnswer{};
    long answeredRounds = 0;
    for (long round = 1; round <= rounds && status == 0; ++round) {
        if (paceUs > 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<long>(0, paceUs)(pace)));
        if (!TimedGet(handle, rec)) {
            status = 3;
            break;
        }
        std::memcpy(rec.shortText, scenario::kRequest, 4);
        rec.valueB = static_cast<std::int32_t>(round);
        scenario::FillPattern(rec,
                              scenario::MakeToken(Pid(), 1, static_cast<std::uint32_t>(round)));
        if (round == 1) firstRequest = Clock::now();
        if (TimedSet(handle, rec) != 0) {
            g_log.Event("set-failed", "error=%d", LastError());
            status = 3;
            break;
        }
        g_log.Event("request", "round=%ld stamp=%d", round, rec.sequence);
        std::int32_t seen = rec.sequence;
        const auto roundEnd = Clock::now() + std::chrono::milliseconds(timeoutMs * 3);
        for (;;) {
            const auto t0 = Clock::now();
            const int woke =
                VekCtrlWatchWait(watch, seen, static_cast<int>(sliceMs > 0 ? sliceMs : timeoutMs));
            const long waitedMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
            const long long wokeNs = static_cast<long long>(scenario::WallNs());
            if (woke < 0) {
                g_log.Event("wait-failed", "error=%d", LastError());
                status = 3;
                break;
            }
            if (!TimedGet(handle, rec)) {
                status = 3;
                break;
            }
            const bool answered = scenario::HasTag(rec, scenario::kAnswer) && rec.valueB == round;
            if (woke == 0 && sliceMs == 0) {
                // Told only by the watch: the answer, if it is there now, was
                // written without waking this Wait.
                g_log.Event(answered ? "lost-wakeup" : "wait-timeout",
                            "round=%ld seen=%d seq=%d waited_ms=%ld", round, seen, rec.sequence,
                            waitedMs);
            }
            if (answered) {
                lastAnswer = Clock::now();
                answeredRounds = round;
                g_log.Event("answered", "round=%ld seq=%d waited_ms=%ld woke=%lld peer=%u", round,
                            rec.sequence, waitedMs, woke == 1 ? wokeNs : 0LL,
                            scenario::PeerId(rec));
                break;
            }
            seen = rec.sequence;
            if (Clock::now() > roundEnd) {
                g_log.Event("unanswered", "round=%ld seq=%d", round, rec.sequence);
                status = 3;
                break;
            }
        }
        if (status == 0 && round == pauseAt) {
            // Killed here by the supervisor, mid-exchange; the polling thread
            // goes on with its Gets meanwhile.
            g_log.Event("paused", "round=%ld", round);
            Touch(a.File("paused." + a.id));
            const auto until = Clock::now() + 120s;
            while (Clock::now() < until && !Exists(a.File("stop")))
                std::this_thread::sleep_for(10ms);
            g_log.Event("pause-over-failed", "error=0");
            status = 3;
        }
    }
    running = false;
    if (poller.joinable()) poller.join();
    // The end, for the peer; written whatever happened, so that it stops.
    if (a.Int("end", 1) != 0 && TimedGet(handle, rec)) {
        std::memcpy(rec.shortText, scenario::kEnd, 4);
        scenario::FillPattern(rec, scenario::MakeToken(Pid(), 2, 0));
        (void)TimedSet(handle, rec);
    }
    const long long us =
        answeredRounds > 0
            ? std::chrono::duration_cast<std::chrono::microseconds>(lastAnswer - firstRequest)
                  .count()
            : 0;
    g_log.Event("host-end", "gets=%ld rounds=%ld us=%lld pauses=%ld slow=%ld", gets.load(),
                answeredRounds, us, Pauses(), g_slowTransfers.load());
    VekCtrlWatchClose(watch);
    return status;
}

int Host(const Args& a) {
    if (a.Int("plant", 0) != 0) {
        // A record that names this very process, which has not attached: what
        // an ended client leaves when its pid comes round again.
        CtrlRecord rec;
        if (!TimedGet(a.path.c_str(), rec)) return 3;
        rec.ownerPid = Pid();
        if (DllVekCtrlSet(a.path.c_str(), &rec) != 0) return 3;
        g_log.Event("planted", "owner=%u", rec.ownerPid);
    }
    if (!Barrier(a)) return 3;
#ifndef _WIN32
    t_stall = true;
#endif
    const long pausesBefore = Pauses();
    const char* handle = DllVekCtrlInitClient();
    const auto attached = Clock::now();
#ifndef _WIN32
    t_stall = false;
#endif
    const int error = LastError();
    g_log.Event(
        "attach", "ok=%d error=%d handle=%s since_start_us=%lld pauses=%ld",
        handle != nullptr ? 1 : 0, handle != nullptr ? 0 : error, handle != nullptr ? handle : "-",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(attached - g_started).count()),
        Pauses() - pausesBefore);
    int status = 0;
    if (handle != nullptr) {
        Touch(a.File("attached." + a.id));
        if (const long ms = a.Int("reattach", 0)) Reattach(handle, ms);
        if (a.Int("rounds", 0) > 0) status = HostExchange(a, handle);
    }
    if (a.Int("hold", 1) != 0) HoldUntilStop(a);
    return status;
}

// --- peer ---------------------------------------------------------------------

// Answers every request with Get-then-Set and waits with the watch.  Waits
// in slices of `slice` ms when given (beside third writers), else with the
// whole time limit, a timeout then being looked into.
//
// One peer for one host, by the rules of the samples' protocol (the guide's
// "The example protocol"), in their order after every Get: (1) once it has
// answered, an ownerPid other than its host's means a new host attached: a
// peer that follows its host ends, one that could not follow it starts
// again with the new one; (2) another running peer's id in tailValue bytes
// 0..3, beside a host that runs, means that peer serves: it ends; (3) END
// of its last round ends it; (4) the next round's request is answered, with
// its id, and at the first answer it takes ownerPid for its host and
// follows that process with the watch (VekCtrlWatchTrackProcess, then
// WaitOrEnd: the host's end ends it too).  follow=0 leaves the following
// out, for a peer that cannot see its host's process (a native peer beside
// a host under Wine: the two number their processes apart).  after=NAME:
// the peer reads nothing before RUNDIR/NAME is there.
int Peer(const Args& a) {
    const long timeoutMs = a.Int("timeout", 10000);
    const long sliceMs = a.Int("slice", 0);
    const bool follow = a.Int("follow", 1) != 0;
    const char* path = a.path.c_str();
    if (!Barrier(a)) return 3;
    if (a.params.count("after")) {
        // Until the file, or the stop (the run ended without it).
        const std::string after = a.File(a.params.at("after"));
        while (!Exists(after)) {
            if (Exists(a.File("stop"))) {
                g_log.Event("no-after");
                return 3;
            }
            std::this_thread::sleep_for(200us);
        }
    }
    // The host's initial record first.
    CtrlRecord rec{};
    const auto until = Clock::now() + 120s;
    for (;;) {
        if (DllVekCtrlInitServer(path) == 0 && DllVekCtrlGet(path, &rec) == 0 && rec.ownerPid != 0)
            break;
        if (Clock::now() > until) {
            g_log.Event("no-record");
            return 3;
        }
        std::this_thread::sleep_for(1ms);
    }
    VekCtrlWatch* watch = VekCtrlWatchOpen(path);
    if (watch == nullptr) {
        g_log.Event("watch-open-failed", "error=%d", LastError());
        return 3;
    }
    if (!TimedGet(path, rec)) return 3;
    long answered = 0;
    int status = 0;
    std::uint32_t host = 0; // the host served: ownerPid at the first answer
    bool following = false; // ... and followed with the watch
    auto idleUntil = Clock::now() + std::chrono::milliseconds(timeoutMs * 3);
    long long wokeNs = 0; // when the Wait that led to this record returned 1
    const char* reason = nullptr;
    for (;;) {
        std::int32_t seen = rec.sequence;
        if (host != 0 && rec.ownerPid != host) {
            if (following) {
                reason = "owner-changed";
                break;
            }
            g_log.Event("new-host", "host=%u owner=%u", host, rec.ownerPid);
            host = 0;
            answered = 0;
        }
        const std::uint32_t other = scenario::PeerId(rec);
        if (other != 0 && other != Pid() && VekCtrlWatchProcessRuns(other) == 1 &&
            VekCtrlWatchProcessRuns(rec.ownerPid) == 1) {
            reason = "another-peer";
            break;
        }
        if (scenario::HasTag(rec, scenario::kEnd) && answered > 0 && rec.valueB == answered) {
            reason = "end";
            break;
        }
        if (scenario::HasTag(rec, scenario::kRequest) && rec.valueB == answered + 1) {
            if (host == 0) {
                host = rec.ownerPid;
                following = follow && VekCtrlWatchTrackProcess(watch, host) == 0;
                if (follow && !following)
                    g_log.Event("owner-not-followed", "owner=%u error=%d", host, LastError());
            }
            const std::int32_t round = rec.valueB;
            std::memcpy(rec.shortText, scenario::kAnswer, 4);
            scenario::FillPattern(rec,
                                  scenario::MakeToken(Pid(), 3, static_cast<std::uint32_t>(round)));
            scenario::PutPeerId(rec, Pid());
            if (TimedSet(path, rec) != 0) {
                g_log.Event("set-failed", "error=%d", LastError());
                status = 3;
                break;
            }
            answered = round;
            seen = rec.sequence;
            g_log.Event("answer", "round=%d stamp=%d woke=%lld owner=%u", round, rec.sequence,
                        wokeNs, rec.ownerPid);
            idleUntil = Clock::now() + std::chrono::milliseconds(timeoutMs * 3);
        }
        const auto t0 = Clock::now();
        const int timeout = static_cast<int>(sliceMs > 0 ? sliceMs : timeoutMs);
        const int woke = following ? VekCtrlWatchWaitOrEnd(watch, seen, timeout)
                                   : VekCtrlWatchWait(watch, seen, timeout);
        const long waitedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        wokeNs = woke == 1 ? static_cast<long long>(scenario::WallNs()) : 0;
        if (woke == VEK_CTRL_WATCH_ENDED) {
            reason = "ended";
            break;
        }
        if (woke < 0) {
            g_log.Event("wait-failed", "error=%d", LastError());
            status = 3;
            break;
        }
        if (!TimedGet(path, rec)) {
            status = 3;
            break;
        }
        if (woke == 0 && sliceMs == 0) {
            const bool due =
                (scenario::HasTag(rec, scenario::kRequest) && rec.valueB == answered + 1) ||
                scenario::HasTag(rec, scenario::kEnd) || (host != 0 && rec.ownerPid != host);
            g_log.Event(due ? "lost-wakeup" : "wait-timeout",
                        "answered=%ld seen=%d seq=%d waited_ms=%ld", answered, seen, rec.sequence,
                        waitedMs);
        }
        // What ends the peer or changes its host is looked at first.
        if ((scenario::HasTag(rec, scenario::kEnd) && answered > 0 && rec.valueB == answered) ||
            (host != 0 && rec.ownerPid != host))
            continue;
        if (Clock::now() > idleUntil || Exists(a.File("stop"))) {
            g_log.Event("peer-gave-up", "answered=%ld", answered);
            status = 3;
            break;
        }
    }
    if (reason != nullptr)
        g_log.Event("peer-end", "answered=%ld reason=%s host=%u owner=%u pauses=%ld slow=%ld",
                    answered, reason, host, rec.ownerPid, Pauses(), g_slowTransfers.load());
    VekCtrlWatchClose(watch);
    return status;
}

// --- one process, many threads: the sequence counter ----------------------------

// Setters and getters on one file for `ms` milliseconds; every transfer
// logged with its start and end on this process's steady clock.
int GetSet(const Args& a) {
    const long setters = a.Int("setters", 3);
    const long getters = a.Int("getters", 3);
    const long ms = a.Int("ms", 1000);
    const long cap = a.Int("cap", 20000);
    const char* path = a.path.c_str();
    if (!Barrier(a)) return 3;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::thread> threads;
    std::vector<std::string> out(static_cast<std::size_t>(setters + getters));
    for (long i = 0; i < setters + getters; ++i) {
        threads.emplace_back([&, i] {
            const bool setter = i < setters;
#ifndef _WIN32
            t_stall = !setter;
#endif
            std::string& lines = out[static_cast<std::size_t>(i)];
            const unsigned long tid = Tid();
            CtrlRecord rec{};
            char line[160];
            for (long n = 0; n < cap && Clock::now() < until; ++n) {
                const std::int64_t t0 = SteadyNs();
                int result;
                if (setter) {
                    scenario::FillPattern(
                        rec, scenario::MakeToken(Pid(), static_cast<std::uint32_t>(10 + i),
                                                 static_cast<std::uint32_t>(n)));
                    result = DllVekCtrlSet(path, &rec);
                } else {
                    result = DllVekCtrlGet(path, &rec);
                }
                const std::int64_t t1 = SteadyNs();
                if (result != 0) {
                    g_log.Event("transfer-failed", "error=%d", LastError());
                    return;
                }
                if (!setter && !scenario::IsWhole(rec))
                    g_log.Event("torn", "seq=%d token=%d", rec.sequence, rec.valueA);
                std::snprintf(line, sizeof line, "t=0 pid=%u tid=%lu ev=%s a=%lld b=%lld seq=%d\n",
                              Pid(), tid, setter ? "set" : "get", static_cast<long long>(t0),
                              static_cast<long long>(t1), rec.sequence);
                lines += line;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& lines : out) g_log.Lines(lines);
    g_log.Event("getset-end");
    return 0;
}

// --- readers and waiters --------------------------------------------------------

// Holds the read-only (shared) lock of the tools for `ms` milliseconds.
int Hold(const Args& a) {
    const long ms = a.Int("ms", 200);
    if (!Barrier(a)) return 3;
    // exclusive=1: a transfer's own lock, as a writer stopped under it holds.
    const int fd = vek::OpenAndLockCtrlFile(a.path.c_str(), a.Int("exclusive", 0) != 0
                                                                ? vek::CtrlAccess::Update
                                                                : vek::CtrlAccess::Inspect);
    if (fd < 0) {
        g_log.Event("lock-failed", "error=%d", LastError());
        return 3;
    }
    g_log.Event("locked");
    Touch(a.File("held." + a.id));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_log.Event("release");
    (void)vek::UnlockAndCloseCtrlFile(fd);
    g_log.Event("closed");
    return 0;
}

// One Wait, begun once the holder `holder` holds its lock, for a change that
// is already there (`seen` is one below the file's sequence).
int Waiter(const Args& a) {
    const long timeoutMs = a.Int("timeout", 15000);
    const std::string holder = a.params.count("holder") ? a.params.at("holder") : "";
    NoPeriodicLook();
    CtrlRecord rec;
    if (!CheckedGet(a.path.c_str(), rec, true)) return 3;
    VekCtrlWatch* watch = VekCtrlWatchOpen(a.path.c_str());
    if (watch == nullptr) {
        g_log.Event("watch-open-failed", "error=%d", LastError());
        return 3;
    }
    int status = 0;
    if (Barrier(a) && AwaitFile(a, "held." + holder, 120s)) {
        const std::int32_t seen = rec.sequence - 1;
        vek::fault::ResetCounts();
        std::thread clearer;
#ifdef _WIN32
        // Wine lets a read pass another handle's lock; the watch's test
        // variant refuses its reads instead, as Windows refuses them while a
        // transfer holds the lock, for as long as the holder holds it.
        if (const long refuseMs = a.Int("refuse_ms", 0)) {
            namespace wt = vek::fault;
            wt::Add(wt::Kind::WatchRead, 1, wt::Mode::FailFromThenOn, ERROR_LOCK_VIOLATION);
            clearer = std::thread([refuseMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(refuseMs));
                wt::Clear(wt::Kind::WatchRead);
            });
        }
#endif
        g_log.Event("wait-begin", "seen=%d", seen);
        const int woke = VekCtrlWatchWait(watch, seen, static_cast<int>(timeoutMs));
        if (clearer.joinable()) clearer.join();
        const int error = LastError();
        g_log.Event("wait-end", "result=%d error=%d looks=%u", woke, woke < 0 ? error : 0,
                    vek::fault::Calls(vek::fault::Kind::Look));
    } else {
        status = 3;
    }
    VekCtrlWatchClose(watch);
    return status;
}

// Read-only reads, one after another with short pauses, until the stop.
int Reader(const Args& a) {
    if (!Barrier(a)) return 3;
    std::minstd_rand random(Pid());
    long reads = 0;
    CtrlRecord rec;
    while (!Exists(a.File("stop"))) {
        if (CheckedGet(a.path.c_str(), rec, true)) ++reads;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10000)(random)));
    }
    g_log.Event("reader-end", "reads=%ld", reads);
    return 0;
}

// A waiter beside the exchange: wakes on every change and reads read-only.
int Watcher(const Args& a) {
    NoPeriodicLook();
    if (!Barrier(a)) return 3;
    VekCtrlWatch* watch = nullptr;
    while (watch == nullptr && !Exists(a.File("stop"))) {
        watch = VekCtrlWatchOpen(a.path.c_str());
        if (watch == nullptr) std::this_thread::sleep_for(1ms);
    }
    long wakes = 0, reads = 0;
    CtrlRecord rec{};
    std::int32_t seen = 0;
    if (watch != nullptr && CheckedGet(a.path.c_str(), rec, true)) seen = rec.sequence;
    while (watch != nullptr && !Exists(a.File("stop"))) {
        const int woke = VekCtrlWatchWait(watch, seen, 100);
        if (woke < 0) {
            g_log.Event("wait-failed", "error=%d", LastError());
            break;
        }
        if (woke == 1) ++wakes;
        if (CheckedGet(a.path.c_str(), rec, true)) {
            ++reads;
            seen = rec.sequence;
        }
    }
    g_log.Event("watcher-end", "wakes=%ld reads=%ld looks=%u", wakes, reads,
                vek::fault::Calls(vek::fault::Kind::Look));
    VekCtrlWatchClose(watch);
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vek_actor host|peer|getset|hold|waiter|reader|watcher RUNDIR ID [PATH] "
                 "[KEY=VALUE...]\n"
                 "       vek_actor supervisor RUNDIR ID child=ID [KEY=VALUE...] -- COMMAND...\n"
                 "       vek_actor exec RUNDIR ID -- COMMAND...\n");
    return 2;
}

// --- the supervisor -------------------------------------------------------------

// A child process, started and killed by the supervisor.
class Child {
public:
    bool Start(char** command) {
#ifdef _WIN32
        std::string line;
        for (char** arg = command; *arg != nullptr; ++arg)
            line += (line.empty() ? "\"" : " \"") + std::string(*arg) + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info))
            return false;
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
        return true;
#else
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::execv(command[0], command);
            ::_exit(127);
        }
        pid_ = static_cast<std::uint32_t>(pid);
        return true;
#endif
    }
    std::uint32_t Pid() const { return pid_; }
    // Whether it has ended on its own; its exit status then.  Natively the
    // look reaps it.
    bool Ended(int& status) {
#ifdef _WIN32
        if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        status = static_cast<int>(code);
        return true;
#else
        int raw = 0;
        if (::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG) != static_cast<pid_t>(pid_))
            return false;
        reaped_ = true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
#endif
    }
    bool Kill() {
#ifdef _WIN32
        return ::TerminateProcess(process_, 137) != 0;
#else
        return ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
#endif
    }
    // Waits until the system shows the killed process as ended but kept: a
    // zombie natively (its parent, this process, has not reaped it), a
    // signalled process object on Windows (this process holds its handle).
    bool AwaitKept(std::chrono::milliseconds limit) {
#ifdef _WIN32
        return ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
#else
        const auto until = Clock::now() + limit;
        char path[40];
        std::snprintf(path, sizeof path, "/proc/%u/stat", pid_);
        do {
            if (std::FILE* f = std::fopen(path, "r")) {
                char text[256] = {};
                const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
                std::fclose(f);
                text[got] = '\0';
                const char* close = std::strrchr(text, ')');
                if (close != nullptr && close[1] == ' ' && close[2] == 'Z') return true;
            }
            std::this_thread::sleep_for(200us);
        } while (Clock::now() < until);
        return false;
#endif
    }
    // Lets go of what the system kept: reaps it, or closes the handle.
    int Release() {
        int status = -1;
#ifdef _WIN32
        DWORD code = 0;
        if (::GetExitCodeProcess(process_, &code)) status = static_cast<int>(code);
        ::CloseHandle(process_);
        process_ = nullptr;
#else
        int raw = 0;
        if (!reaped_ && ::waitpid(static_cast<pid_t>(pid_), &raw, 0) == static_cast<pid_t>(pid_))
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        reaped_ = true;
#endif
        return status;
    }

private:
    std::uint32_t pid_ = 0;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    bool reaped_ = false;
#endif
};

// Starts the child, kills it once it has paused (RUNDIR/paused.CHILD), and
// keeps it, ended, until the stop: the restarted host and the peers then
// meet a recorded owner that the system still shows.  The child counts as
// done from its death (RUNDIR/done.CHILD).
int Supervisor(const Args& a, char** command) {
    const std::string child = a.params.count("child") ? a.params.at("child") : "";
    if (child.empty()) return Usage();
    Child process;
    if (!process.Start(command)) {
        g_log.Event("spawn-failed", "error=%d", LastError());
        return 3;
    }
    g_log.Event("spawned", "child=%s child_pid=%u", child.c_str(), process.Pid());
    const std::string paused = a.File("paused." + child);
    const auto until = Clock::now() + 600s;
    int status = 0;
    while (!Exists(paused)) {
        if (process.Ended(status) || Clock::now() > until) {
            g_log.Event("child-failed", "error=%d child=%s", status, child.c_str());
            Touch(a.File("done." + child));
            HoldUntilStop(a);
            return 3;
        }
        std::this_thread::sleep_for(200us);
    }
    if (!process.Kill()) {
        g_log.Event("kill-failed", "error=%d", LastError());
        return 3;
    }
    g_log.Event("killed", "child=%s child_pid=%u", child.c_str(), process.Pid());
    const bool kept = process.AwaitKept(5000ms);
    g_log.Event(kept ? "kept" : "kept-failed", "child=%s error=0", child.c_str());
    Touch(a.File("done." + child));
    HoldUntilStop(a);
    status = process.Release();
    g_log.Event("released", "child=%s status=%d", child.c_str(), status);
    return kept ? 0 : 3;
}

#ifndef _WIN32
// Runs a command once the barrier opens, in this very process (exec), so the
// command starts with the others.
int Exec(const Args& a, char** command) {
    if (!Barrier(a)) return 3;
    ::execv(command[0], command);
    g_log.Event("exec-failed", "error=%d", errno);
    return 3;
}
#endif

} // namespace

#ifndef _WIN32
extern "C" int close(int fd) {
    const long result = ::syscall(SYS_close, fd);
    const int error = errno;
    if (t_stall) {
        if (const long us = g_stallUs.load())
            std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    errno = error;
    return static_cast<int>(result);
}
#endif

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    Args a;
    a.role = argv[1];
    a.rundir = argv[2];
    a.id = argv[3];
    if (!g_log.Open(a.File("log." + a.id))) {
        std::fprintf(stderr, "vek_actor: cannot write %s\n", a.File("log." + a.id).c_str());
        return 3;
    }
#ifndef _WIN32
    if (a.role == "exec") {
        if (argc < 6 || std::strcmp(argv[4], "--") != 0) return Usage();
        return Exec(a, argv + 5);
    }
#endif
    // The supervisor's child: the command after "--".
    char** command = nullptr;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            if (a.role != "supervisor" || i + 1 >= argc) return Usage();
            command = argv + i + 1;
            break;
        }
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr && a.path.empty() && i == 4) {
            a.path = argv[i];
        } else if (eq != nullptr) {
            a.params[std::string(argv[i], static_cast<std::size_t>(eq - argv[i]))] = eq + 1;
        } else {
            return Usage();
        }
    }
#ifndef _WIN32
    g_stallUs = a.Int("stall_us", 0);
#endif
    g_started = Clock::now();
    vek::SetLockRetryHook(CountRetry);
    g_log.Event("start", "role=%s wine=%d", a.role.c_str(),
#ifdef _WIN32
                1
#else
                0
#endif
    );
    int status;
    if (a.role == "host") {
        status = Host(a);
    } else if (a.role == "peer") {
        status = Peer(a);
    } else if (a.role == "getset") {
        status = GetSet(a);
    } else if (a.role == "hold") {
        status = Hold(a);
    } else if (a.role == "waiter") {
        status = Waiter(a);
    } else if (a.role == "reader") {
        status = Reader(a);
    } else if (a.role == "watcher") {
        status = Watcher(a);
    } else if (a.role == "supervisor" && command != nullptr) {
        status = Supervisor(a, command);
    } else {
        return Usage();
    }
    g_log.Event("exit", "status=%d", status);
    return status;
}
