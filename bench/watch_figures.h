// The figures of the watch benchmark (bench/watch_bench.cpp): its ways, what
// each side counts, and the figures and comparisons derived from the counts,
// each declared once in a table that gives its JSON key and its description
// (bench/watch_report.py labels its rows with them).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace watchbench {

using Json = nlohmann::ordered_json;

enum Way : int { kNone, kWatch, kPoll1ms, kBusyPoll, kPipe, kTransfers, kPipeTransfers, kQuit };
constexpr int kFirstWay = kWatch;
constexpr int kLastWay = kPipeTransfers;

struct WayInfo {
    const char* key;
    const char* what;
};
extern const WayInfo kWays[kQuit + 1];

// What each side counts during a run; the figures of a way are the sums over
// both sides and all its runs.
enum Counter : int {
    kRounds,    // round trips completed in time (side 0 counts them)
    kCalls,     // Gets and Sets
    kWaited,    // ... that took 0.5 s or longer
    kRefused,   // lock attempts refused (each costs the protocol's 1000 ms pause)
    kFailures,  // calls that failed
    kWaits,     // VekCtrlWatchWait calls
    kTimeouts,  // ... that ran out of time while the exchange went on
    kLooks,     // looks at the file inside those waits
    kCpuNs,     // CPU time
    kVoluntary, // context switches, voluntary (getrusage; Linux only)
    kInvoluntary,
    kCounters
};
struct CounterInfo {
    const char* key;
    const char* what;
};
extern const CounterInfo kCounterInfo[kCounters];

// The sums of one way over all its runs, both sides.
struct Figures {
    double seconds = 0;
    std::int64_t count[kCounters] = {};
    bool switchesKnown = true;
    std::vector<double> latencyUs;
    std::vector<double> roundUs;            // the time of every round trip
    std::vector<double> repetitionRates;    // round trips per second of each run
    std::vector<double> repetitionMedianUs; // the median round trip of each run

    // Adds one run: its length, both sides' counters (a context-switch count
    // of -1: not known), its wake-up latencies and its round trips.
    void Add(double runSeconds, const std::int64_t (&runCount)[kCounters],
             const std::vector<double>& runLatencyUs, const std::vector<double>& runRoundUs);
    double Rounds() const { return static_cast<double>(count[kRounds]); }
};

// The way's counters, figures, round-trip rates per repetition and wake-up
// latencies in log-spaced bins, as JSON.
Json WayJson(const Figures& figures);

// Every comparison of the ways run side by side (byWay[kFirstWay..kLastWay],
// `repetitions` runs each): each repetition's value and their median.
Json ComparisonsJson(const Figures* byWay, int repetitions);

// What the ways, counters, figures and comparisons are, by JSON key.
Json Descriptions();

} // namespace watchbench
