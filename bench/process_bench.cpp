// Several processes on one control file.
//
//   PingPong/<poll>/<place>: a host and a peer taking turns.  The host writes
//     (Set) and polls with Get until it sees a sequence number other than the
//     one it stamped; the peer polls with Get until it sees a new number and
//     answers with a Set.  One round trip = one write on each side.
//   Scaling/<n>/<place>: n processes each doing Set, Get, Set, Get ... on one
//     file for a fixed time: transfers per second in total, the share of each
//     process, and the calls that gave up with code 7 (lock not obtained in
//     ten attempts).
//
// Under the protocol a lock attempt that finds the record locked is followed
// by a 1000 ms pause, so every collision costs the caller a second; the
// "waited" counters count the calls that took longer than half a second.
// Each run lasts $VEK_BENCH_SECONDS seconds (default 5).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "bench_process.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"

namespace {

using vekbench::Place;

constexpr int kMaxProcesses = 8;
constexpr double kWaitedSeconds = 0.5;
constexpr std::int32_t kPreparedSequence = 1000; // the number in a prepared file

struct Slot {
    std::atomic<std::uint64_t> transfers;  // successful calls before the deadline
    std::atomic<std::uint64_t> roundTrips; // ping-pong: completed turns (host side)
    std::atomic<std::uint64_t> waited;     // calls that took longer than kWaitedSeconds
    std::atomic<std::uint64_t> gaveUp;     // calls that failed with code 7
    std::atomic<std::uint64_t> otherFailures;
};

struct Shared {
    std::atomic<int> stop;
    Slot slots[kMaxProcesses];
};

double Now() { return static_cast<double>(vekbench::NowNs()) * 1e-9; }

double RunSeconds() {
    const char* value = std::getenv("VEK_BENCH_SECONDS");
    const double seconds = value != nullptr ? std::atof(value) : 0.0;
    return seconds > 0.0 ? seconds : 5.0;
}

// Calls `call` and books its outcome in `slot`.  Returns true on success.
template <typename Call>
bool Transfer(Slot& slot, Call&& call) {
    const double start = Now();
    const int result = call();
    if (Now() - start > kWaitedSeconds) slot.waited.fetch_add(1, std::memory_order_relaxed);
    if (result == 0) return true;
    if (vek::LastCtrlError() == vek::CTRL_ERR_LOCK) {
        slot.gaveUp.fetch_add(1, std::memory_order_relaxed);
    } else {
        slot.otherFailures.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

// Forks one child per body, lets them all start together, stops them after
// `seconds` and waits for them.  Returns the seconds that passed between the
// start and the stop signal.
template <typename Body>
double RunChildren(Shared* shared, int count, double seconds, Body&& body) {
    int gate[2];
    if (::pipe(gate) != 0) std::abort();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) < 0) {}
            body(i);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    const double start = Now();
    ::close(gate[1]); // every child's read returns: go
    const auto pause = std::chrono::duration<double>(seconds);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(pause.count());
    ts.tv_nsec = static_cast<long>((pause.count() - static_cast<double>(ts.tv_sec)) * 1e9);
    while (::nanosleep(&ts, &ts) != 0) {}
    shared->stop.store(1);
    const double elapsed = Now() - start;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return elapsed;
}

// Shared with the children forked later; the descriptor behind it is closed
// at once (the mapping stays), the children need only the mapping.
Shared* MapShared() {
    vekbench::Handle handle = 0;
    void* memory = vekbench::MapShared(sizeof(Shared), &handle);
    if (memory == nullptr) std::abort();
    vekbench::CloseEnd(handle);
    std::memset(memory, 0, sizeof(Shared));
    return static_cast<Shared*>(memory);
}

std::string PrepareFile(const Place& place, const std::string& name) {
    const std::string path = place.dir + "/" + name;
    CtrlRecord record;
    vekbench::FillRecord(&record, 11);
    record.sequence = kPreparedSequence;
    vekbench::WriteFileRecord(path, record);
    return path;
}

void SumSlots(const Shared* shared, int count, Slot& sum) {
    for (int i = 0; i < count; ++i) {
        const Slot& s = shared->slots[i];
        sum.transfers += s.transfers.load();
        sum.roundTrips += s.roundTrips.load();
        sum.waited += s.waited.load();
        sum.gaveUp += s.gaveUp.load();
        sum.otherFailures += s.otherFailures.load();
    }
}

void PingPong(benchmark::State& state, const Place& place, unsigned pollMicros) {
    const std::string path = PrepareFile(place, "pingpong.tmp");
    const double seconds = RunSeconds();
    Shared* shared = MapShared();
    double elapsed = 0.0;
    for (auto _ : state) {
        elapsed = RunChildren(shared, 2, seconds, [&](int index) {
            Slot& slot = shared->slots[index];
            const double deadline = Now() + seconds;
            CtrlRecord record;
            vekbench::FillRecord(&record, 20 + index);
            auto poll = [&](std::int32_t seen) {
                // Until the other side's number shows (or the run ends).
                while (shared->stop.load(std::memory_order_relaxed) == 0) {
                    if (Transfer(slot, [&] { return DllVekCtrlGet(path.c_str(), &record); })) {
                        if (Now() < deadline)
                            slot.transfers.fetch_add(1, std::memory_order_relaxed);
                        if (record.sequence != seen) return true;
                    }
                    if (pollMicros != 0) ::usleep(pollMicros);
                }
                return false;
            };
            auto write = [&] {
                const bool ok =
                    Transfer(slot, [&] { return DllVekCtrlSet(path.c_str(), &record); });
                if (ok && Now() < deadline) slot.transfers.fetch_add(1, std::memory_order_relaxed);
                return ok;
            };
            if (index == 0) {
                // The host takes the file's number over, then starts each turn.
                while (!Transfer(slot, [&] { return DllVekCtrlGet(path.c_str(), &record); }) &&
                       shared->stop.load(std::memory_order_relaxed) == 0) {}
                while (shared->stop.load(std::memory_order_relaxed) == 0) {
                    if (!write()) continue;
                    if (!poll(record.sequence)) break;
                    if (Now() < deadline) slot.roundTrips.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                // The peer answers every new number.
                std::int32_t seen = kPreparedSequence;
                while (poll(seen)) {
                    while (!write() && shared->stop.load(std::memory_order_relaxed) == 0) {}
                    seen = record.sequence;
                }
            }
        });
        state.SetIterationTime(elapsed);
    }
    Slot sum{};
    SumSlots(shared, 2, sum);
    state.counters["round_trips_per_s"] = static_cast<double>(sum.roundTrips.load()) / elapsed;
    state.counters["transfers_per_s"] = static_cast<double>(sum.transfers.load()) / elapsed;
    state.counters["waited_calls"] = static_cast<double>(sum.waited.load());
    state.counters["gave_up_code7"] = static_cast<double>(sum.gaveUp.load());
    state.counters["other_failures"] = static_cast<double>(sum.otherFailures.load());
    state.counters["seconds"] = elapsed;
    ::munmap(shared, sizeof(Shared));
}

void Scaling(benchmark::State& state, const Place& place, int processes) {
    const std::string path = PrepareFile(place, "scaling.tmp");
    const double seconds = RunSeconds();
    Shared* shared = MapShared();
    double elapsed = 0.0;
    for (auto _ : state) {
        elapsed = RunChildren(shared, processes, seconds, [&](int index) {
            Slot& slot = shared->slots[index];
            const double deadline = Now() + seconds;
            CtrlRecord record;
            vekbench::FillRecord(&record, 40 + index);
            for (unsigned n = 0; shared->stop.load(std::memory_order_relaxed) == 0; ++n) {
                const bool ok = Transfer(slot, [&] {
                    return (n % 2 == 0) ? DllVekCtrlSet(path.c_str(), &record)
                                        : DllVekCtrlGet(path.c_str(), &record);
                });
                if (ok && Now() < deadline) slot.transfers.fetch_add(1, std::memory_order_relaxed);
            }
        });
        state.SetIterationTime(elapsed);
    }
    Slot sum{};
    SumSlots(shared, processes, sum);
    const double total = static_cast<double>(sum.transfers.load());
    double minShare = 1.0;
    double maxShare = 0.0;
    for (int i = 0; i < processes; ++i) {
        const double share =
            total > 0 ? static_cast<double>(shared->slots[i].transfers.load()) / total : 0.0;
        state.counters["share_" + std::to_string(i)] = share;
        if (share < minShare) minShare = share;
        if (share > maxShare) maxShare = share;
    }
    state.counters["transfers_per_s"] = total / elapsed;
    state.counters["share_min"] = minShare;
    state.counters["share_max"] = maxShare;
    state.counters["waited_calls"] = static_cast<double>(sum.waited.load());
    state.counters["gave_up_code7"] = static_cast<double>(sum.gaveUp.load());
    state.counters["other_failures"] = static_cast<double>(sum.otherFailures.load());
    state.counters["seconds"] = elapsed;
    ::munmap(shared, sizeof(Shared));
}

void RegisterPlace(const Place& place) {
    for (unsigned poll : {0u, 1000u}) {
        const std::string name =
            "PingPong/" + std::string(poll == 0 ? "busy_poll" : "poll_1ms") + "/" + place.name;
        benchmark::RegisterBenchmark(
            name.c_str(), [place, poll](benchmark::State& state) { PingPong(state, place, poll); })
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    for (int processes : {1, 2, 4, 8}) {
        const std::string name = "Scaling/" + std::to_string(processes) + "/" + place.name;
        benchmark::RegisterBenchmark(
            name.c_str(),
            [place, processes](benchmark::State& state) { Scaling(state, place, processes); })
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
}

} // namespace

int main(int argc, char** argv) { return vekbench::RunBenchmarks(argc, argv, RegisterPlace); }
