// Two processes taking turns on one control file through the public API, one
// side's Set answered by the other side's wait and Get, measured side by side
// in one run with the ways it could be done otherwise and with its limit:
//
//   watch           the answer is awaited with VekCtrlWatchWait on the
//                   sequence the side's own Set stamped, then read with a Get;
//   poll_1ms        Get in a loop with a 1 ms sleep between looks;
//   busy_poll       Get in a loop, back to back;
//   pipe            a byte each way through two pipes between the same two
//                   processes: the floor of any two-process round trip;
//   transfers       one process alone doing Get, Set, Get, Set back to back:
//                   the four transfers a round trip is made of;
//   pipe_transfers  the watch's exchange with a pipe byte for the wake-up
//                   (Set, write; read, Get): what a perfect waiter would make.
//
// The limit of a watch round trip is a pipe round trip plus the four
// transfers; the JSON gives the watch's round trips as a fraction of it and
// of the pipe's, per repetition side by side, and their medians.
//
// Then one continuous watch run of --long-seconds for the calls that waited,
// and, before the workers start, a waiter left alone for --idle-seconds on a
// file nobody writes: its wake-ups and its CPU time.
//
// A plain program (no Google Benchmark) so that the same source builds for
// Windows and runs under Wine.  The parent starts two workers (itself, with
// --worker) once and hands them one run after another through shared memory;
// every time stamp comes from the clock all processes share, so a wake-up
// latency is the time from a Set's return in one process to the Wait's return
// in the other.  What is counted and what is derived from the counts is in
// watch_figures.*.  It writes JSON only (bench/watch_report.py makes the
// tables and the picture); progress goes to stderr.
//
//   vek_bench_watch [--dir DIR] [--seconds S] [--repetitions R] [--long-seconds L]
//                   [--idle-seconds I] [--json FILE] [--label TEXT]
//       the whole benchmark: R interleaved repetitions of the six ways, S
//       seconds each (default 3 x 3 s), the long run (10 s), the idle waiter
//       (10 s); the JSON in FILE (default: stdout).
//   vek_bench_watch --only WAY (--rounds N | --seconds S) [--dir DIR] [--json FILE]
//       just N round trips (or S seconds) of one way, for `strace -c -f`,
//       `perf`, and bench/observers_compare.py (the exchange beside
//       observers).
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
#include <exception>
#include <string>
#include <vector>

#include "bench_process.h"
#include "watch_figures.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"
#include "common/fault_plan.h"

namespace watchbench {
namespace {

using vekbench::CloseEnd;
using vekbench::Handle;
using vekbench::NowNs;
using vekbench::Process;
using vekbench::SleepMs;

constexpr std::uint32_t kMaxRounds = 1u << 20; // time stamps kept per run and side
constexpr std::int64_t kWaitedNs = 500000000;  // a call this long "waited"
constexpr int kWatchSliceMs = 250;             // a wait looks at the stop flag this often
constexpr std::int32_t kFirstSequence = 1000;  // the number in a prepared file

// --- What the parent and the workers share ---------------------------------

struct SideResult {
    std::int64_t count[kCounters];
};

struct Shared {
    std::atomic<int> runId;
    std::atomic<int> way;
    std::atomic<int> ready[2];
    std::atomic<int> finished[2];
    std::atomic<int> go;
    std::atomic<int> stop;
    std::int64_t runNs; // length of a timed run; 0: run to roundLimit
    std::uint64_t roundLimit;
    char path[1024];
    std::int64_t startNs; // side 0's measured span
    std::int64_t endNs;
    SideResult side[2];
    // Per round r: when side s's Set (pipe: write) of round r returned, and
    // when side s's wait (or the poll's Get, or the pipe's read) that brought
    // the other side's round r returned.
    std::int64_t setNs[2][kMaxRounds + 1];
    std::int64_t wakeNs[2][kMaxRounds + 1];
    // When side 0 began round r (r = rounds + 1: when it ended the last).
    std::int64_t roundNs[kMaxRounds + 2];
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

bool UsesPipe(int way) { return way == kPipe || way == kPipeTransfers; }
bool UsesFile(int way) { return way != kPipe; }

class Side {
public:
    Side(Shared* shared, int index, int run, Handle readEnd, Handle writeEnd)
        : sh_(shared),
          index_(index),
          run_(run),
          way_(shared->way.load()),
          readEnd_(readEnd),
          writeEnd_(writeEnd),
          count_(shared->side[index].count) {}
    ~Side() { VekCtrlWatchClose(watch_); }

    bool Prepare() {
        if (!UsesFile(way_)) return true;
        if (way_ == kWatch) {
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
            Stamp(sh_->roundNs, round);
            if (way_ == kTransfers) {
                if (!Get() || !Set() || !Get() || !Set()) break;
            } else if (!Send("PING", round) || !Receive("PONG", round)) {
                break;
            }
            done = round;
        }
        sh_->endNs = NowNs();
        sh_->startNs = start;
        if (done < kMaxRounds) sh_->roundNs[done + 1] = sh_->endNs;
        count_[kRounds] = static_cast<std::int64_t>(done);
        sh_->stop.store(run_);
        if (UsesPipe(way_)) (void)vekbench::WriteByte(writeEnd_, 'q');
    }

    // Side 1: answers every PING r with PONG r until the stop (and has
    // nothing to do while side 0 transfers alone).
    void Pong() {
        if (way_ == kTransfers) return;
        for (std::uint32_t round = 1; Receive("PING", round); ++round) {
            if (!Send("PONG", round)) break;
        }
    }

    void Finish() { count_[kRefused] = static_cast<std::int64_t>(g_hookCalls.exchange(0) / 2); }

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
            ++count_[kWaited];
            // Said on stderr, so that the log tells a lock refusal from a
            // call that was merely slow.
            std::fprintf(stderr,
                         "%s: side %d: %s took %.3f s (%" PRIu64 " lock attempts refused)\n",
                         kWays[way_].key, index_, name, static_cast<double>(took) * 1e-9,
                         g_hookCalls.load() / 2 - refusedBefore);
        }
        ++count_[kCalls];
        if (status != 0) ++count_[kFailures];
        return status == 0;
    }
    bool Get() {
        return Timed("Get", [&] { return DllVekCtrlGet(sh_->path, &record_); });
    }
    bool Set() {
        return Timed("Set", [&] { return DllVekCtrlSet(sh_->path, &record_); });
    }

    bool Send(const char* tag, std::uint32_t round) {
        if (UsesFile(way_)) {
            std::memcpy(record_.shortText, tag, 4);
            record_.valueB = static_cast<std::int32_t>(round);
            // A Set that gives up (lock not obtained in ten attempts) is tried again.
            while (!Set()) {
                if (Abandoned()) return false;
            }
            seen_ = record_.sequence;
        }
        if (UsesPipe(way_)) {
            if (!vekbench::WriteByte(writeEnd_, 'p')) return false;
        }
        Stamp(sh_->setNs[index_], round);
        return true;
    }

    bool Is(const char* tag, std::uint32_t round) const {
        return std::memcmp(record_.shortText, tag, 4) == 0 &&
               record_.valueB == static_cast<std::int32_t>(round);
    }

    // Waits for the other side's round `round`; false when the run is over.
    bool Receive(const char* tag, std::uint32_t round) {
        if (UsesPipe(way_)) {
            char byte = 0;
            if (!vekbench::ReadByte(readEnd_, &byte) || byte != 'p') return false;
            const std::int64_t woke = NowNs();
            if (way_ == kPipeTransfers) {
                if (!Get() || !Is(tag, round)) return false;
                seen_ = record_.sequence;
            }
            Stamp(sh_->wakeNs[index_], round, woke);
            return true;
        }
        for (;;) {
            if (Abandoned()) return false;
            std::int64_t woke;
            if (way_ == kWatch) {
                ++count_[kWaits];
                const int waited = VekCtrlWatchWait(watch_, seen_, kWatchSliceMs);
                woke = NowNs();
                if (waited == 0) {
                    // Only a wait that ran out while the exchange went on
                    // counts; the last one of the answering side meets the stop.
                    if (!Abandoned()) ++count_[kTimeouts];
                    continue;
                }
                if (waited < 0) {
                    ++count_[kFailures];
                    return false;
                }
                if (!Get()) continue;
            } else {
                const bool got = Get();
                woke = NowNs();
                if (!got || record_.sequence == seen_) {
                    if (way_ == kPoll1ms) SleepMs(1);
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
    int way_;
    Handle readEnd_;
    Handle writeEnd_;
    std::int64_t* count_;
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
        if (sh->way.load() == kQuit) return 0;
        {
            // One after the other: the first Gets of the two sides must not
            // meet at the lock (that would cost one of them a second).
            g_hookCalls.store(0);
            if (index == 0) {
                while (sh->ready[1].load() != run) SleepMs(1);
            }
            Side side(sh, index, run, readEnd, writeEnd);
            const bool prepared = side.Prepare();
            std::int64_t* count = sh->side[index].count;
            if (!prepared) ++count[kFailures];
            sh->ready[index].store(run);
            while (sh->go.load() != run) SleepMs(1);
            const std::int64_t cpu = vekbench::CpuNs();
            const vekbench::Switches switches = vekbench::ContextSwitches();
            const unsigned looks = vek::fault::Calls(vek::fault::Kind::Look);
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
            side.Finish();
            const vekbench::Switches after = vekbench::ContextSwitches();
            count[kCpuNs] = vekbench::CpuNs() - cpu;
            count[kLooks] = vek::fault::Calls(vek::fault::Kind::Look) - looks;
            count[kVoluntary] = after.voluntary < 0 ? -1 : after.voluntary - switches.voluntary;
            count[kInvoluntary] =
                after.involuntary < 0 ? -1 : after.involuntary - switches.involuntary;
        }
        sh->finished[index].store(run);
        idleSince = NowNs();
    }
}

// --- The parent --------------------------------------------------------------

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
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    bool Start() {
        path_ = options_.dir + "/watch_bench.tmp";
        if (path_.size() >= sizeof Shared::path) return Fail("the directory name is too long");
        sh_ = static_cast<Shared*>(vekbench::MapShared(sizeof(Shared), &mapping_));
        if (sh_ == nullptr) return Fail("no shared memory");
        Handle there[2], back[2];
        if (!vekbench::MakePipe(there)) return Fail("no pipe");
        if (!vekbench::MakePipe(back)) {
            CloseEnd(there[0]);
            CloseEnd(there[1]);
            return Fail("no pipe");
        }
        // Worker 0 writes `there` and reads `back`; worker 1 the other way.
        // The last two numbers are the ends the worker closes (the other's).
        const std::string map = std::to_string(mapping_);
        auto n = [](Handle h) { return std::to_string(h); };
        workers_[0] = vekbench::StartSelf(
            {"--worker", "0", map, n(back[0]), n(there[1]), n(there[0]), n(back[1])});
        workers_[1] = vekbench::StartSelf(
            {"--worker", "1", map, n(there[0]), n(back[1]), n(back[0]), n(there[1])});
        for (Handle h : {there[0], there[1], back[0], back[1]}) CloseEnd(h);
        if (workers_[0] == 0 || workers_[1] == 0) return Fail("a worker did not start");
        return true;
    }

    // One run of `way`: `seconds` long, or `rounds` round trips when
    // seconds is 0; its figures added to `figures`.
    bool Run(int way, double seconds, std::uint64_t rounds, Figures* figures) {
        if (UsesFile(way) && !WriteRecordFile(path_)) return Fail("cannot write the record file");
        std::snprintf(sh_->path, sizeof sh_->path, "%s", path_.c_str());
        std::memset(sh_->side, 0, sizeof sh_->side);
        std::memset(sh_->setNs, 0, sizeof sh_->setNs);
        std::memset(sh_->wakeNs, 0, sizeof sh_->wakeNs);
        std::memset(sh_->roundNs, 0, sizeof sh_->roundNs);
        sh_->runNs = static_cast<std::int64_t>(seconds * 1e9);
        sh_->roundLimit = rounds;
        sh_->way.store(way);
        const int run = ++run_;
        sh_->runId.store(run);
        if (!AwaitBoth(sh_->ready, run)) return false;
        sh_->go.store(run);
        if (!AwaitBoth(sh_->finished, run)) return false;

        std::int64_t count[kCounters] = {};
        for (const SideResult& s : sh_->side) {
            for (int c = 0; c < kCounters; ++c) {
                const bool switches = c == kVoluntary || c == kInvoluntary;
                count[c] =
                    switches && (count[c] < 0 || s.count[c] < 0) ? -1 : count[c] + s.count[c];
            }
        }
        std::vector<double> latencyUs;
        const std::uint64_t stamped =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(count[kRounds]), kMaxRounds);
        for (std::uint64_t r = 1; r <= stamped; ++r) {
            // PING r: worker 0's Set to worker 1's wake; PONG r the other way.
            for (int from = 0; from < 2; ++from) {
                const std::int64_t set = sh_->setNs[from][r];
                const std::int64_t woke = sh_->wakeNs[1 - from][r];
                if (set != 0 && woke != 0)
                    latencyUs.push_back(static_cast<double>(woke - set) * 1e-3);
            }
        }
        std::vector<double> roundUs;
        for (std::uint64_t r = 1; r <= stamped; ++r) {
            const std::int64_t begun = sh_->roundNs[r];
            const std::int64_t ended = sh_->roundNs[r + 1];
            if (begun != 0 && ended != 0)
                roundUs.push_back(static_cast<double>(ended - begun) * 1e-3);
        }
        figures->Add(static_cast<double>(sh_->endNs - sh_->startNs) * 1e-9, count, latencyUs,
                     roundUs);
        return true;
    }

    bool Stop() {
        bool clean = true;
        if (sh_ != nullptr && workers_[0] != 0 && workers_[1] != 0) {
            sh_->way.store(kQuit);
            sh_->runId.store(++run_);
        }
        for (Process& p : workers_) {
            if (p == 0) continue;
            if (vekbench::Join(p) != 0) clean = false;
            p = 0;
        }
        return clean;
    }

    ~Parent() {
        for (Process p : workers_) {
            if (p != 0) {
                vekbench::Kill(p);
                (void)vekbench::Join(p);
            }
        }
    }

    const std::string& Path() const { return path_; }

private:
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
            if (!vekbench::Alive(workers_[0]) || !vekbench::Alive(workers_[1]))
                return Fail("a worker ended");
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
    if (!WriteRecordFile(path)) {
        idle.result = -1;
        return idle;
    }
    VekCtrlWatch* watch = VekCtrlWatchOpen(path.c_str());
    if (watch == nullptr) {
        idle.result = -1;
        return idle;
    }
    const unsigned looks = vek::fault::Calls(vek::fault::Kind::Look);
    const long switches = vekbench::ContextSwitches().voluntary;
    const std::int64_t cpu = vekbench::CpuNs();
    const std::int64_t start = NowNs();
    idle.result = VekCtrlWatchWait(watch, kFirstSequence, static_cast<int>(seconds * 1000));
    idle.seconds = static_cast<double>(NowNs() - start) * 1e-9;
    idle.cpuNs = vekbench::CpuNs() - cpu;
    idle.switches = switches < 0 ? -1 : vekbench::ContextSwitches().voluntary - switches;
    idle.looks = vek::fault::Calls(vek::fault::Kind::Look) - looks;
    VekCtrlWatchClose(watch);
    return idle;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: vek_bench_watch [--dir DIR] [--seconds S] [--repetitions R] [--long-seconds L]\n"
        "                       [--idle-seconds I] [--json FILE] [--label TEXT]\n"
        "       vek_bench_watch --only WAY (--rounds N | --seconds S) [--dir DIR] [--json FILE]\n"
        "WAY: watch poll_1ms busy_poll pipe transfers pipe_transfers\n");
    return 2;
}

int WayNamed(const std::string& name) {
    for (int way = kFirstWay; way <= kLastWay; ++way) {
        if (name == kWays[way].key) return way;
    }
    return kNone;
}

Json Report(const Options& options, const Figures* byWay, const Figures& longRun,
            const IdleFigures& idle) {
    Json out = {{"platform", vekbench::PlatformName()},
                {"label", options.label},
                {"clock", vekbench::ClockName()},
                {"seconds_per_run", options.seconds},
                {"repetitions", options.only == kNone ? options.repetitions : 1},
                {"watch_slice_ms", kWatchSliceMs}};
    if (options.only != kNone) out["only"] = kWays[options.only].key;
    out["descriptions"] = Descriptions();
    Json ways = Json::object();
    for (int way = kFirstWay; way <= kLastWay; ++way) {
        if (byWay[way].seconds > 0) ways[kWays[way].key] = WayJson(byWay[way]);
    }
    if (longRun.seconds > 0) ways["watch_long"] = WayJson(longRun);
    out["ways"] = ways;
    if (options.only == kNone) {
        out["comparisons"] = ComparisonsJson(byWay, options.repetitions);
        out["idle"] = {
            {"seconds", idle.seconds},
            {"result", idle.result},
            {"looks", idle.looks},
            {"wakeups", idle.looks > 0 ? idle.looks - 1 : 0},
            {"voluntary_switches", idle.switches < 0 ? Json(nullptr) : Json(idle.switches)},
            {"cpu_ms", static_cast<double>(idle.cpuNs) * 1e-6}};
    }
    return out;
}

bool WriteJson(const Json& json, const std::string& path) {
    // A label that is not UTF-8 is written with replacement characters
    // rather than failing the run.
    const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (path.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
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
    Figures byWay[kLastWay + 1];
    Figures longRun;
    bool ok = true;
    if (options.only != kNone) {
        ok = parent.Run(options.only, options.rounds > 0 ? 0 : options.seconds, options.rounds,
                        &byWay[options.only]);
    } else {
        // Interleaved, so that every way shares whatever else the machine does.
        for (int rep = 1; ok && rep <= options.repetitions; ++rep) {
            for (int way = kFirstWay; ok && way <= kLastWay; ++way) {
                std::fprintf(stderr, "repetition %d/%d: %s, %.1f s\n", rep, options.repetitions,
                             kWays[way].key, options.seconds);
                ok = parent.Run(way, options.seconds, 0, &byWay[way]);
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

    if (!WriteJson(Report(options, byWay, longRun, idle), options.json)) {
        std::fprintf(stderr, "vek_bench_watch: cannot write %s\n",
                     options.json.empty() ? "the JSON" : options.json.c_str());
        return 1;
    }
    return 0;
}

int Run(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "--worker") == 0) {
        const int index = std::atoi(argv[2]);
        auto handle = [](const char* text) {
            return static_cast<Handle>(std::strtoll(text, nullptr, 10));
        };
        // The pipe ends that belong to the other worker are closed, so that
        // each pipe has one writer and one reader.
        CloseEnd(handle(argv[6]));
        CloseEnd(handle(argv[7]));
        auto* shared =
            static_cast<Shared*>(vekbench::MapInherited(handle(argv[3]), sizeof(Shared)));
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
            options.only = WayNamed(value);
            if (options.only == kNone) return Usage();
        } else if (arg == "--rounds") {
            options.rounds = std::strtoull(value, nullptr, 10);
        } else {
            return Usage();
        }
    }
    // One way runs for N round trips or for S seconds; all of them, for S.
    if (options.only == kNone && options.rounds > 0) return Usage();
    if (options.only == kNone && (options.seconds <= 0 || options.repetitions < 1)) return Usage();
    return Main(options);
}

} // namespace
} // namespace watchbench

int main(int argc, char** argv) {
    // The JSON library reports by exceptions; none is expected, but one must
    // end the program with a message rather than an abort.
    try {
        return watchbench::Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vek_bench_watch: %s\n", e.what());
        return 1;
    }
}
