// One uncontended transfer, side by side: the library's calls, the same
// system calls written by hand (the floor), and SQLite with a kept-open
// connection and with a connection per operation; each on tmpfs and on disk.
// Every benchmark also reports the heap allocations it made per call.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "alloc_count.h"
#include "bench_common.h"
#include "channel/exchange.h"
#include "vek_ctrl.h"

namespace {

using vekbench::Place;

// Runs `call` once per iteration; a failing call ends the benchmark with an
// error.  Counts the heap allocations made inside the timed loop.
template <typename Call>
void RunTransfers(benchmark::State& state, Call&& call) {
    // The counters cover the whole process, so both snapshots sit right beside the loop and leave
    // out the file and connection setup done by the callers.
    const vekbench::HeapCounts before = vekbench::ReadHeapCounts();
    for (auto _ : state) {
        if (call() != 0) {
            state.SkipWithError("call failed");
            // SkipWithError only marks the run as failed; leaving the loop is up to this code.
            break;
        }
    }
    // Read before the results are stored, because inserting into the counters map allocates and
    // would itself be counted.
    const vekbench::HeapCounts after = vekbench::ReadHeapCounts();
    const double calls = static_cast<double>(state.iterations());
    // Guards the divisions below. As an example, 3000 allocations over 1000 calls are reported as
    // 3.
    if (calls > 0) {
        state.counters["allocs_per_call"] =
            static_cast<double>(after.allocations - before.allocations) / calls;
        state.counters["frees_per_call"] = static_cast<double>(after.frees - before.frees) / calls;
    }
}

// The body is captured by value because it runs long after this function has returned, and
// possibly several times while the library settles on an iteration count.
void Register(const std::string& name, std::function<void(benchmark::State&)> body) {
    benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
        body(state);
    })->Unit(benchmark::kMicrosecond);
}

void RegisterPlace(const Place& place) {
    // Copied into the lambdas below, which run after registration. The place's name is needed only
    // while the benchmark names are built, so a reference is enough for it.
    const std::string dir = place.dir;
    const std::string& at = place.name;

    // Each benchmark gets a file of its own holding one whole record.
    auto file = [dir](const std::string& name) {
        const std::string path = dir + "/" + name;
        CtrlRecord record;
        vekbench::FillRecord(&record, 7);
        // Truncates and rewrites the file, so a body that is run again starts from the same
        // content.
        vekbench::WriteFileRecord(path, record);
        return path;
    };
    auto database = [dir](const std::string& name) {
        const std::string path = dir + "/" + name + ".db";
        CtrlRecord record;
        vekbench::FillRecord(&record, 7);
        // Create deletes an earlier database of this name first, which lets the body be run
        // repeatedly.
        vekbench::SqliteStore::Create(path, record);
        return path;
    };

    Register("Get/library/" + at, [file](benchmark::State& state) {
        const std::string path = file("lib_get.tmp");
        // Left unfilled, since a get only writes into it.
        CtrlRecord record;
        RunTransfers(state, [&] { return DllVekCtrlGet(path.c_str(), &record); });
    });
    Register("Get/floor/" + at, [file](benchmark::State& state) {
        const std::string path = file("floor_get.tmp");
        CtrlRecord record;
        RunTransfers(state, [&] { return vekbench::FloorGet(path.c_str(), &record); });
    });
    Register("Get/sqlite_kept_open/" + at, [database](benchmark::State& state) {
        const std::string path = database("sql_kept_get");
        // Opened before the timed loop and closed after it, so opening and preparing are not part
        // of the measured time.
        vekbench::SqliteStore store(path);
        CtrlRecord record;
        RunTransfers(state, [&] { return store.Get(&record); });
    });
    Register("Get/sqlite_per_call/" + at, [database](benchmark::State& state) {
        const std::string path = database("sql_once_get");
        CtrlRecord record;
        // Here the connection's open, prepare and close fall inside the timed call, and their
        // allocations are counted with it.
        RunTransfers(state, [&] { return vekbench::SqliteStore::GetOnce(path, &record); });
    });

    Register("Set/library/" + at, [file](benchmark::State& state) {
        const std::string path = file("lib_set.tmp");
        CtrlRecord record;
        // Seed 3 differs from the 7 used for the prepared file, so the first write really changes
        // the content.
        vekbench::FillRecord(&record, 3);
        RunTransfers(state, [&] { return DllVekCtrlSet(path.c_str(), &record); });
    });
    Register("Set/floor/" + at, [file](benchmark::State& state) {
        const std::string path = file("floor_set.tmp");
        CtrlRecord record;
        vekbench::FillRecord(&record, 3);
        // The same record is reused, and every call stamps it with the next sequence number.
        RunTransfers(state, [&] { return vekbench::FloorSet(path.c_str(), &record); });
    });
    Register("Set/sqlite_kept_open/" + at, [database](benchmark::State& state) {
        const std::string path = database("sql_kept_set");
        vekbench::SqliteStore store(path);
        CtrlRecord record;
        vekbench::FillRecord(&record, 3);
        // Each iteration is a complete transaction: begin, select, update, commit.
        RunTransfers(state, [&] { return store.Set(&record); });
    });
    Register("Set/sqlite_per_call/" + at, [database](benchmark::State& state) {
        const std::string path = database("sql_once_set");
        CtrlRecord record;
        vekbench::FillRecord(&record, 3);
        RunTransfers(state, [&] { return vekbench::SqliteStore::SetOnce(path, &record); });
    });

    Register("Put/library/" + at, [file](benchmark::State& state) {
        const std::string path = file("lib_put.tmp");
        CtrlRecord record;
        vekbench::FillRecord(&record, 5);
        RunTransfers(state, [&] { return vek::PutCtrlRecord(path.c_str(), &record); });
    });
    // FloorPut leaves out the read that FloorSet makes, so the gap between the two floors is
    // roughly the cost of one pread.
    Register("Put/floor/" + at, [file](benchmark::State& state) {
        const std::string path = file("floor_put.tmp");
        CtrlRecord record;
        vekbench::FillRecord(&record, 5);
        RunTransfers(state, [&] { return vekbench::FloorPut(path.c_str(), &record); });
    });

    Register("InitServer/library/" + at, [file](benchmark::State& state) {
        const std::string path = file("lib_server.tmp");
        // Zero counts as success here as well, as RunTransfers expects; no record is passed.
        RunTransfers(state, [&] { return DllVekCtrlInitServer(path.c_str()); });
    });
    Register("InitServer/floor/" + at, [file](benchmark::State& state) {
        const std::string path = file("floor_server.tmp");
        RunTransfers(state, [&] { return vekbench::FloorCheckOpen(path.c_str()); });
    });
    // The same check through stdio; compared with the plain open and close above, it shows what
    // the stream adds in time and allocations.
    Register("InitServer/floor_stream/" + at, [file](benchmark::State& state) {
        const std::string path = file("floor_stream.tmp");
        RunTransfers(state, [&] { return vekbench::FloorCheckStream(path.c_str()); });
    });
}

} // namespace

// RegisterPlace runs once for tmpfs and once for disk, adding 13 benchmarks each time, 26 in all.
int main(int argc, char** argv) { return vekbench::RunBenchmarks(argc, argv, RegisterPlace); }
