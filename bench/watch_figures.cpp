/*
 * Pools the results of benchmark runs, way by way, and turns them into JSON. Figures::Add folds a
 * run into its way's totals and sample lists, and also keeps that run's own median and rate.
 * WayJson derives metrics and a latency histogram from the pooled data, while ComparisonsJson sets
 * the ways against each other, repetition by repetition, from the values kept per run. Runs must
 * therefore be added in the same order for each way before the JSON is built. Tables pairing a key
 * with a description and a function supply both the numbers and the texts from Descriptions.
 */
#include "watch_figures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace watchbench {

// Looked up by way number, so the order of the rows must follow the way constants; a row out of
// place would put one way's results under another's key.
const WayInfo kWays[kQuit + 1] = {
    {"", ""},
    {"watch", "woken by the watch (Set; Wait, Get)"},
    {"poll_1ms", "polling with Get every 1 ms"},
    {"busy_poll", "polling with Get back to back"},
    {"pipe", "pipe ping-pong, a byte each way"},
    {"transfers", "Get, Set, Get, Set back to back in one process"},
    {"pipe_transfers", "woken by a pipe byte (Set, write; read, Get)"},
    {"", ""},
};
static_assert(sizeof kWays / sizeof kWays[0] == kQuit + 1);

// Row c names count[c], so the rows must stay in the order of the counter constants.
const CounterInfo kCounterInfo[kCounters] = {
    {"round_trips", "round trips completed within the run's time"},
    {"calls", "Gets and Sets"},
    {"waited_calls", "Gets and Sets that took 0.5 s or longer"},
    {"refused_lock_attempts", "lock attempts refused (each followed by a 1000 ms pause)"},
    {"failures", "calls that failed"},
    {"waits", "VekCtrlWatchWait calls"},
    {"wait_timeouts", "waits that ran out of time (250 ms slices) while the exchange went on"},
    {"looks", "looks at the file inside those waits"},
    {"cpu_ns", "CPU time of both workers, ns"},
    {"voluntary_switches", "voluntary context switches of both workers (getrusage)"},
    {"involuntary_switches", "involuntary context switches of both workers (getrusage)"},
};
static_assert(sizeof kCounterInfo / sizeof kCounterInfo[0] == kCounters);

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wake-up latencies in log-spaced bins: kBinsPerDecade per decade from
// kFirstEdgeUs on, the last bin open-ended.  A wake-up before the writer's
// call returned (the reader ran first, on the writer's CPU or beside it) has
// no latency to speak of: those are counted apart, not binned.
constexpr double kFirstEdgeUs = 0.1;
constexpr int kBinsPerDecade = 10;
// Eight decades up from 0.1 µs end at 10,000,000 µs, which gives 80 bins.
constexpr int kBins = 8 * kBinsPerDecade; // up to 10 s

// Takes its own copy because it sorts. It picks an existing sample and does not interpolate: with
// 10 values, 0.5 gives index 5, the sixth smallest, and 1.0 gives index 10, which is cut to 9, the
// largest.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return kNan;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(
        values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

// Averages the two middle values of an even count, unlike Percentile at 0.5: for 1, 2, 3, 10 this
// gives 2.5, while Percentile gives 3.
double Median(std::vector<double> values) {
    if (values.empty()) return kNan;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double PerRound(const Figures& f, double amount) {
    return f.count[kRounds] > 0 ? amount / f.Rounds() : kNan;
}

// The figures derived from a way's counters: each declared here once, with
// the key it has in the JSON and what it means (the report labels its rows
// with these descriptions).  NaN: does not apply or not known (JSON null).
struct Metric {
    const char* key;
    const char* unit;
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever a
    // metric needs must come from Figures.
    double (*value)(const Figures&);
};
const Metric kMetrics[] = {
    {"round_trips_per_s", "/s", "round trips per second",
     [](const Figures& f) { return f.seconds > 0 ? f.Rounds() / f.seconds : kNan; }},
    {"round_trip_us", "µs", "time per round trip, on average",
     [](const Figures& f) { return PerRound(f, f.seconds * 1e6); }},
    {"round_trip_us_median", "µs", "time per round trip, median",
     [](const Figures& f) { return Median(f.roundUs); }},
    {"cpu_us_per_round_trip", "µs", "CPU time per round trip, both processes",
     [](const Figures& f) { return PerRound(f, static_cast<double>(f.count[kCpuNs]) * 1e-3); }},
    {"context_switches_per_round_trip", "", "context switches per round trip, both processes",
     [](const Figures& f) {
         // Once a run has reported a negative switch count, the sums include that marker and mean
         // nothing, so no ratio is formed from them.
         if (!f.switchesKnown) return kNan;
         return PerRound(f, static_cast<double>(f.count[kVoluntary] + f.count[kInvoluntary]));
     }},
    {"voluntary_switches_per_round_trip", "", "of which voluntary (the process slept)",
     [](const Figures& f) {
         return f.switchesKnown ? PerRound(f, static_cast<double>(f.count[kVoluntary])) : kNan;
     }},
    {"looks_per_wait", "", "looks at the file per Wait",
     [](const Figures& f) {
         return f.count[kWaits] > 0
                    ? static_cast<double>(f.count[kLooks]) / static_cast<double>(f.count[kWaits])
                    : kNan;
     }},
    {"woke_before_return", "", "share of wake-ups that came before the writer's call returned",
     [](const Figures& f) {
         if (f.latencyUs.empty()) return kNan;
         // Uses the same test as Histogram, so this share equals before_return divided by
         // latency_samples. The percentiles below still include these early samples and can
         // therefore be zero or negative.
         const auto early = std::count_if(f.latencyUs.begin(), f.latencyUs.end(),
                                          [](double us) { return us <= 0; });
         return static_cast<double>(early) / static_cast<double>(f.latencyUs.size());
     }},
    {"latency_us_p50", "µs", "wake-up latency, median",
     [](const Figures& f) { return Percentile(f.latencyUs, 0.5); }},
    {"latency_us_p99", "µs", "wake-up latency, 99th percentile",
     [](const Figures& f) { return Percentile(f.latencyUs, 0.99); }},
    {"latency_us_max", "µs", "wake-up latency, largest",
     [](const Figures& f) { return Percentile(f.latencyUs, 1.0); }},
};

// The comparisons of one repetition's side-by-side runs (above 1: the watch
// is faster).  Most compare median round trips, which a loaded machine moves
// least (a process that loses its CPU for a while makes a few slow rounds,
// not a slow median); "by rate" ones compare round trips per second.  The
// JSON gives each repetition's value and their median.
struct Repetition {
    // Indexed directly by way number, hence the size of kLastWay + 1.
    double rate[kLastWay + 1];     // round trips per second
    double medianUs[kLastWay + 1]; // median round trip
};
struct Comparison {
    const char* key;
    const char* what;
    double (*value)(const Repetition&);
};
// Turns a rate into the mean time of one round trip: 50,000 per second gives 20 µs. A zero rate
// has no such time and gives NaN.
double RateUs(double rate) { return rate > 0 ? 1e6 / rate : kNan; }
// Something against nothing gives infinity, nothing against nothing NaN. ComparisonsJson treats
// the two differently: infinity counts towards the median, NaN does not.
double Ratio(double a, double b) { return b > 0 ? a / b : (a > 0 ? kInf : kNan); }
// The ratios divide this time by a way's own time, so that higher means faster: with pipe at 10
// µs, transfers at 4 and watch at 20, the limit is 14 and the watch reaches 0.7 of it. A NaN
// median makes the sum NaN too.
double LimitUs(const Repetition& r) { return r.medianUs[kPipe] + r.medianUs[kTransfers]; }
// Times can be added but rates cannot, so each rate is converted first: 100,000 and 250,000 per
// second give 10 + 4 = 14 µs.
double LimitByRateUs(const Repetition& r) {
    return RateUs(r.rate[kPipe]) + RateUs(r.rate[kTransfers]);
}
const Comparison kComparisons[] = {
    {"limit_us",
     "the limit of a round trip: a pipe round trip plus two Gets and two Sets back to back "
     "(medians), µs",
     [](const Repetition& r) { return LimitUs(r); }},
    {"watch_per_limit", "the watch's round trip as a fraction of the limit (medians)",
     [](const Repetition& r) { return LimitUs(r) / r.medianUs[kWatch]; }},
    {"pipe_transfers_per_limit", "the pipe-woken exchange as a fraction of the limit (medians)",
     [](const Repetition& r) { return LimitUs(r) / r.medianUs[kPipeTransfers]; }},
    {"watch_per_pipe", "the watch's round trip as a fraction of a pipe's (medians)",
     [](const Repetition& r) { return r.medianUs[kPipe] / r.medianUs[kWatch]; }},
    {"limit_by_rate_us", "the limit from round trips per second, µs",
     [](const Repetition& r) { return LimitByRateUs(r); }},
    {"watch_per_limit_by_rate", "the watch as a fraction of the limit, by rate",
     [](const Repetition& r) { return LimitByRateUs(r) / RateUs(r.rate[kWatch]); }},
    {"watch_per_pipe_by_rate", "watch round trips per pipe round trip, by rate",
     [](const Repetition& r) { return Ratio(r.rate[kWatch], r.rate[kPipe]); }},
    {"watch_per_poll_1ms", "watch round trips per round trip polling every 1 ms, by rate",
     [](const Repetition& r) { return Ratio(r.rate[kWatch], r.rate[kPoll1ms]); }},
    {"watch_per_busy_poll", "watch round trips per round trip polling back to back, by rate",
     [](const Repetition& r) { return Ratio(r.rate[kWatch], r.rate[kBusyPoll]); }},
};

// A number, or null for NaN and infinity (which JSON cannot hold).
Json Number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json Histogram(const std::vector<double>& latencyUs) {
    std::vector<std::uint64_t> counts(kBins, 0);
    std::uint64_t early = 0;
    for (double us : latencyUs) {
        if (us <= 0) {
            ++early;
            continue;
        }
        // Anything below the first edge is raised to it and lands in bin 0. For 20 µs, log10(200)
        // is about 2.301, times 10 is 23.01, so bin 23.
        const double at =
            std::floor(std::log10(std::max(us, kFirstEdgeUs) / kFirstEdgeUs) * kBinsPerDecade);
        // Clamped while still a double, because converting an out-of-range double to an integer is
        // undefined. Latencies past the last edge go into bin 79.
        ++counts[static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(kBins - 1)))];
    }
    return {{"first_edge_us", kFirstEdgeUs},
            {"bins_per_decade", kBinsPerDecade},
            {"before_return", early},
            {"counts", counts}};
}

} // namespace

// Call once per repetition: each call appends one entry to both per-repetition lists, and
// ComparisonsJson matches the ways by position in them.
void Figures::Add(double runSeconds, const std::int64_t (&runCount)[kCounters],
                  const std::vector<double>& runLatencyUs, const std::vector<double>& runRoundUs) {
    seconds += runSeconds;
    for (int c = 0; c < kCounters; ++c) {
        // A negative switch count means not known. The flag is not set back here, so one such run
        // makes the way's switch totals unknown for good.
        if ((c == kVoluntary || c == kInvoluntary) && runCount[c] < 0) switchesKnown = false;
        count[c] += runCount[c];
    }
    latencyUs.insert(latencyUs.end(), runLatencyUs.begin(), runLatencyUs.end());
    roundUs.insert(roundUs.end(), runRoundUs.begin(), runRoundUs.end());
    // A run without samples appends NaN instead of being skipped, which keeps later repetitions at
    // their right positions.
    repetitionMedianUs.push_back(Median(runRoundUs));
    repetitionRates.push_back(runSeconds > 0 ? static_cast<double>(runCount[kRounds]) / runSeconds
                                             : 0.0);
}

Json WayJson(const Figures& f) {
    Json way = {{"seconds", f.seconds}};
    Json counters = Json::object();
    for (int c = 0; c < kCounters; ++c) {
        // The stored sum may contain negative markers, so null is written in its place.
        const bool unknown = (c == kVoluntary || c == kInvoluntary) && !f.switchesKnown;
        counters[kCounterInfo[c].key] = unknown ? Json(nullptr) : Json(f.count[c]);
    }
    way["counters"] = counters;
    Json metrics = Json::object();
    for (const Metric& m : kMetrics) metrics[m.key] = Number(m.value(f));
    way["metrics"] = metrics;
    way["round_trips_per_s_by_repetition"] = f.repetitionRates;
    // Counts early wake-ups too, so it equals before_return plus the sum of the histogram's
    // counts.
    way["latency_samples"] = f.latencyUs.size();
    way["latency_histogram"] = Histogram(f.latencyUs);
    return way;
}

// byWay must be indexable by each way from kFirstWay to kLastWay.
Json ComparisonsJson(const Figures* byWay, int repetitions) {
    Json comparisons = Json::object();
    for (const Comparison& c : kComparisons) {
        std::vector<double> values;
        Json each = Json::array();
        for (int rep = 0; rep < repetitions; ++rep) {
            Repetition r{};
            for (int way = kFirstWay; way <= kLastWay; ++way) {
                const std::size_t at = static_cast<std::size_t>(rep);
                // at() throws std::out_of_range if a way has fewer runs than the repetitions asked
                // for, so a partly filled way does not go unnoticed.
                r.rate[way] = byWay[way].repetitionRates.at(at);
                r.medianUs[way] = byWay[way].repetitionMedianUs.at(at);
            }
            const double value = c.value(r);
            // Infinity is written as the string "inf" to keep it apart from null, which stands for
            // a value that is not known. The entry is added either way, so position in the list
            // remains the repetition number.
            each.push_back(std::isinf(value) ? Json("inf") : Number(value));
            // NaN must stay out, since it compares false with everything and would break the sort
            // in Median.
            if (!std::isnan(value)) values.push_back(value);
        }
        const double median = Median(values);
        // Can itself be infinite: 3 and infinity average to infinity, whereas 2, 3 and infinity
        // give 3. With no usable values it is NaN and becomes null.
        comparisons[c.key] = {{"median", std::isinf(median) ? Json("inf") : Number(median)},
                              {"by_repetition", each}};
    }
    return comparisons;
}

// Reads the same tables as WayJson and ComparisonsJson, so each key written there for a counter,
// metric or comparison has its description here.
Json Descriptions() {
    Json ways = Json::object();
    for (int w = kFirstWay; w <= kLastWay; ++w) ways[kWays[w].key] = kWays[w].what;
    Json counters = Json::object();
    for (const CounterInfo& c : kCounterInfo) counters[c.key] = c.what;
    Json metrics = Json::object();
    for (const Metric& m : kMetrics) metrics[m.key] = {{"unit", m.unit}, {"what", m.what}};
    Json comparisons = Json::object();
    for (const Comparison& c : kComparisons) comparisons[c.key] = c.what;
    return {
        {"ways", ways}, {"counters", counters}, {"metrics", metrics}, {"comparisons", comparisons}};
}

} // namespace watchbench
