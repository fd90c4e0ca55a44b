// Example host: attaches as the client, starts the peer program that lies
// next to its own executable, hands it the control-file path, and exchanges
// a few rounds of requests and answers with it through the record.
//
//   vek_host [--rounds N] [--timeout SECONDS] [--peer PROGRAM] [-- PEER-ARGS...]
//
// It speaks the one example protocol of every sample (docs/guide.md, "The
// example protocol"), so any sample peer serves it; each side writes only its
// own fields and leaves the rest as it read them:
//   host: shortText "REQ" or "END", valueA the round, textA the request
//   peer: valueB the round answered, valueC the result (round * round),
//         textB the answer, tailValue bytes 0..3 its process id
// Rounds count from 1 after the attach (which clears the record), so a peer
// tells this host's requests from any an earlier host left in the file.
//
// Every request is a Get, a change of the host's own fields and a Set; the
// host then sleeps in VekCtrlWatchWaitOrEnd on the sequence that Set stamped, and
// reads the record each time the watch says that someone else has written,
// until the record carries the answer to that round (valueB).  The answers
// name the peer that wrote them (tailValue bytes 0..3, its process id): the
// host follows that process with the watch (VekCtrlWatchTrackProcess), so a
// peer that ends before its answer, whoever started it, ends the run at
// once with a report.  It waits in slices of a tenth of a second, and
// between them looks whether the peer it started still runs: a peer that
// ends or stays silent longer than the timeout ends the run with a report.
// It prints each step before the write that follows it, so its lines and
// the peer's come out in the order of the writes.
//
// Anyone who can write the file can write a record (vekctl set, another
// program), and every write bumps the sequence number.  So a new sequence
// number alone is no answer: any write that does not answer this round is
// reported in one line and ignored.  The sequence number is counted by each
// process for itself, so after such a write the peer's answer may carry the
// very number the other writer stamped, and a watch waiting on that number
// would not wake for it.  Once another writer has been seen in a round, the
// host therefore also reads the record after every slice that ended without
// a change.
//
// Each request also asks for keptValue 1000 + round, to show what a Set does
// with that field: it keeps the file's value, whatever the caller passes.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "example_record.h"
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using example::CopyText;
using example::Shown;
using example::Text;

const char* const kOperations[] = {"Complete",    "Draft",    "Import marker", "Edit piece",
                                   "Export nest", "Fix Nest", "Nest Sheet"};
constexpr int kOperationCount = sizeof kOperations / sizeof kOperations[0];

// How long one wait for the record lasts before the host looks at the peer.
constexpr int kSliceMs = 100;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    example::SayAs("host", format, args);
    va_end(args);
}

// The peer process: started, polled for its end, killed when it must go.
class Peer {
public:
    bool Start(const std::vector<std::string>& argv) {
#ifdef _WIN32
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "\"" : " \"") + a + "\"";
        STARTUPINFOA si;
        std::memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        if (!CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                            nullptr, &si, &pi)) {
            return false;
        }
        if (pi.hThread != nullptr) CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        // Wine starts a program of the host system (a Linux peer) without a
        // process handle: its end cannot be followed from here.
        followed_ = process_ != nullptr;
#else
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0)
            return false;
        pid_ = static_cast<unsigned long>(pid);
#endif
        running_ = true;
        return true;
    }

    // True while the peer runs; once it has ended, `status` holds its exit status.
    bool Running() {
        if (!running_) return false;
#ifdef _WIN32
        if (!followed_) return true;
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return true;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        status_ = static_cast<int>(code);
        CloseHandle(process_);
#else
        int raw = 0;
        if (waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG) == 0) return true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
#endif
        running_ = false;
        return false;
    }

    void Kill() {
        if (!followed_ || !Running()) return;
#ifdef _WIN32
        TerminateProcess(process_, 137);
#else
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
        while (Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ~Peer() { Kill(); }

    // False for a peer whose end this host cannot see (see Start).
    bool followed() const { return followed_; }
    // The process id, as the record names processes.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    int status() const { return status_; }

private:
#ifdef _WIN32
    HANDLE process_ = nullptr;
#endif
    unsigned long pid_ = 0;
    bool running_ = false;
    bool followed_ = true;
    int status_ = -1;
};

const char kUsage[] =
    "usage: vek_host [--rounds N] [--timeout SECONDS] [--peer PROGRAM] [-- PEER-ARGS...]\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    double timeout = 15.0;
    std::string peerProgram;
    std::vector<std::string> peerArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::puts(
                "  --rounds N         requests to exchange, 1 to 46340 (default 3)\n"
                "  --timeout SECONDS  how long to wait for each answer (default 15)\n"
                "  --peer PROGRAM     the peer to start (default: vek_peer beside this program)\n"
                "  -- PEER-ARGS...    passed on to the peer (vek_peer --help lists them)");
            return 0;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else if (a == "--peer" && i + 1 < argc) {
            peerProgram = argv[++i];
        } else if (a == "--") {
            peerArgs.assign(argv + i + 1, argv + argc);
            break;
        } else {
            return Usage();
        }
    }
    // Rounds whose square fits valueC.
    if (rounds < 1 || rounds > 46340 || timeout <= 0) return Usage();

    const char* handle = DllVekCtrlInitClient();
    if (handle == nullptr) {
        Say("attach refused: the control file beside this program names a client that still runs, "
            "or it cannot be read and written");
        return 2;
    }
    CtrlRecord record;
    if (DllVekCtrlGet(handle, &record) != 0) {
        Say("cannot read the record just written at %s", example::Printable(handle).c_str());
        return 2;
    }
    Say("attached as the client (pid %u), control file %s", record.ownerPid,
        example::Printable(handle).c_str());
    Say("initial record: sequence %d, keptValue %d", record.sequence, record.keptValue);
    // The watch sleeps until someone else writes the file; it never locks or
    // writes it, so it cannot hold up the peer.
    struct WatchCloser {
        void operator()(VekCtrlWatch* w) const { VekCtrlWatchClose(w); }
    };
    const std::unique_ptr<VekCtrlWatch, WatchCloser> watch(VekCtrlWatchOpen(handle));
    if (!watch) {
        Say("cannot watch the control file %s: %s", example::Printable(handle).c_str(),
            example::LastError().c_str());
        return 2;
    }

    // The peer lies next to this program, and so next to the control file.
    if (peerProgram.empty()) {
        const std::string path = handle;
        const auto cut = path.find_last_of("/\\");
        peerProgram =
            (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + "vek_peer";
#ifdef _WIN32
        peerProgram += ".exe";
#endif
    }
    std::vector<std::string> peerArgv = {peerProgram, handle};
    peerArgv.insert(peerArgv.end(), peerArgs.begin(), peerArgs.end());
    Peer peer;
    // Said before the start, so that it comes before anything the peer says.
    Say("starting the peer %s", example::Printable(peerProgram).c_str());
    if (!peer.Start(peerArgv)) {
        Say("cannot start the peer %s", example::Printable(peerProgram).c_str());
        return 3;
    }

    // The peer's id that the watch follows (VekCtrlWatchTrackProcess): the
    // one the answers name, so that a peer that ends is noticed at once,
    // whoever started it.  0: none yet.
    std::uint32_t followedPeer = 0;
    // Follows the peer that `got` names when it names one not followed yet
    // (the first answer's, or another peer's that took over).  A peer that
    // has ended already cannot be followed, nor a peer of another system
    // (a native one beside this host under Wine): the timeout is then all
    // the host has.
    auto follow = [&](const CtrlRecord& got) {
        const std::uint32_t id = example::PeerId(got);
        if (id == 0 || id == followedPeer) return;
        followedPeer = id;
        if (VekCtrlWatchTrackProcess(watch.get(), id) == 0) {
            Say("following the peer, pid %u", id);
        } else {
            VekCtrlWatchTrackProcess(watch.get(), 0);
            Say("cannot follow the peer (pid %u): it has ended, or runs outside this system", id);
        }
    };

    // Waits until the record holds the peer's answer to `round`, or the peer
    // ends, or the time is up.  Records written by anyone else are reported
    // once each and ignored.
    auto awaitPeer = [&](std::int32_t written, int round) -> bool {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        std::int32_t seen = written; // the sequence of this host's last Set or Get
        std::int32_t reported = written;
        bool otherWriter = false; // someone else has written in this round
        for (;;) {
            const std::uint32_t before = followedPeer;
            const int changed = VekCtrlWatchWaitOrEnd(watch.get(), seen, kSliceMs);
            if (changed < 0) {
                Say("round %d: cannot wait for the record: %s", round,
                    example::LastError().c_str());
                return false;
            }
            // After the followed peer's end the record is read once more:
            // another peer may have taken over.
            const bool ended = changed == VEK_CTRL_WATCH_ENDED;
            if (changed == 1 || otherWriter || ended) {
                CtrlRecord got;
                if (DllVekCtrlGet(handle, &got) == 0) {
                    seen = got.sequence;
                    follow(got);
                    if (got.valueB == round) {
                        record = got;
                        return true;
                    }
                    if (ended && followedPeer == before) {
                        if (followedPeer == peer.pid()) {
                            // Its exit status, which the end makes known at once.
                            for (int i = 0; i < 200 && peer.Running(); ++i)
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                        if (followedPeer == peer.pid() && !peer.Running()) {
                            Say("the peer ended (exit status %d) without answering round %d",
                                peer.status(), round);
                        } else {
                            Say("the peer (pid %u) ended without answering round %d", followedPeer,
                                round);
                        }
                        return false;
                    }
                    otherWriter = true;
                    if (got.sequence != reported) {
                        reported = got.sequence;
                        Say("round %d: sequence %d is not the answer (shortText \"%s\", round "
                            "answered %d): another writer, ignored",
                            round, got.sequence, Shown(got.shortText, sizeof got.shortText).c_str(),
                            got.valueB);
                    }
                } else {
                    // Unreadable for now (cut short by someone, say): the
                    // watch still sees the unread change, so pause before
                    // the next look.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            if (!peer.Running()) {
                Say("the peer ended (exit status %d) without answering round %d", peer.status(),
                    round);
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Say("no answer for round %d within %.1f s: giving up", round, timeout);
                return false;
            }
        }
    };

    for (int round = 1; round <= rounds; ++round) {
        const int op = (round - 1) % kOperationCount;
        // Get, change only the host's own fields, Set.
        if (DllVekCtrlGet(handle, &record) != 0) {
            Say("round %d: reading the record failed: %s", round, example::LastError().c_str());
            return 4;
        }
        CopyText(record.shortText, sizeof record.shortText, "REQ");
        record.valueA = round;
        CopyText(record.textA, sizeof record.textA,
                 std::string(kOperations[op]) + " for job " + std::to_string(100 + round));
        const std::int32_t askedKept = 1000 + round;
        const std::int32_t fileKept = record.keptValue;
        record.keptValue = askedKept; // a Set keeps the file's value, whatever we pass
        // A Set stamps one above the sequence of this process's last Get.
        Say("round %d: writing request \"%s\": sequence %d, keptValue %d (asked for %d)", round,
            Shown(record.textA, sizeof record.textA).c_str(), record.sequence + 1, fileKept,
            askedKept);
        if (DllVekCtrlSet(handle, &record) != 0) {
            Say("round %d: writing the request failed: %s", round, example::LastError().c_str());
            return 4;
        }
        if (!awaitPeer(record.sequence, round)) return 5;
        Say("round %d: answer read: sequence %d, keptValue %d, result %d, \"%s\"", round,
            record.sequence, record.keptValue, record.valueC,
            Shown(record.textB, sizeof record.textB).c_str());
        if (record.valueC != round * round) {
            Say("round %d: the result is %d, not %d: giving up", round, record.valueC,
                round * round);
            return 5;
        }
    }

    if (DllVekCtrlGet(handle, &record) != 0) {
        Say("reading the record failed: %s", example::LastError().c_str());
        return 4;
    }
    CopyText(record.shortText, sizeof record.shortText, "END");
    Say("writing the end of the exchange: sequence %d, keptValue %d", record.sequence + 1,
        record.keptValue);
    if (DllVekCtrlSet(handle, &record) != 0) {
        Say("writing the end of the exchange failed: %s", example::LastError().c_str());
        return 4;
    }
    if (!peer.followed()) {
        Say("the peer runs outside Windows (started by Wine without a process handle): "
            "its end cannot be followed; %d rounds done",
            rounds);
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (peer.Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Say("the peer did not end within %.1f s: stopping it", timeout);
            return 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Say("the peer ended with status %d; %d rounds done", peer.status(), rounds);
    return peer.status() == 0 ? 0 : 6;
}
