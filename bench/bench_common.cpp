/*
 * Gives the benchmark programs their directories, prepared records, two baseline ways of moving a
 * record and a reading of resident memory. RunBenchmarks makes the directories, passes each to the
 * caller's registration function, runs everything and then deletes them. The system-call baseline
 * opens, locks, transfers, unlocks and closes within one call, while the SQLite baseline sends its
 * reads through ReadRow and its writes through SetWith. Both share one plain sequence counter,
 * which a successful get overwrites and a write advances, so their numbers depend on the order of
 * calls in the process.
 */
#include "bench_common.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>

namespace vekbench {

namespace {

// Exits with status 2, distinct from the 1 that RunBenchmarks returns for bad flags. It never
// returns, so callers need no error path after it.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "vek bench: %s\n", what.c_str());
    std::exit(2);
}

// A failed statfs gives false, so a directory that cannot be examined counts as not being on
// tmpfs.
bool IsTmpfs(const std::string& dir) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset; otherwise MakePlace would build its path directly under
    // the root directory.
    return (value != nullptr && *value != '\0') ? value : fallback;
}

Place MakePlace(const std::string& name, const std::string& parent, bool wantTmpfs) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // The process id keeps concurrent runs apart: process 4321 under /dev/shm gets
    // /dev/shm/vek-bench-4321.
    const std::string dir = parent + "/vek-bench-" + std::to_string(::getpid());
    // This call overwrites ec, so the check below judges only whether the final directory exists,
    // not how creating the parent went.
    std::filesystem::create_directories(dir, ec);
    if (ec) Die("cannot create " + dir + ": " + ec.message());
    // A mismatch only warns, because the run is still valid but its label would mislead.
    if (IsTmpfs(dir) != wantTmpfs) {
        std::fprintf(stderr, "vek bench: warning: %s is %son tmpfs\n", dir.c_str(),
                     wantTmpfs ? "not " : "");
    }
    return {name, dir};
}

// The writer's sequence counter of the floor and of the SQLite store; the same
// rules as the library's (a write stamps one more, a read takes the number over).
std::int32_t g_floorSequence = 0;

std::int32_t NextFloorSequence() {
    // The addition is done unsigned because signed overflow is undefined: 2147483647 is followed
    // by -2147483648.
    g_floorSequence = static_cast<std::int32_t>(static_cast<std::uint32_t>(g_floorSequence) + 1u);
    return g_floorSequence;
}

int OpenLocked(const char* path) {
    // O_CREAT makes a missing file appear empty, so a get or set on it opens successfully and
    // fails later at the short read.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct flock fl;
    // Open file description locks require l_pid to be 0, and the zeroed l_start makes the range
    // begin at offset 0.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = CTRL_RECORD_SIZE;
    // F_OFD_SETLK does not wait: a conflicting lock fails at once. The lock belongs to this open,
    // so a second open in the same process conflicts too.
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void UnlockClose(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = CTRL_RECORD_SIZE;
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
    ::close(fd);
}

} // namespace

std::vector<Place> MakePlaces() {
    return {MakePlace("tmpfs", EnvOr("VEK_BENCH_TMPFS_DIR", "/dev/shm"), true),
            MakePlace("disk", EnvOr("VEK_BENCH_DISK_DIR", "bench-files"), false)};
}

void RemovePlaces(const std::vector<Place>& places) {
    for (const Place& place : places) {
        // With an error code remove_all reports failure without throwing, so trouble in one
        // directory does not keep the next from being removed.
        std::error_code ec;
        std::filesystem::remove_all(place.dir, ec);
    }
}

void FillRecord(CtrlRecord* record, unsigned seed) {
    auto* bytes = reinterpret_cast<unsigned char*>(record);
    // Values wrap modulo 256: with seed 7, byte 0 is 7, byte 8 is 255 and byte 9 is 286 - 256 =
    // 30.
    for (int i = 0; i < CTRL_RECORD_SIZE; ++i)
        bytes[i] = static_cast<unsigned char>(i * 31u + seed);
}

void WriteFileRecord(const std::string& path, const CtrlRecord& record) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) Die("cannot create " + path + ": " + std::strerror(errno));
    const ssize_t n = ::write(fd, &record, sizeof record);
    ::close(fd);
    // A short write counts as failure too, since the readers accept only a whole record.
    if (n != static_cast<ssize_t>(sizeof record)) Die("cannot write " + path);
}

int FloorGet(const char* path, CtrlRecord* record) {
    const int fd = OpenLocked(path);
    if (fd < 0) return -1;
    const ssize_t n = ::pread(fd, record, CTRL_RECORD_SIZE, 0);
    UnlockClose(fd);
    if (n != CTRL_RECORD_SIZE) return -1;
    // Taking the number over makes the next write continue from it: after reading 41, FloorSet
    // stamps 42.
    g_floorSequence = record->sequence;
    return 0;
}

int FloorSet(const char* path, CtrlRecord* record) {
    const int fd = OpenLocked(path);
    if (fd < 0) return -1;
    CtrlRecord scratch;
    // The old record is needed for its keptValue. An empty or short file fails here, before the
    // counter has moved.
    if (::pread(fd, &scratch, CTRL_RECORD_SIZE, 0) != CTRL_RECORD_SIZE) {
        UnlockClose(fd);
        return -1;
    }
    record->sequence = NextFloorSequence();
    // The file's value wins over the caller's, and the caller's record is changed to match what is
    // written.
    record->keptValue = scratch.keptValue;
    const ssize_t n = ::pwrite(fd, record, CTRL_RECORD_SIZE, 0);
    UnlockClose(fd);
    return n == CTRL_RECORD_SIZE ? 0 : -1;
}

// Unlike FloorSet it reads nothing first, so the caller's keptValue is written as it stands and a
// newly created empty file is acceptable.
int FloorPut(const char* path, CtrlRecord* record) {
    const int fd = OpenLocked(path);
    if (fd < 0) return -1;
    record->sequence = NextFloorSequence();
    const ssize_t n = ::pwrite(fd, record, CTRL_RECORD_SIZE, 0);
    UnlockClose(fd);
    return n == CTRL_RECORD_SIZE ? 0 : -1;
}

int FloorCheckOpen(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

int FloorCheckStream(const char* path) {
    std::FILE* stream = std::fopen(path, "r+");
    if (stream == nullptr) return -1;
    std::fclose(stream);
    return 0;
}

// --- SQLite -------------------------------------------------------------------

namespace {

void Exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied first because SQLite allocated the message and it is freed on the
        // next line.
        const std::string text = message != nullptr ? message : "?";
        sqlite3_free(message);
        Die(std::string("sqlite: ") + sql + ": " + text);
    }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        Die(std::string("sqlite: ") + sql + ": " + sqlite3_errmsg(db));
    }
    return statement;
}

sqlite3* OpenConnection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        Die("sqlite: cannot open " + path);
    }
    // journal_mode=WAL is kept in the database file; synchronous is a setting
    // of the connection.
    Exec(db, "PRAGMA synchronous=OFF");
    return db;
}

constexpr const char kSelect[] = "SELECT rec FROM ctrl WHERE id=1";
constexpr const char kUpdate[] = "UPDATE ctrl SET rec=?1 WHERE id=1";

// One row read into `record`; true when it held a whole record.
bool ReadRow(sqlite3_stmt* select, CtrlRecord* record) {
    bool whole = false;
    // The length is checked before the copy, so a blob of another size leaves the caller's record
    // untouched.
    if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 0) == CTRL_RECORD_SIZE) {
        std::memcpy(record, sqlite3_column_blob(select, 0), CTRL_RECORD_SIZE);
        whole = true;
    }
    // Reset must follow the copy, as it invalidates the blob pointer. It also ends the read and
    // readies the statement for its next use.
    sqlite3_reset(select);
    return whole;
}

bool StepDone(sqlite3_stmt* statement) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
}

int SetWith(sqlite3* db, sqlite3_stmt* begin, sqlite3_stmt* select, sqlite3_stmt* update,
            sqlite3_stmt* commit, CtrlRecord* record) {
    // BEGIN IMMEDIATE takes the write lock up front, so no other connection can change the row
    // between the SELECT and the UPDATE.
    if (!StepDone(begin)) return -1;
    CtrlRecord scratch;
    if (!ReadRow(select, &scratch)) {
        // Without the rollback the transaction would stay open and the next BEGIN on a kept
        // connection would fail.
        Exec(db, "ROLLBACK");
        return -1;
    }
    record->sequence = NextFloorSequence();
    record->keptValue = scratch.keptValue;
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so the record must stay
    // unchanged until the update has been stepped.
    sqlite3_bind_blob(update, 1, record, CTRL_RECORD_SIZE, SQLITE_STATIC);
    const bool updated = StepDone(update);
    if (!updated) {
        Exec(db, "ROLLBACK");
        return -1;
    }
    return StepDone(commit) ? 0 : -1;
}

} // namespace

void SqliteStore::Create(const std::string& path, const CtrlRecord& record) {
    std::error_code ec;
    // The write-ahead log and shared-memory files go too, so that no leftover log is paired with
    // the new database.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
    sqlite3* db = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "CREATE TABLE ctrl(id INTEGER PRIMARY KEY, rec BLOB NOT NULL)");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO ctrl(id, rec) VALUES(1, ?1)");
    sqlite3_bind_blob(insert, 1, &record, CTRL_RECORD_SIZE, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Die("sqlite: insert failed");
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// The members are initialised in declaration order; db_ is declared first because preparing each
// statement needs it.
SqliteStore::SqliteStore(const std::string& path)
    : db_(OpenConnection(path, SQLITE_OPEN_READWRITE)),
      select_(Prepare(db_, kSelect)),
      update_(Prepare(db_, kUpdate)),
      begin_(Prepare(db_, "BEGIN IMMEDIATE")),
      commit_(Prepare(db_, "COMMIT")) {}

SqliteStore::~SqliteStore() {
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has some.
    for (sqlite3_stmt* statement : {select_, update_, begin_, commit_}) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

int SqliteStore::Get(CtrlRecord* record) {
    if (!ReadRow(select_, record)) return -1;
    g_floorSequence = record->sequence;
    return 0;
}

int SqliteStore::Set(CtrlRecord* record) {
    return SetWith(db_, begin_, select_, update_, commit_, record);
}

int SqliteStore::GetOnce(const std::string& path, CtrlRecord* record) {
    sqlite3* db = OpenConnection(path, SQLITE_OPEN_READWRITE);
    sqlite3_stmt* select = Prepare(db, kSelect);
    const bool whole = ReadRow(select, record);
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (!whole) return -1;
    g_floorSequence = record->sequence;
    return 0;
}

int SqliteStore::SetOnce(const std::string& path, CtrlRecord* record) {
    sqlite3* db = OpenConnection(path, SQLITE_OPEN_READWRITE);
    sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* select = Prepare(db, kSelect);
    sqlite3_stmt* update = Prepare(db, kUpdate);
    sqlite3_stmt* commit = Prepare(db, "COMMIT");
    const int result = SetWith(db, begin, select, update, commit, record);
    for (sqlite3_stmt* statement : {begin, select, update, commit}) sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// --- Memory ---------------------------------------------------------------------

namespace {
std::int64_t StatusKiB(const char* key) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    std::int64_t value = -1;
    const std::size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // The colon check rejects longer names that merely begin with key. From "VmRSS:   5120 kB"
        // strtoll skips the blanks and yields 5120; with no matching line the result stays -1.
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            value = std::strtoll(line + keyLength + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}
} // namespace

std::int64_t CurrentRssKiB() { return StatusKiB("VmRSS"); }
std::int64_t PeakRssKiB() { return StatusKiB("VmHWM"); }

int RunBenchmarks(int argc, char** argv, void (*registerPlace)(const Place&)) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever remains is an error, caught before
    // any directory is made.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::vector<Place> places = MakePlaces();
    for (const Place& place : places) registerPlace(place);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The directories must last until here because benchmark bodies create their files while
    // running, not at registration.
    RemovePlaces(places);
    return 0;
}

} // namespace vekbench
