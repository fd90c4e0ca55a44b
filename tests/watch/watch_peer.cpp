// The other process of the watch tests, written against the public API only
// (plus the record library's lock-retry hook, to count refused lock attempts).
//
//   vek_watch_peer ping PATH ROUNDS SEED
//   vek_watch_peer pong PATH ROUNDS SEED [READY_FILE]
//       two sides of a ping-pong: `ping` writes PING n and waits for PONG n,
//       `pong` waits for PING n and answers; `pong` creates READY_FILE once its
//       first read is done, so that `ping`, started after it, meets no lock.
//       Each side pauses a random 0-2 ms (from SEED) before its writes and
//       waits, so that writes land in every gap between a look and a sleep.
//       The once-a-second look is switched off, so a lost wake-up shows as a
//       wait that times out.  Exit 0 when every round is done.
//   vek_watch_peer hold-write PATH READY_FILE MILLISECONDS SEQUENCE
//       takes the record lock, writes a record stamped SEQUENCE, creates
//       READY_FILE, holds the lock MILLISECONDS more, then unlocks and closes:
//       a writer caught between its write and its unlock.
//   vek_watch_peer writer PATH COUNT [DELAY_MS]
//       COUNT Sets back to back, after DELAY_MS milliseconds (0), numbered on
//       from the file's sequence.
//   vek_watch_peer sleep MILLISECONDS
//       ends after MILLISECONDS, having touched nothing: a process to follow.
//   vek_watch_peer wait PATH SEEN TIMEOUT_MS
//       one VekCtrlWatchWait; prints "result R error E" (E is errno, or
//       GetLastError() on Windows).
//
// Exit status: 0 done, 2 usage, 3 a wait that did not end as it should, 4 a
// lock attempt was refused (someone made a transfer wait), 5 a call failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"
#include "vek_ctrl_watch.h"
#include "common/fault_plan.h"
#include "watch_support.h"

namespace {

constexpr int kRoundTimeoutMs = 20000;
int g_refused = 0;

bool CountRefusal(int) {
    ++g_refused;
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vek_watch_peer ping PATH ROUNDS SEED | pong PATH ROUNDS SEED [READY]"
                 " | hold-write PATH READY MS SEQ"
                 " | writer PATH COUNT [DELAY_MS] | sleep MS | wait PATH SEEN TIMEOUT_MS\n");
    return 2;
}

bool Is(const CtrlRecord& record, const char* tag, int round) {
    return std::memcmp(record.shortText, tag, 4) == 0 && record.valueB == round;
}

class Side {
public:
    Side(const char* path, unsigned seed) : path_(path), random_(seed) {}

    bool Start() {
        watch_ = VekCtrlWatchOpen(path_);
        if (watch_ == nullptr) {
            std::fprintf(stderr, "VekCtrlWatchOpen failed: %d\n", vektest::LastSystemError());
            return false;
        }
        return Get();
    }
    ~Side() { VekCtrlWatchClose(watch_); }

    bool Get() {
        if (DllVekCtrlGet(path_, &record_) != 0) {
            std::fprintf(stderr, "DllVekCtrlGet failed\n");
            return false;
        }
        seen_ = record_.sequence;
        return true;
    }
    bool Send(const char* tag, int round) {
        Pause();
        std::memcpy(record_.shortText, tag, 4);
        record_.valueB = round;
        if (DllVekCtrlSet(path_, &record_) != 0) {
            std::fprintf(stderr, "DllVekCtrlSet failed\n");
            return false;
        }
        seen_ = record_.sequence;
        return true;
    }
    // Waits for the next write of the other side and reads it.
    int Next() {
        Pause();
        const int result = VekCtrlWatchWait(watch_, seen_, kRoundTimeoutMs);
        if (result != 1) {
            std::fprintf(stderr, "VekCtrlWatchWait gave %d (error %d) after sequence %d\n", result,
                         vektest::LastSystemError(), seen_);
            return 3;
        }
        return Get() ? 0 : 5;
    }
    const CtrlRecord& record() const { return record_; }

private:
    void Pause() {
        const int microseconds = std::uniform_int_distribution<int>(0, 2000)(random_);
        if (microseconds > 1000)
            std::this_thread::sleep_for(std::chrono::microseconds(microseconds - 1000));
    }

    const char* path_;
    std::minstd_rand random_;
    VekCtrlWatch* watch_ = nullptr;
    CtrlRecord record_{};
    std::int32_t seen_ = 0;
};

int Ping(const char* path, int rounds, unsigned seed) {
    vek::fault::LookEvery(10 * kRoundTimeoutMs);
    Side side(path, seed);
    if (!side.Start()) return 5;
    for (int round = 1; round <= rounds; ++round) {
        if (!side.Send("PING", round)) return 5;
        do {
            if (const int status = side.Next()) return status;
        } while (!Is(side.record(), "PONG", round));
    }
    return 0;
}

int Pong(const char* path, int rounds, unsigned seed, const char* ready) {
    vek::fault::LookEvery(10 * kRoundTimeoutMs);
    Side side(path, seed);
    if (!side.Start()) return 5;
    if (ready != nullptr) std::ofstream(ready) << "ready\n";
    int answered = 0;
    while (answered < rounds) {
        if (Is(side.record(), "PING", answered + 1)) {
            if (!side.Send("PONG", ++answered)) return 5;
            continue;
        }
        if (const int status = side.Next()) return status;
    }
    return 0;
}

int HoldWrite(const char* path, const char* ready, unsigned ms, std::int32_t sequence) {
    namespace platform = vek::platform;
    const int fd = platform::OpenFile(path);
    if (fd < 0) return 5;
    while (!platform::TryLockRange(fd, 0, CTRL_RECORD_SIZE, platform::LockKind::Exclusive)) {
        platform::SleepMilliseconds(10);
    }
    CtrlRecord record{};
    record.sequence = sequence;
    const bool written =
        platform::WriteAt(fd, &record, sizeof record, 0) == static_cast<int>(sizeof record);
    { std::ofstream(ready) << "ready\n"; }
    platform::SleepMilliseconds(ms);
    platform::UnlockRange(fd, 0, CTRL_RECORD_SIZE);
    platform::CloseFile(fd);
    return written ? 0 : 5;
}

int Writer(const char* path, int count, unsigned delayMs) {
    vek::platform::SleepMilliseconds(delayMs);
    // Numbering goes on from the file's: a process's first Set would stamp
    // 1 again, the number a waiter may hold.
    CtrlRecord record{};
    (void)DllVekCtrlGet(path, &record);
    for (int i = 0; i < count; ++i) {
        record.valueA = i;
        if (DllVekCtrlSet(path, &record) != 0) return 5;
    }
    return 0;
}

int WaitOnce(const char* path, std::int32_t seen, int timeoutMs) {
    VekCtrlWatch* watch = VekCtrlWatchOpen(path);
    if (watch == nullptr) {
        std::printf("open failed error %d\n", vektest::LastSystemError());
        return 5;
    }
    const int result = VekCtrlWatchWait(watch, seen, timeoutMs);
    const int error = vektest::LastSystemError();
    VekCtrlWatchClose(watch);
    std::printf("result %d error %d\n", result, result < 0 ? error : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "sleep") {
        vek::platform::SleepMilliseconds(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc < 3) return Usage();
    vek::SetLockRetryHook(CountRefusal);
    const std::string mode = argv[1];
    const char* path = argv[2];
    int status;
    if ((mode == "ping" && argc == 5) || (mode == "pong" && (argc == 5 || argc == 6))) {
        const int rounds = std::atoi(argv[3]);
        const auto seed = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
        status = mode == "ping" ? Ping(path, rounds, seed)
                                : Pong(path, rounds, seed, argc == 6 ? argv[5] : nullptr);
    } else if (mode == "hold-write" && argc == 6) {
        status = HoldWrite(path, argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                           static_cast<std::int32_t>(std::strtol(argv[5], nullptr, 10)));
    } else if (mode == "writer" && (argc == 4 || argc == 5)) {
        const unsigned delayMs =
            argc == 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 0;
        status = Writer(path, std::atoi(argv[3]), delayMs);
    } else if (mode == "wait" && argc == 5) {
        status = WaitOnce(path, static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10)),
                          std::atoi(argv[4]));
    } else {
        return Usage();
    }
    if (status == 0 && g_refused > 0) {
        std::fprintf(stderr, "%d lock attempts were refused\n", g_refused);
        return 4;
    }
    return status;
}
