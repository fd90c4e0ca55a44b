// Memory of a host over a long run: attaches as the client, then makes
// 100,000 transfers (Set and Get in turn) on its control file, noting the
// resident set (now and at its peak) after the first 1,000 and after all of
// them, and the heap allocations made by the transfers in between.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "alloc_count.h"
#include "bench_common.h"
#include "platform/platform.h"
#include "vek_ctrl.h"

namespace {

constexpr int kEarly = 1000;
constexpr int kTotal = 100000;

void HostMemory(benchmark::State& state) {
    // A control file left by an earlier run names a process that has ended;
    // removing it keeps this run from depending on whether that id is reused.
    char exe[1024];
    if (vek::platform::ExecutablePath(exe, sizeof exe)) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(exe).parent_path() / "vek_ctrl.tmp", ec);
    }
    const vekbench::HeapCounts beforeAttach = vekbench::ReadHeapCounts();
    const char* handle = DllVekCtrlInitClient();
    const vekbench::HeapCounts afterAttach = vekbench::ReadHeapCounts();
    if (handle == nullptr) {
        state.SkipWithError("DllVekCtrlInitClient failed");
        return;
    }
    CtrlRecord record;
    vekbench::FillRecord(&record, 9);
    auto transfers = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const int result =
                (i % 2 == 0) ? DllVekCtrlSet(handle, &record) : DllVekCtrlGet(handle, &record);
            if (result != 0) return false;
        }
        return true;
    };
    for (auto _ : state) {
        if (!transfers(0, kEarly)) {
            state.SkipWithError("transfer failed");
            return;
        }
        const std::int64_t rssEarly = vekbench::CurrentRssKiB();
        const std::int64_t peakEarly = vekbench::PeakRssKiB();
        const vekbench::HeapCounts before = vekbench::ReadHeapCounts();
        if (!transfers(kEarly, kTotal)) {
            state.SkipWithError("transfer failed");
            return;
        }
        const vekbench::HeapCounts after = vekbench::ReadHeapCounts();
        state.counters["rss_kib_after_1k"] = static_cast<double>(rssEarly);
        state.counters["rss_kib_after_100k"] = static_cast<double>(vekbench::CurrentRssKiB());
        state.counters["peak_kib_after_1k"] = static_cast<double>(peakEarly);
        state.counters["peak_kib_after_100k"] = static_cast<double>(vekbench::PeakRssKiB());
        state.counters["allocs_in_99k_transfers"] =
            static_cast<double>(after.allocations - before.allocations);
        state.counters["attach_allocs"] =
            static_cast<double>(afterAttach.allocations - beforeAttach.allocations);
    }
}

} // namespace

BENCHMARK(HostMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
