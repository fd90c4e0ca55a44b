// The scenario runner: starts the actors of a scenario at one moment on one
// control file, waits for them, then checks what they logged against the
// invariants the library promises.  Natively, under Wine (32-bit and 64-bit
// builds) and mixed: in a mixed run the hosts are Windows programs under Wine
// and everything else is native, on the same file.
//
//   vek_scenarios --actor BUILD/tests/scenarios/vek_actor --vekctl BUILD/tools/vekctl
//                 [--win32 DIR/vek_actor.exe --wine32 LOADER] [--win64 ... --wine64 ...]
//                 [--modes native,wine32,wine64,mixed32,mixed64] [--only NAME,...]
//                 [--trials N] [--wine-trials N] [--seconds N] [--keep] [--list]
//
// Each trial runs in a directory of its own: the hosts are copies of the
// actor program in one folder of it (their control file is beside them), and
// the barrier files and the logs are beside that folder.  A trial that breaks
// an invariant keeps its directory and names it.  Exit status: 0 when no
// invariant was broken, 1 otherwise, 2 for bad usage or a harness failure.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "scenario_common.h"
#include "scenarios.h"
#include "vek_ctrl_watch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string actor, vekctl, win32, win64, wine32 = "/usr/lib/wine/wine",
                                             wine64 = "/usr/lib/wine/wine64";
    std::vector<std::string> modes{"native"}, only;
    int trials = 0, wineTrials = 0, seconds = 0;
    bool keep = false, list = false;
};
Options g_opt;

// --- Modes ----------------------------------------------------------------------

struct Mode {
    std::string name;
    bool wine = false;  // the hosts' side runs under Wine
    bool mixed = false; // ... and only that side
    std::string exe, loader;
};

bool WindowsActor(const Mode& mode, const scenario::ActorPlan& plan) {
    if (!mode.wine || plan.role.rfind("vekctl-", 0) == 0) return false;
    return !mode.mixed || plan.side == 'w';
}

std::string WindowsPath(const std::string& path) {
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// --- Processes -------------------------------------------------------------------

// Starts argv in `dir` with stdout and stderr to `out`; as `user` when one
// is named (the runner being root), else as the runner's own user.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& out,
            const std::string& user = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    uid_t uid = 0;
    gid_t gid = 0;
    if (!user.empty()) {
        const struct passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr) return -1;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (!user.empty() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Runs argv to its end; its output (stdout and stderr) and exit status.
int Run(const std::vector<std::string>& argv, std::string& output) {
    // Close-on-exec: a child that another thread starts meanwhile (the
    // runner's loops run at once) must not inherit the writing end, or the
    // read below would wait for that child's end instead of this one's.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    output.clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, got);
    ::close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Proc {
    std::string id;
    std::string supervisor; // the id of the supervisor's log, for a supervised host
    const scenario::ActorPlan* plan = nullptr;
    bool windows = false;
    pid_t pid = -1;
    bool exited = false;
    int status = -1;
};

bool Reap(Proc& p) {
    if (p.exited || p.pid < 0) return p.exited;
    int status = 0;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
        p.exited = true;
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return p.exited;
}

// --- Logs ------------------------------------------------------------------------

using Event = std::map<std::string, std::string>;

std::vector<Event> ReadLog(const std::string& file) {
    std::vector<Event> events;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        Event e;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) e[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (e.count("ev")) events.push_back(std::move(e));
    }
    return events;
}

long long Num(const Event& e, const char* key, long long fallback = 0) {
    const auto it = e.find(key);
    return it == e.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
}

// --- A trial ---------------------------------------------------------------------

// What broke, by invariant, with a count of the occurrences and one line of
// detail for the first.
struct Findings {
    std::map<std::string, long long> count;
    std::map<std::string, std::string> first;
    void Add(const std::string& kind, const std::string& detail, long long n = 1) {
        if (n <= 0) return;
        if (!count.count(kind)) first[kind] = detail;
        count[kind] += n;
    }
};

struct Trial {
    const scenario::Scenario* sc;
    const Mode* mode;
    fs::path dir, hostDir, file;
    std::vector<Proc> procs;
    std::atomic<bool> stopLoops{false};
    std::mutex mutex;
    Findings found;
    std::map<std::string, long long> stats;
    // Measurements of the trial, reported as median and worst over trials.
    std::map<std::string, std::vector<double>> samples;
    CtrlRecord snapshot{};
    bool snapshotOk = false;
    bool alone = false; // the exchange without its observers
    std::string before; // the file's bytes before the late actors started
    bool beforeRead = false;
};

std::string PathFor(bool windows, const fs::path& p) {
    return windows ? WindowsPath(p.string()) : p.string();
}

void WriteInitial(Trial& t) {
    const std::string initial = t.sc->initial;
    if (initial == "none") return;
    std::ofstream out(t.file, std::ios::binary);
    if (initial == "short") {
        out << std::string(100, 'x');
        return;
    }
    CtrlRecord rec{};
    if (initial == "dead") {
        // The record of a client that has ended: a child reaped a moment ago.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        vek::BuildInitialRecord(&rec, static_cast<std::uint32_t>(child));
    } else {
        scenario::FillPattern(rec, 0);
    }
    rec.sequence = 0;
    out.write(reinterpret_cast<const char*>(&rec), sizeof rec);
}

// The rounds of an exchange: a tenth under Wine, where a transfer costs
// milliseconds and a refused lock attempt a second (a short exchange, whose
// host pauses at a round, as it is).
long Rounds(const Mode& mode, const scenario::ActorPlan& plan) {
    return mode.wine && plan.rounds > 20 ? plan.rounds / 10 : plan.rounds;
}

// A parameter of a plan (KEY=VALUE), or `fallback`.
long Param(const scenario::ActorPlan& plan, const std::string& key, long fallback) {
    for (const auto& param : plan.params)
        if (param.rfind(key + "=", 0) == 0)
            return std::strtol(param.c_str() + key.size() + 1, nullptr, 10);
    return fallback;
}

void StartActor(Trial& t, const scenario::ActorPlan& plan, int index) {
    Proc p;
    p.id = plan.name + std::to_string(index);
    p.plan = &plan;
    p.windows = WindowsActor(*t.mode, plan);
    const std::string out = (t.dir / ("out." + p.id)).string();
    std::vector<std::string> argv;
    if (p.windows) argv.push_back(t.mode->loader);
    if (plan.role == "vekctl-init") {
        argv = {g_opt.actor, "exec",       t.dir.string(), p.id,
                "--",        g_opt.vekctl, "init",         t.file.string()};
    } else {
        const fs::path build = p.windows ? fs::path(t.mode->exe) : fs::path(g_opt.actor);
        fs::path exe = build;
        if (plan.inHostDir) exe = t.hostDir / exe.filename();
        if (plan.supervised) {
            // The supervisor starts the host: a Windows one by a Windows path.
            p.supervisor = "sup-" + p.id;
            argv.push_back(build.string());
            argv.insert(argv.end(), {"supervisor", PathFor(p.windows, t.dir), p.supervisor,
                                     "child=" + p.id, "--", PathFor(p.windows, exe)});
        } else {
            argv.push_back(exe.string());
        }
        argv.push_back(plan.role);
        argv.push_back(PathFor(p.windows, t.dir));
        argv.push_back(p.id);
        argv.push_back(PathFor(p.windows, t.file));
        for (const auto& param : plan.params) argv.push_back(param);
        if (plan.rounds > 0) argv.push_back("rounds=" + std::to_string(Rounds(*t.mode, plan)));
        if (plan.role == "waiter") argv.push_back("holder=" + plan.holder);
        // A native peer cannot follow a host's process under Wine.
        if (plan.role == "peer" && t.mode->mixed) argv.push_back("follow=0");
    }
    p.pid = Spawn(argv, (plan.inHostDir ? t.hostDir : t.dir).string(), out, plan.user);
    t.procs.push_back(p);
}

bool AllExist(const Trial& t, const std::string& prefix, bool leadsOnly, bool lateToo) {
    for (const Proc& p : t.procs) {
        if (p.plan->role.rfind("vekctl-", 0) == 0 && p.plan->role != "vekctl-init") continue;
        if (leadsOnly && !p.plan->lead) continue;
        if (!lateToo && p.plan->late) continue;
        if (!fs::exists(t.dir / (prefix + p.id)) && !p.exited) return false;
    }
    return true;
}

bool AwaitAll(Trial& t, const std::string& prefix, bool leadsOnly, bool lateToo,
              std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        for (Proc& p : t.procs) Reap(p);
        if (AllExist(t, prefix, leadsOnly, lateToo)) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// --- vekctl beside the actors (native vekctl, run by the runner's threads) ----------

std::atomic<unsigned> g_valueC{1};

void VekctlLoop(Trial& t, const scenario::ActorPlan& plan, int index) {
    std::minstd_rand random(static_cast<unsigned>(::getpid()) ^ g_valueC.load());
    const std::string path = t.file.string();
    long runs = 0;
    auto pause = [&] {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    };
    if (plan.role == "vekctl-watch") {
        // One long follower, stopped with the run.
        const pid_t pid = Spawn({g_opt.vekctl, "watch", path}, t.dir.string(),
                                (t.dir / ("out." + plan.name + std::to_string(index))).string());
        while (!t.stopLoops.load()) std::this_thread::sleep_for(5ms);
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::lock_guard<std::mutex> hold(t.mutex);
        t.stats["vekctl watch runs"] += 1;
        return;
    }
    while (!t.stopLoops.load()) {
        std::string output;
        std::error_code ec;
        if (fs::file_size(t.file, ec) < sizeof(CtrlRecord) || ec) {
            // No whole record yet: the host has not attached.
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (plan.role == "vekctl-show") {
            const int status = Run({g_opt.vekctl, "show", path, "--raw"}, output);
            CtrlRecord rec{};
            auto* bytes = reinterpret_cast<unsigned char*>(&rec);
            std::size_t n = 0;
            std::istringstream lines(output);
            std::string line;
            while (std::getline(lines, line) && n < sizeof rec) {
                // "OFFSET  XX XX ...  |text|"; vekctl's notes (a lock waited
                // for) are other lines.
                if (line.size() < 7 || line[6] != ' ' ||
                    std::strtoul(line.substr(0, 6).c_str(), nullptr, 16) != n)
                    continue;
                std::istringstream words(line.substr(7, line.find('|') - 7));
                std::string word;
                while (words >> word && n < sizeof rec)
                    bytes[n++] =
                        static_cast<unsigned char>(std::strtoul(word.c_str(), nullptr, 16));
            }
            std::lock_guard<std::mutex> hold(t.mutex);
            if (status != 0 || n != sizeof rec) {
                t.found.Add("vekctl-failed",
                            "vekctl show --raw: status " + std::to_string(status) + ": " + output);
            } else if (!scenario::IsWhole(rec)) {
                t.found.Add("torn-read", "vekctl show --raw read a torn record, sequence " +
                                             std::to_string(rec.sequence));
            }
        } else if (plan.role == "vekctl-get") {
            const int status = Run({g_opt.vekctl, "get", path, "sequence", "ownerPid"}, output);
            if (status != 0) {
                std::lock_guard<std::mutex> hold(t.mutex);
                t.found.Add("vekctl-failed",
                            "vekctl get: status " + std::to_string(status) + ": " + output);
            }
        } else if (plan.role == "vekctl-set") {
            const std::string value = "valueC=" + std::to_string(g_valueC++);
            const int status = Run({g_opt.vekctl, "set", path, value}, output);
            if (status != 0) {
                std::lock_guard<std::mutex> hold(t.mutex);
                t.found.Add("vekctl-failed",
                            "vekctl set: status " + std::to_string(status) + ": " + output);
            }
        } else if (plan.role == "vekctl-ifseq") {
            // Set only over the sequence just read: when it writes, it stamps
            // the next number; when it does not, the file held another one.
            CtrlRecord rec;
            if (VekCtrlWatchRead(path.c_str(), &rec, 30000) == static_cast<int>(sizeof rec)) {
                const std::string n = std::to_string(rec.sequence);
                const std::string value = "valueC=" + std::to_string(g_valueC++);
                const int status =
                    Run({g_opt.vekctl, "set", path, value, "--if-sequence", n}, output);
                const std::string stamped =
                    "sequence " + std::to_string(rec.sequence + 1) + " stamped";
                const auto holds = output.find("holds sequence ");
                std::lock_guard<std::mutex> hold(t.mutex);
                if (status == 0) {
                    t.stats["if-sequence written"] += 1;
                    if (output.find(stamped) == std::string::npos)
                        t.found.Add("if-sequence", "--if-sequence " + n + " wrote: " + output);
                } else if (status == 1 && holds != std::string::npos) {
                    t.stats["if-sequence declined"] += 1;
                    const long held = std::strtol(output.c_str() + holds + 15, nullptr, 10);
                    if (std::to_string(held) == n)
                        t.found.Add("if-sequence", "--if-sequence " + n + " declined: " + output);
                } else {
                    t.found.Add("vekctl-failed", "vekctl set --if-sequence: status " +
                                                     std::to_string(status) + ": " + output);
                }
            }
        }
        ++runs;
        pause();
    }
    std::lock_guard<std::mutex> hold(t.mutex);
    t.stats[plan.role + " runs"] += runs;
}

// The whole content of a file; `ok` whether it could be read.
std::string FileBytes(const fs::path& file, bool& ok) {
    std::ifstream in(file, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Invariants ------------------------------------------------------------------

// One process's transfers, all on one file that no other process writes: its
// Sets' stamps strictly increase in the order they took the lock.  That order
// is not seen, but a transfer that ended before another began took the lock
// first; and two Sets never stamp the same number.
void CheckStamps(Trial& t, const std::vector<Event>& events, const std::string& id) {
    struct X {
        long long a, b, seq;
        bool set;
    };
    std::vector<X> xs;
    for (const Event& e : events) {
        if (e.at("ev") == "set" || e.at("ev") == "get")
            xs.push_back({Num(e, "a"), Num(e, "b"), Num(e, "seq"), e.at("ev") == "set"});
    }
    std::map<long long, int> setSeqs;
    for (const X& x : xs)
        if (x.set) ++setSeqs[x.seq];
    long long repeated = 0;
    for (const auto& [seq, n] : setSeqs)
        if (n > 1) repeated += n - 1;
    std::vector<const X*> byStart, byEnd;
    for (const X& x : xs) {
        byStart.push_back(&x);
        byEnd.push_back(&x);
    }
    std::sort(byStart.begin(), byStart.end(), [](auto l, auto r) { return l->a < r->a; });
    std::sort(byEnd.begin(), byEnd.end(), [](auto l, auto r) { return l->b < r->b; });
    long long highest = -1, backward = 0;
    std::size_t e = 0;
    std::string detail;
    for (const X* x : byStart) {
        while (e < byEnd.size() && byEnd[e]->b < x->a) highest = std::max(highest, byEnd[e++]->seq);
        const bool bad = x->set ? x->seq <= highest : x->seq < highest;
        if (bad) {
            ++backward;
            if (detail.empty())
                detail = std::string(x->set ? "a Set stamped " : "a Get read ") +
                         std::to_string(x->seq) + " after a transfer of " +
                         std::to_string(highest) + " had ended";
        }
    }
    t.stats["transfers"] += static_cast<long long>(xs.size());
    t.found.Add("stamp-repeated", id + ": " + std::to_string(repeated) + " Sets repeated a stamp",
                repeated);
    t.found.Add("stamp-backward", id + ": " + detail, backward);
}

// The first event `ev` of a log, or nullptr.
const Event* Find(const std::vector<Event>& log, const std::string& ev) {
    for (const Event& e : log)
        if (e.at("ev") == ev) return &e;
    return nullptr;
}

// The median and the highest (for rates, named ".../s...": the lowest) of a
// measurement over the trials.
std::string Summary(const std::string& key, std::vector<double> v) {
    if (v.empty()) return "";
    std::sort(v.begin(), v.end());
    const double median =
        v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const bool rate = key.find("/s") != std::string::npos;
    char line[200];
    std::snprintf(line, sizeof line, "%s: median %.2f, %s %.2f (%zu)", key.c_str(), median,
                  rate ? "lowest" : "worst", rate ? v.front() : v.back(), v.size());
    return line;
}

// The checks of the scenarios of who is there: restarts over a killed host,
// peers that follow their host's end, another user's host, observers.
void CheckPresence(Trial& t, std::map<std::string, std::vector<Event>>& logs,
                   const std::map<std::string, long long>& endOf) {
    const bool wine = t.mode->wine;
    std::map<std::string, long long> pidOf;
    for (const Proc& p : t.procs)
        if (const Event* start = Find(logs[p.id], "start")) pidOf[p.id] = Num(*start, "pid");
    for (const Proc& p : t.procs) {
        const auto& plan = *p.plan;
        const auto& log = logs[p.id];
        const Event* attach = Find(log, "attach");
        if (plan.refused && attach != nullptr) {
            if (Num(*attach, "ok") == 1) {
                t.found.Add("other-user-attached", p.id + " (" + plan.user + ") attached");
            } else if (Num(*attach, "error") != EBUSY) {
                t.found.Add("wrong-refusal", p.id + " (" + plan.user + ") refused with error " +
                                                 attach->at("error") + ", not EBUSY");
            } else {
                t.stats["refused other-user attaches"] += 1;
            }
        }
        if (plan.restarted && attach != nullptr) {
            const double ms = Num(*attach, "since_start_us") / 1000.0;
            const long long bound =
                wine ? scenario::kWineRestartAttachMs : scenario::kRestartAttachMs;
            t.samples["restarted host's attach ms after its start"].push_back(ms);
            if (Num(*attach, "ok") != 1) {
                t.found.Add("restart-refused", p.id + ": attach refused, error " +
                                                   attach->at("error") +
                                                   " (the killed host counted as running)");
            } else if (Num(*attach, "pauses") != 0 || ms > bound) {
                t.found.Add("restart-slow", p.id + ": attached " + std::to_string(ms) +
                                                " ms after its start, " + attach->at("pauses") +
                                                " lock pauses");
            }
        }
        // One peer for one host: a host takes answers from one peer only,
        // and a peer answers one host only.
        std::set<long long> peers, owners;
        for (const Event& e : log) {
            if (e.at("ev") == "answered" && e.count("peer")) peers.insert(Num(e, "peer"));
            if (e.at("ev") == "answer" && e.count("owner")) owners.insert(Num(e, "owner"));
        }
        if (peers.size() > 1)
            t.found.Add("two-peers",
                        p.id + " took answers from " + std::to_string(peers.size()) + " peers");
        if (owners.size() > 1) {
            std::string who;
            for (const auto& [id, pid] : pidOf)
                if (owners.count(pid) && id != p.id) who += " " + id;
            t.found.Add("answered-other-host",
                        p.id + " answered " + std::to_string(owners.size()) + " hosts:" + who);
        }
        // A peer that follows its host ends with it.
        if (!plan.endsWith.empty()) {
            const Event* end = Find(log, "peer-end");
            const auto hostEnd = endOf.find(plan.endsWith);
            const std::string reason = end != nullptr ? end->at("reason") : "";
            if (hostEnd == endOf.end()) {
                t.found.Add("end-missed", plan.endsWith + " never ended");
            } else if (reason == "ended") {
                const double ms = static_cast<double>(Num(*end, "t") - hostEnd->second) / 1e6;
                const long long bound = wine ? scenario::kWineOwnerEndMs : scenario::kOwnerEndMs;
                t.samples["peer's return after its host's end, ms"].push_back(ms);
                if (ms > bound)
                    t.found.Add("end-late", p.id + ": ENDED " + std::to_string(ms) + " ms after " +
                                                plan.endsWith + " ended");
            } else if (reason == "owner-changed" && plan.ownerChangeEnds) {
                t.stats["orphans ended by the new host's attach"] += 1;
            } else {
                t.found.Add("end-missed",
                            p.id + ": " + (end != nullptr ? "ended for " + reason : "never ended") +
                                ", not with " + plan.endsWith);
            }
        }
        // Nobody made the exchange's transfers wait: no lock attempt of host
        // or peer was refused, none of their transfers took half a second.
        // Not where the host is a Windows program under Wine: there a Wait
        // can return while the writer still holds the lock (Wine does not
        // refuse the watch's read of a locked range; the guide's "Waiting for
        // the other side"), and host and peer can make each other pause; the
        // counts are printed instead.
        if (t.sc->alone) {
            for (const char* ev : {"host-end", "peer-end"}) {
                const Event* end = Find(log, ev);
                if (end == nullptr) continue;
                const long long waited = Num(*end, "pauses") + Num(*end, "slow");
                if (wine)
                    t.stats[std::string("host and peer pauses or slow transfers, ") +
                            (t.alone ? "alone" : "beside the observers")] += waited;
                else if (waited > 0)
                    t.found.Add("observer-paused", p.id + ": " + end->at("pauses") +
                                                       " lock pauses, " + end->at("slow") +
                                                       " transfers of 0.5 s or more" +
                                                       (t.alone ? " (alone)" : ""));
                if (std::string(ev) == "host-end" && Num(*end, "us") > 0)
                    t.samples[std::string("round trips/s, ") +
                              (t.alone ? "the exchange alone" : "beside the observers")]
                        .push_back(Num(*end, "rounds") * 1e6 / Num(*end, "us"));
            }
        }
    }
    if (t.sc->untouched && t.beforeRead) {
        bool ok = false;
        const std::string after = FileBytes(t.file, ok);
        if (!ok || after != t.before)
            t.found.Add("record-touched", "the record's bytes changed after the late actors");
    }
}

void Check(Trial& t) {
    std::map<std::string, std::vector<Event>> logs;
    for (const Proc& p : t.procs) {
        logs[p.id] = ReadLog((t.dir / ("log." + p.id)).string());
        if (!p.supervisor.empty())
            logs[p.supervisor] = ReadLog((t.dir / ("log." + p.supervisor)).string());
    }
    // When each host ended: its supervisor's kill, or its exit when it does
    // not hold until the stop.
    std::map<std::string, long long> endOf;
    for (const Proc& p : t.procs) {
        if (p.plan->role != "host") continue;
        const Event* end =
            p.supervisor.empty()
                ? (Param(*p.plan, "hold", 1) == 0 ? Find(logs[p.id], "exit") : nullptr)
                : Find(logs[p.supervisor], "killed");
        if (end != nullptr) endOf[p.id] = Num(*end, "t");
    }

    // Every actor ran its role to the end (a supervised host: until killed,
    // its supervisor to the end).
    for (const Proc& p : t.procs) {
        if (p.plan->role == "vekctl-init") continue;
        if (p.status != 0)
            t.found.Add("actor-failed", (p.supervisor.empty() ? p.id : p.supervisor) +
                                            " ended with status " + std::to_string(p.status));
        std::vector<const std::vector<Event>*> own{&logs[p.id]};
        if (!p.supervisor.empty()) own.push_back(&logs[p.supervisor]);
        for (const auto* log : own)
            for (const Event& e : *log) {
                const std::string& ev = e.at("ev");
                if (ev.size() > 7 && ev.compare(ev.size() - 7, 7, "-failed") == 0)
                    t.found.Add("actor-failed", p.id + ": " + ev + " error " +
                                                    (e.count("error") ? e.at("error") : "?"));
                if (ev == "torn")
                    t.found.Add("torn-read", p.id + " read a torn record, sequence " + e.at("seq"));
            }
    }

    // One client: a host is a client from its attach until the stop, or
    // until it ended (killed by its supervisor, or returned from main), so
    // two attaches whose times overlap are two clients at once; the record
    // names the last one.
    struct Client {
        std::string id;
        long long pid, from, until;
    };
    std::vector<Client> clients;
    for (const Proc& p : t.procs) {
        for (const Event& e : logs[p.id]) {
            if (e.at("ev") != "attach") continue;
            if (Num(e, "ok") == 1) {
                const auto end = endOf.find(p.id);
                clients.push_back({p.id, Num(e, "pid"), Num(e, "t"),
                                   end == endOf.end() ? LLONG_MAX : end->second});
            } else if (p.plan->params.end() !=
                       std::find(p.plan->params.begin(), p.plan->params.end(), "plant=1")) {
                t.found.Add("own-pid-refused", p.id + " refused (error " + e.at("error") +
                                                   ") by a record naming its own pid");
            }
            t.stats["attaches"] += 1;
        }
    }
    std::sort(clients.begin(), clients.end(),
              [](const Client& l, const Client& r) { return l.from < r.from; });
    std::string who;
    bool overlap = false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        who += " " + clients[i].id + "(pid " + std::to_string(clients[i].pid) + ")";
        for (std::size_t j = i + 1; j < clients.size(); ++j)
            overlap = overlap || clients[j].from < clients[i].until;
    }
    if (overlap)
        t.found.Add("two-clients", std::to_string(clients.size()) + " hosts attached:" + who);
    if (t.sc->oneClient && clients.empty()) t.found.Add("no-client", "no host attached");
    if (!clients.empty() && !overlap && t.snapshotOk &&
        static_cast<long long>(t.snapshot.ownerPid) != clients.back().pid) {
        t.found.Add("record-names-other",
                    clients.back().id + " attached (pid " + std::to_string(clients.back().pid) +
                        ") but the record names " + std::to_string(t.snapshot.ownerPid));
    }
    const std::vector<Client>& attached = clients;

    for (const Proc& p : t.procs) {
        for (const Event& e : logs[p.id]) {
            const std::string& ev = e.at("ev");
            if (ev == "reattach") {
                t.found.Add("handle-blanked",
                            p.id + ": the handle read " + e.at("blank") + " times empty, " +
                                e.at("changed") + " times not the first attach's path, in " +
                                e.at("reads") + " reads",
                            Num(e, "changed"));
                t.found.Add("reattach-accepted",
                            p.id + ": " + e.at("accepted") + " re-attaches accepted, " +
                                e.at("other_error") + " failed otherwise than refused, of " +
                                e.at("calls"),
                            Num(e, "accepted") + Num(e, "other_error"));
                t.stats["reattach calls"] += Num(e, "calls");
                t.stats["handle reads"] += Num(e, "reads");
            } else if (ev == "lost-wakeup") {
                t.found.Add("lost-wakeup", p.id + ": a Wait timed out (" + e.at("waited_ms") +
                                               " ms) with the change there: seen " + e.at("seen") +
                                               ", record " + e.at("seq"));
            } else if (ev == "wait-timeout") {
                t.found.Add("wait-timeout", p.id + ": a Wait timed out, seen " + e.at("seen"));
            } else if (ev == "unanswered" || ev == "peer-gave-up") {
                t.found.Add("unanswered", p.id + ": " + ev);
            } else if (ev == "answered") {
                t.stats["rounds"] += 1;
            }
        }
        if (p.plan->role == "getset") CheckStamps(t, logs[p.id], p.id);
        if (p.plan->role == "host" && p.plan->rounds > 0) {
            long answered = 0;
            for (const Event& e : logs[p.id]) answered += e.at("ev") == "answered";
            // A supervised host is killed once the round it pauses at is answered.
            const long rounds =
                p.plan->supervised ? Param(*p.plan, "pause_at", 0) : Rounds(*t.mode, *p.plan);
            if (!attached.empty() && answered != rounds)
                t.found.Add("unanswered", p.id + ": " + std::to_string(answered) + " of " +
                                              std::to_string(rounds) + " answered");
        }
    }

    // In an exchange, a Wait that a write woke returned soon after that
    // write: a reader beside it delays no wake-up beyond its close.  Checked
    // for native waiters (the Windows watch looks at a locked record every
    // millisecond instead).
    std::map<long long, long long> requestAt, answerAt;
    for (const Proc& p : t.procs) {
        for (const Event& e : logs[p.id]) {
            if (e.at("ev") == "request") requestAt[Num(e, "round")] = Num(e, "t");
            if (e.at("ev") == "answer") answerAt[Num(e, "round")] = Num(e, "t");
        }
    }
    for (const Proc& p : t.procs) {
        if (p.windows) continue;
        for (const Event& e : logs[p.id]) {
            const bool peer = e.at("ev") == "answer", host = e.at("ev") == "answered";
            const long long woke = Num(e, "woke");
            if ((!peer && !host) || woke == 0) continue;
            const auto& writes = peer ? requestAt : answerAt;
            const auto written = writes.find(Num(e, "round"));
            if (written == writes.end()) continue;
            const long long lateMs = (woke - written->second) / 1000000;
            t.stats["wakes"] += 1;
            if (lateMs > scenario::kLateWakeMs) {
                t.found.Add("late-wake", p.id + ": round " + e.at("round") + ": woken " +
                                             std::to_string(lateMs) + " ms after the write");
            }
        }
    }

    // A read-only reader delays no Wait beyond its close.
    for (const Proc& p : t.procs) {
        if (p.plan->role != "waiter") continue;
        const Proc* holder = nullptr;
        for (const Proc& q : t.procs)
            if (q.id == p.plan->holder) holder = &q;
        long long begin = -1, end = -1, result = -9, release = -1, closed = -1, looks = 0;
        for (const Event& e : logs[p.id]) {
            if (e.at("ev") == "wait-begin") begin = Num(e, "t");
            if (e.at("ev") == "wait-end") {
                end = Num(e, "t");
                result = Num(e, "result");
                looks = Num(e, "looks");
                t.stats["waiter looks"] += looks;
            }
        }
        if (holder != nullptr) {
            for (const Event& e : logs[holder->id]) {
                if (e.at("ev") == "release") release = Num(e, "t");
                if (e.at("ev") == "closed") closed = Num(e, "t");
            }
        }
        if (begin < 0 || closed < 0) continue; // reported as a failed actor
        if (begin > release) {
            t.stats["waits begun after the release"] += 1;
            continue;
        }
        t.stats["waits during a hold"] += 1;
        const long long lateMs = (end - closed) / 1000000;
        if (result != 1 || lateMs > scenario::kReaderDelayBoundMs) {
            t.found.Add("reader-delayed-wait", p.id + ": Wait gave " + std::to_string(result) +
                                                   " " + std::to_string(lateMs) +
                                                   " ms after the reader's close");
        }
        t.stats["wait ms after the close (sum)"] += std::max(0LL, lateMs);
        // A held lock costs a waiter nothing measurable: a few looks a
        // second at most, however long the hold.
        const long long heldMs = (release - begin) / 1000000;
        const long long allowed = scenario::kLooksPerHeldSecond * (heldMs / 1000 + 1) + 2;
        if (looks > allowed) {
            t.found.Add("busy-waiter", p.id + ": " + std::to_string(looks) + " looks during a " +
                                           std::to_string(heldMs) + " ms hold");
        }
        if (!p.windows && result == 1 && end < release) {
            t.found.Add("returned-while-locked", p.id + ": Wait returned " +
                                                     std::to_string((release - end) / 1000000) +
                                                     " ms before the reader released its lock");
        }
    }

    CheckPresence(t, logs, endOf);
}

// Whether a plan runs in a trial: with `alone`, only the exchange's host
// and peer.
bool Runs(const scenario::ActorPlan& plan, bool alone) {
    return !alone || plan.role == "host" || plan.role == "peer";
}

// Lets a late actor of another user into the trial: the directories open
// to it, and the control file writable, so that its attach gets as far as
// the owner rule.
void OpenTo(const Trial& t, const fs::path& base) {
    std::error_code ec;
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    ec);
    fs::permissions(t.dir, fs::perms::all, ec);
    fs::permissions(t.hostDir, fs::perms::all, ec);
    fs::permissions(t.file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
                    ec);
}

// Runs one trial; true when it broke no invariant.
bool RunTrial(const scenario::Scenario& sc, const Mode& mode, const fs::path& base, int number,
              bool alone, Findings& total, std::map<std::string, long long>& stats,
              std::map<std::string, std::vector<double>>& samples) {
    Trial t;
    t.sc = &sc;
    t.mode = &mode;
    t.alone = alone;
    t.dir = base / (sc.name + std::string("-") + mode.name + "-" + std::to_string(number) +
                    (alone ? "-alone" : ""));
    t.hostDir = t.dir / "hosts";
    t.file = t.hostDir / "vek_ctrl.tmp";
    fs::create_directories(t.hostDir);
    // The hosts are copies of one program in one folder; their control file
    // is beside them.
    bool hostsWindows = false, hostsNative = false;
    for (const auto& plan : sc.actors) {
        if (!plan.inHostDir) continue;
        (WindowsActor(mode, plan) ? hostsWindows : hostsNative) = true;
    }
    if (hostsWindows) fs::copy_file(mode.exe, t.hostDir / fs::path(mode.exe).filename());
    if (hostsNative) fs::copy_file(g_opt.actor, t.hostDir / fs::path(g_opt.actor).filename());
    WriteInitial(t);
    const fs::path fifo = t.dir / "go.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) t.found.Add("stalled", "no FIFO for the barrier");

    for (const auto& plan : sc.actors) {
        if (plan.late || (plan.role.rfind("vekctl-", 0) == 0 && plan.role != "vekctl-init") ||
            !Runs(plan, alone))
            continue;
        for (int i = 0; i < plan.count; ++i) StartActor(t, plan, i);
    }
    const auto startLimit = mode.wine ? 300s : 60s;
    const auto runLimit = std::chrono::seconds(mode.wine ? sc.wineLimitS : sc.limitS);
    bool harnessOk = AwaitAll(t, "ready.", false, false, startLimit);
    if (!harnessOk) t.found.Add("stalled", "not every actor reached the start barrier");
    // The native actors go when the FIFO's writing end opens; the Windows
    // ones when "go" appears.  The end stays open: an actor that comes to
    // the FIFO late goes at once.  It is opened for reading and writing:
    // a non-blocking open for writing alone fails (ENXIO) while no reader
    // has the FIFO open, which is the case when an actor has made its ready
    // file but not yet reached its open, and that actor then waits for good.
    // On Linux a FIFO opened for both never blocks and has a writer.
    const int go = ::open(fifo.c_str(), O_RDWR);
    if (go < 0) t.found.Add("stalled", "cannot open the barrier's FIFO");
    std::ofstream(t.dir / "go").close();
    const auto started = Clock::now();
    std::vector<std::thread> loops;
    for (const auto& plan : sc.actors) {
        if (plan.role.rfind("vekctl-", 0) == 0 && plan.role != "vekctl-init" && !alone) {
            for (int i = 0; i < plan.count; ++i)
                loops.emplace_back([&t, &plan, i] { VekctlLoop(t, plan, i); });
        }
    }
    if (harnessOk && !AwaitAll(t, "done.", true, false, runLimit))
        t.found.Add("stalled", "the leading actors did not finish in " +
                                   std::to_string(runLimit.count()) + " s");
    bool late = false;
    if (sc.untouched) t.before = FileBytes(t.file, t.beforeRead);
    for (const auto& plan : sc.actors) {
        if (!plan.late || !Runs(plan, alone)) continue;
        late = true;
        if (!plan.user.empty()) OpenTo(t, base);
        for (int i = 0; i < plan.count; ++i) StartActor(t, plan, i);
    }
    if (late) {
        AwaitAll(t, "ready.", false, true, startLimit);
        if (!AwaitAll(t, "done.", true, true, runLimit))
            t.found.Add("stalled", "the late hosts did not finish");
    }
    // Every host still lives: the record must name the one attached.
    t.snapshotOk =
        VekCtrlWatchRead(t.file.c_str(), &t.snapshot, 30000) == static_cast<int>(sizeof t.snapshot);
    std::ofstream(t.dir / "stop").close();
    t.stopLoops = true;
    for (auto& l : loops) l.join();
    const auto stopUntil = Clock::now() + (mode.wine ? 120s : 30s);
    for (;;) {
        bool all = true;
        for (Proc& p : t.procs) all = Reap(p) && all;
        if (all) break;
        if (Clock::now() > stopUntil) {
            for (Proc& p : t.procs) {
                if (!p.exited) {
                    t.found.Add("stalled", p.id + " did not end after the stop; killed");
                    ::kill(p.pid, SIGKILL);
                    ::waitpid(p.pid, nullptr, 0);
                    p.exited = true;
                    p.status = 137;
                }
            }
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    if (go >= 0) ::close(go);
    Check(t);
    stats["trial ms"] +=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    for (const auto& [k, v] : t.stats) stats[k] += v;
    for (const auto& [k, v] : t.samples) samples[k].insert(samples[k].end(), v.begin(), v.end());
    const bool clean = t.found.count.empty();
    for (const auto& [kind, n] : t.found.count) {
        if (!total.count.count(kind))
            total.first[kind] = t.found.first[kind] + "  [" + t.dir.string() + "]";
        total.count[kind] += 1; // trials with this kind
        stats["events: " + kind] += n;
    }
    if (clean && !g_opt.keep) fs::remove_all(t.dir);
    return clean;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the concurrency scenarios of vek_ctrl and checks their invariants."};
    app.add_option("--actor", g_opt.actor, "the native vek_actor");
    app.add_option("--vekctl", g_opt.vekctl, "the native vekctl");
    app.add_option("--win32", g_opt.win32, "vek_actor.exe of the 32-bit Windows build");
    app.add_option("--win64", g_opt.win64, "vek_actor.exe of the 64-bit Windows build");
    app.add_option("--wine32", g_opt.wine32, "the 32-bit Wine loader");
    app.add_option("--wine64", g_opt.wine64, "the 64-bit Wine loader");
    app.add_option("--modes", g_opt.modes, "native, wine32, wine64, mixed32, mixed64")
        ->delimiter(',');
    app.add_option("--only", g_opt.only, "scenarios to run (default: all)")->delimiter(',');
    app.add_option("--trials", g_opt.trials, "trials per scenario natively (default: the table's)");
    app.add_option("--wine-trials", g_opt.wineTrials, "trials per scenario under Wine");
    app.add_option("--seconds", g_opt.seconds,
                   "soak: repeat the scenarios until this many seconds have passed");
    app.add_flag("--keep", g_opt.keep, "keep every trial's directory");
    app.add_flag("--list", g_opt.list, "print the scenario table and exit");
    CLI11_PARSE(app, argc, argv);

    const auto& table = scenario::Table();
    if (g_opt.list) {
        for (const auto& sc : table) std::printf("%-16s %s\n", sc.name, sc.proves);
        return 0;
    }
    if (g_opt.actor.empty() || g_opt.vekctl.empty()) {
        std::fprintf(stderr, "vek_scenarios: --actor and --vekctl are needed\n");
        return 2;
    }
    g_opt.actor = fs::absolute(g_opt.actor).string();
    g_opt.vekctl = fs::absolute(g_opt.vekctl).string();
    std::vector<Mode> modes;
    for (const auto& name : g_opt.modes) {
        Mode m{name, false, false, "", ""};
        if (name == "native") {
        } else if (name == "wine32" || name == "mixed32") {
            m = {name, true, name == "mixed32", g_opt.win32, g_opt.wine32};
        } else if (name == "wine64" || name == "mixed64") {
            m = {name, true, name == "mixed64", g_opt.win64, g_opt.wine64};
        } else {
            std::fprintf(stderr, "vek_scenarios: no mode %s\n", name.c_str());
            return 2;
        }
        if (m.wine && (m.exe.empty() || !fs::exists(m.exe))) {
            std::fprintf(stderr, "vek_scenarios: mode %s needs --win32/--win64\n", name.c_str());
            return 2;
        }
        if (m.wine) m.exe = fs::absolute(m.exe).string();
        modes.push_back(m);
    }
    char pattern[] = "/tmp/vek_scenarios.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    const fs::path base = pattern;

    const auto soakUntil = Clock::now() + std::chrono::seconds(g_opt.seconds);
    bool clean = true;
    int pass = 0;
    do {
        ++pass;
        for (const auto& mode : modes) {
            for (const auto& sc : table) {
                if (!g_opt.only.empty() &&
                    std::find(g_opt.only.begin(), g_opt.only.end(), sc.name) == g_opt.only.end())
                    continue;
                if (mode.wine && !sc.underWine) continue;
                if (mode.mixed && !sc.mixed) continue;
                bool otherUser = false;
                for (const auto& plan : sc.actors) otherUser = otherUser || !plan.user.empty();
                if (otherUser && ::geteuid() != 0) {
                    std::printf(
                        "%-16s %-8s skipped: only root can start a process as another "
                        "user\n",
                        sc.name, mode.name.c_str());
                    continue;
                }
                const int trials = mode.wine ? (g_opt.wineTrials ? g_opt.wineTrials : sc.wineTrials)
                                             : (g_opt.trials ? g_opt.trials : sc.trials);
                Findings found;
                std::map<std::string, long long> stats;
                std::map<std::string, std::vector<double>> samples;
                int bad = 0;
                for (int i = 0; i < trials; ++i) {
                    bad += RunTrial(sc, mode, base, pass * 1000 + i, false, found, stats, samples)
                               ? 0
                               : 1;
                    if (sc.alone)
                        bad +=
                            RunTrial(sc, mode, base, pass * 1000 + i, true, found, stats, samples)
                                ? 0
                                : 1;
                }
                std::printf("%-16s %-8s %3d trials %6.1f s: %s\n", sc.name, mode.name.c_str(),
                            trials, stats["trial ms"] / 1000.0,
                            bad == 0 ? "ok" : "INVARIANT BROKEN");
                // With the exchange alone besides, each trial is two runs.
                const int runs = sc.alone ? 2 * trials : trials;
                for (const auto& [kind, n] : found.count) {
                    std::printf("    %-22s in %d of %d %s (%lld times); first: %s\n", kind.c_str(),
                                static_cast<int>(n), runs, sc.alone ? "runs" : "trials",
                                stats["events: " + kind], found.first[kind].c_str());
                }
                std::string line;
                for (const auto& [k, v] : stats)
                    if (k != "trial ms" && k.rfind("events: ", 0) != 0)
                        line += "  " + k + " " + std::to_string(v) + ";";
                if (!line.empty()) std::printf("   %s\n", line.c_str());
                for (const auto& [k, v] : samples) std::printf("    %s\n", Summary(k, v).c_str());
                std::fflush(stdout);
                if (bad != 0) clean = false;
            }
        }
    } while (g_opt.seconds > 0 && Clock::now() < soakUntil);
    if (clean && !g_opt.keep)
        fs::remove_all(base);
    else
        std::printf("trial directories kept under %s\n", base.c_str());
    return clean ? 0 : 1;
}
