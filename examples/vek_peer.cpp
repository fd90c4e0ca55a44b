// Example peer: the server side of the exchange that vek_host starts.  It is
// given the host's control-file path, waits for the file when the host has
// not attached yet, checks it with DllVekCtrlInitServer, then sleeps in the
// watch until someone else writes the file, reads the record with
// DllVekCtrlGet and answers the host's requests with DllVekCtrlSet until the
// host writes the end of the exchange.
//
//   vek_peer CONTROL-FILE [--die-after N] [--timeout SECONDS]
//
// It speaks the one example protocol of every sample (docs/guide.md, "The
// example protocol"); each side writes only its own fields and leaves the
// rest as it read them:
//   host: shortText "REQ" or "END", valueA the round, textA the request
//   peer: valueB the round answered, valueC the result (round * round),
//         textB the answer ("round N done"), tailValue bytes 0..3 its
//         process id (the peer's id)
// A request is pending while valueB differs from valueA.  The peer answers
// the round one above the last it answered, so round 1 first: the host's
// attach clears the record, so a new host's rounds start again at 1, and a
// request that an earlier host left in the file (round 5, say) is not
// answered.  At its first answer it takes the host named in ownerPid for the
// one it serves and follows that process (VekCtrlWatchTrackProcess): it ends
// when that host ends or when another host's attach takes the file, so a
// peer left behind by a killed host never answers the next one.  It ends at
// once when the record names another peer that runs beside a running host,
// and at "END" of its host when the round is the last one answered; an END
// that an earlier host left never ends it.  Any other write (vekctl set,
// another program, a stale request) is reported in one line and ignored: a
// new sequence number alone is no request.  The sequence number is counted
// by each process for itself, so a request may carry the very number that
// such a write stamped before it, and a watch waiting on that number would
// not wake for it: once another writer has been seen, the peer also reads
// the record every tenth of a second until the next request.  It prints each
// step before the write that follows it.
//
// --die-after N answers N requests and then ends without answering the next
// one (to show how the host copes with a peer that goes away).  The peer ends
// by itself when no new record arrives within the timeout.
//
// Exit status: 0 the host ended the exchange; 2 the file cannot be served;
// 4 an answer could not be written; 5 the timeout or a failed wait; 6 the
// host served is gone (it ended, or another host attached); 7 --die-after;
// 8 another peer serves the host.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "example_record.h"
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"

namespace {

using example::CopyText;
using example::Shown;
using example::Text;

// How often the record is read while another writer may hide a request.
constexpr int kRecheckMs = 100;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    example::SayAs("peer", format, args);
    va_end(args);
}

// The largest round whose square fits valueC.
constexpr std::int32_t kMaxRound = 46340;

// Answers requests until the end of the exchange; returns the exit status.
int Serve(const char* path, VekCtrlWatch* watch, int dieAfter, double timeout,
          std::chrono::steady_clock::time_point quietSince) {
    const std::uint32_t me = example::OwnId();
    Say("serving %s as pid %u", example::Printable(path).c_str(), me);

    bool seenAny = false;
    std::int32_t lastSeen = 0;  // the sequence of this peer's last Get or Set
    int answered = 0;           // requests answered
    std::int32_t lastRound = 0; // the round of the last answer; 0: none yet
    std::uint32_t host = 0;     // the host served: ownerPid at the first answer
    bool followed = false;      // the watch follows that host's process
    bool otherWriter = false;   // someone else wrote since the last request
    bool look = true;           // read the record now
    for (;;) {
        CtrlRecord record;
        // Judged by content on every read: a request may carry a sequence
        // number seen before when a third writer wrote in between.
        if (look && DllVekCtrlGet(path, &record) == 0) {
            const bool fresh = !seenAny || record.sequence != lastSeen;
            seenAny = true;
            lastSeen = record.sequence;
            if (fresh) quietSince = std::chrono::steady_clock::now();
            const std::string mark = Text(record.shortText, sizeof record.shortText);
            const std::int32_t round = record.valueA;
            if (lastRound > 0 && record.ownerPid != host) {
                if (followed) {
                    Say("host %u no longer owns the file (ownerPid %u): ending", host,
                        record.ownerPid);
                    return 6;
                }
                // A host this peer could not follow has gone: serve the new one.
                Say("host %u gave way to host %u: serving it from round 1", host, record.ownerPid);
                lastRound = 0;
            }
            const std::uint32_t other = example::PeerId(record);
            if (other != 0 && other != me && VekCtrlWatchProcessRuns(other) == 1 &&
                VekCtrlWatchProcessRuns(record.ownerPid) == 1) {
                Say("another peer (pid %u) already serves host %u", other, record.ownerPid);
                return 8;
            }
            if (mark == "END" && lastRound > 0 && round == lastRound) {
                Say("read the end of the exchange: sequence %d, keptValue %d; %d requests answered",
                    record.sequence, record.keptValue, answered);
                return 0;
            }
            const bool request = mark == "REQ" && record.valueB != round &&
                                 round == lastRound + 1 && round <= kMaxRound;
            if (!request) {
                if (fresh && lastRound == 0 && mark.empty()) {
                    Say("sequence %d holds no request yet, keptValue %d", record.sequence,
                        record.keptValue);
                } else if (fresh) {
                    otherWriter = true;
                    Say("sequence %d holds no request to answer (shortText \"%s\", round %d): "
                        "ignored",
                        record.sequence, Shown(record.shortText, sizeof record.shortText).c_str(),
                        round);
                }
            } else {
                otherWriter = false;
                Say("round %d: read request \"%s\": sequence %d, keptValue %d", round,
                    Shown(record.textA, sizeof record.textA).c_str(), record.sequence,
                    record.keptValue);
                if (answered == dieAfter) {
                    Say("ending without an answer (--die-after %d)", dieAfter);
                    return 7;
                }
                if (lastRound == 0) {
                    host = record.ownerPid;
                    followed = host != 0 && VekCtrlWatchTrackProcess(watch, host) == 0;
                    if (followed) {
                        Say("serving host %u", host);
                    } else {
                        Say("cannot follow host %u: it does not run as a process of this system",
                            host);
                    }
                }
                record.valueB = round;
                record.valueC = round * round;
                CopyText(record.textB, sizeof record.textB,
                         "round " + std::to_string(round) + " done");
                example::SetPeerId(record, me);
                // A Set stamps one above the sequence of this process's last Get.
                Say("round %d: writing the answer, result %d: sequence %d, keptValue %d", round,
                    record.valueC, record.sequence + 1, record.keptValue);
                if (DllVekCtrlSet(path, &record) != 0) {
                    Say("round %d: writing the answer failed: %s", round,
                        example::LastError().c_str());
                    return 4;
                }
                ++answered;
                lastRound = round;
                lastSeen = record.sequence;
            }
        } else if (look) {
            // Unreadable for now: pause before the next look.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        const double left =
            timeout -
            std::chrono::duration<double>(std::chrono::steady_clock::now() - quietSince).count();
        if (left < 0) {
            Say("no new record for %.1f s: ending", timeout);
            return 5;
        }
        if (!seenAny) continue; // no sequence to wait on yet: read again
        // At most a minute at a time, so that a very long timeout cannot
        // overflow the milliseconds.
        int waitMs = left > 60.0 ? 60000 : static_cast<int>(left * 1000) + 1;
        if (otherWriter && waitMs > kRecheckMs) waitMs = kRecheckMs;
        const int changed = VekCtrlWatchWaitOrEnd(watch, lastSeen, waitMs);
        if (changed < 0) {
            Say("cannot wait for the record: %s", example::LastError().c_str());
            return 5;
        }
        if (changed == VEK_CTRL_WATCH_ENDED) {
            Say("host %u ended without ending the exchange", host);
            return 6;
        }
        look = changed == 1 || otherWriter;
    }
}

// Waits until the file at `path` holds a whole record (the host may not have
// attached yet): true once it does, false after `timeout` seconds or a
// failed wait (said).
bool AwaitFile(const char* path, VekCtrlWatch* watch, double timeout) {
    // Sequence 0 is what a record of zeros holds; a host's attach stamps 1
    // on a new file, so the wait returns once the attach has written.
    int found = VekCtrlWatchWait(watch, 0, 0);
    if (found == 0) Say("waiting for the host's record in %s", example::Printable(path).c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (found == 0 && std::chrono::steady_clock::now() < deadline)
        found = VekCtrlWatchWait(watch, 0, 1000);
    if (found == 0)
        Say("no record in %s within %.1f s: ending", example::Printable(path).c_str(), timeout);
    if (found < 0)
        Say("cannot wait for %s: %s", example::Printable(path).c_str(),
            example::LastError().c_str());
    return found == 1;
}

} // namespace

const char kUsage[] = "usage: vek_peer CONTROL-FILE [--die-after N] [--timeout SECONDS]\n";

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::puts(
            "  --die-after N      answer N requests, then end without answering (exit 7)\n"
            "  --timeout SECONDS  end when no new record arrives for this long (default 30)\n"
            "Exit status: 0 the host ended the exchange, 2 the file cannot be served, 4 an\n"
            "answer could not be written, 5 the timeout or a failed wait, 6 the host served\n"
            "is gone, 7 --die-after, 8 another peer serves the host.");
        return 0;
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    const char* path = argv[1];
    int dieAfter = -1;
    double timeout = 30.0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--die-after") == 0) dieAfter = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--timeout") == 0) timeout = std::atof(argv[i + 1]);
    }

    const auto start = std::chrono::steady_clock::now();
    // The host may not have attached yet: the watch accepts a missing file
    // (its folder must exist) and wakes once the file holds a record.
    VekCtrlWatch* const watch = VekCtrlWatchOpenEx(path, VEK_CTRL_WATCH_MAY_BE_MISSING);
    if (watch == nullptr) {
        Say("cannot watch the control file %s: %s", example::Printable(path).c_str(),
            example::LastError().c_str());
        return 2;
    }
    int status = 5;
    if (AwaitFile(path, watch, timeout)) {
        if (DllVekCtrlInitServer(path) != 0) {
            Say("cannot open the control file %s for update", example::Printable(path).c_str());
            status = 2;
        } else {
            status = Serve(path, watch, dieAfter, timeout, start);
        }
    }
    VekCtrlWatchClose(watch);
    return status;
}
