// Example peer: the server side of the exchange that vek_host starts.  It is
// given the host's control-file path, checks it with DllVekCtrlInitServer,
// then sleeps in VekCtrlWatchWait until someone else writes the file, reads
// the record with DllVekCtrlGet and answers the host's requests with
// DllVekCtrlSet until the host writes the end of the exchange.
//
//   vek_peer CONTROL-FILE [--die-after N] [--timeout SECONDS]
//
// It speaks the one example protocol of every sample (docs/guide.md, "The
// example protocol"); each side writes only its own fields and leaves the
// rest as it read them:
//   host: shortText "REQ" or "END", valueA the round, textA the request
//   peer: valueB the round answered, valueC the result (round * round),
//         textB the answer ("round N done")
// A request is pending while valueB differs from valueA.  The peer answers
// one only when its round is 1 or one above the round it answered last: the
// host's attach clears the record, so a new host's rounds start again at 1,
// and a request that an earlier host left in the file (round 5, say) is not
// answered.  "END" ends the exchange when its round is the last one answered.
// Any other write (vekctl set, another program, a stale request) is reported
// in one line and ignored: a new sequence number alone is no request.  The
// sequence number is counted by each process for itself, so a request may
// carry the very number that such a write stamped before it, and a watch
// waiting on that number would not wake for it: once another writer has been
// seen, the peer also reads the record every tenth of a second until the
// next request.  It prints each step before the write that follows it.
//
// --die-after N answers N requests and then ends without answering the next
// one (to show how the host copes with a peer that goes away).  The peer ends
// by itself when no new record arrives within the timeout.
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
int Serve(const char* path, VekCtrlWatch* watch, int dieAfter, double timeout) {
    Say("serving %s", example::Printable(path).c_str());

    bool seenAny = false;
    std::int32_t lastSeen = 0;  // the sequence of this peer's last Get or Set
    int answered = 0;           // requests answered
    std::int32_t lastRound = 0; // the round of the last answer; 0: none yet
    bool otherWriter = false;   // someone else wrote since the last request
    auto quietSince = std::chrono::steady_clock::now();
    bool look = true; // read the record now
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
            if (mark == "END" && round == lastRound) {
                Say("read the end of the exchange: sequence %d, keptValue %d; %d requests answered",
                    record.sequence, record.keptValue, answered);
                return 0;
            }
            const bool request = mark == "REQ" && record.valueB != round &&
                                 (round == 1 || round == lastRound + 1) && round <= kMaxRound;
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
                record.valueB = round;
                record.valueC = round * round;
                CopyText(record.textB, sizeof record.textB,
                         "round " + std::to_string(round) + " done");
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
        const int changed = VekCtrlWatchWait(watch, lastSeen, waitMs);
        if (changed < 0) {
            Say("cannot wait for the record: %s", example::LastError().c_str());
            return 5;
        }
        look = changed == 1 || otherWriter;
    }
}

} // namespace

const char kUsage[] = "usage: vek_peer CONTROL-FILE [--die-after N] [--timeout SECONDS]\n";

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::puts(
            "  --die-after N      answer N requests, then end without answering (exit 7)\n"
            "  --timeout SECONDS  end when no new record arrives for this long (default 30)");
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

    if (DllVekCtrlInitServer(path) != 0) {
        Say("cannot open the control file %s for update", example::Printable(path).c_str());
        return 2;
    }
    VekCtrlWatch* const watch = VekCtrlWatchOpen(path);
    if (watch == nullptr) {
        Say("cannot watch the control file %s: %s", example::Printable(path).c_str(),
            example::LastError().c_str());
        return 2;
    }
    const int status = Serve(path, watch, dieAfter, timeout);
    VekCtrlWatchClose(watch);
    return status;
}
