// Pieces shared by the benchmark programs: where the files go, the hand-written
// system-call floor, and the SQLite store that stands in for "what a user would
// otherwise pick".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vek_ctrl.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vekbench {

// A directory the benchmarks write into, and the name it is reported under.
struct Place {
    std::string name; // "tmpfs" or "disk"
    std::string dir;  // a private directory made for this process
};

// tmpfs: $VEK_BENCH_TMPFS_DIR or /dev/shm.  disk: $VEK_BENCH_DISK_DIR or
// ./bench-files.  A private subdirectory is made in each (and removed by
// RemovePlaces); a warning goes to stderr when the tmpfs directory is not on
// tmpfs or the disk directory is.
std::vector<Place> MakePlaces();
void RemovePlaces(const std::vector<Place>& places);

// The main of a benchmark program: Google Benchmark's flags, `registerPlace`
// for each place, the run, and the places removed again.
int RunBenchmarks(int argc, char** argv, void (*registerPlace)(const Place&));

// A record with every byte set from a simple pattern (no field is special).
void FillRecord(CtrlRecord* record, unsigned seed);

// Writes `record` as the whole content of `path` (creating or truncating it).
// Aborts the program when that fails: nothing can be measured then.
void WriteFileRecord(const std::string& path, const CtrlRecord& record);

// --- The floor: the protocol's system calls by hand, nothing else ----------
// open(O_RDWR|O_CREAT|O_CLOEXEC), one F_OFD_SETLK attempt on bytes 0..1751,
// pread/pwrite at offset 0, unlock, close.  0 / -1.  The sequence and
// keptValue handling of a write is the same few stores the library makes.
int FloorGet(const char* path, CtrlRecord* record);
int FloorSet(const char* path, CtrlRecord* record);
int FloorPut(const char* path, CtrlRecord* record);
// The server check as bare system calls (open O_RDWR without O_CREAT, close)
// and as the stream open the library uses (fopen "r+", fclose).
int FloorCheckOpen(const char* path);
int FloorCheckStream(const char* path);

// --- SQLite: one table, one row, the record as a 1752-byte blob ------------
// journal_mode=WAL, synchronous=OFF.  Get is a SELECT of the row, Set a
// transaction that SELECTs the row (for keptValue) and UPDATEs it.
class SqliteStore {
public:
    // Creates the database with its row (call once per file).
    static void Create(const std::string& path, const CtrlRecord& record);

    // Opens a connection and prepares the statements; aborts on failure.
    explicit SqliteStore(const std::string& path);
    ~SqliteStore();
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    int Get(CtrlRecord* record);
    int Set(CtrlRecord* record);

    // The same operations on a connection opened and closed for the one call.
    static int GetOnce(const std::string& path, CtrlRecord* record);
    static int SetOnce(const std::string& path, CtrlRecord* record);

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
};

// Resident set size now and at its peak, in KiB (from /proc/self/status).
std::int64_t CurrentRssKiB();
std::int64_t PeakRssKiB();

} // namespace vekbench
