// Shared pieces of the reliability tests: records that check themselves,
// counters that outlive the process that bumps them, and knobs read from the
// environment so that a local run can be made heavier than the CI run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "vek_ctrl.h"

namespace vekrel {

std::uint32_t Crc32(const void* data, std::size_t length);

// A record that identifies and checks itself through its opaque fields:
// valueA = writer, valueB = counter, valueC = a marker, every other opaque
// byte a function of (writer, counter), and tailValue = the CRC-32 of the
// record with keptValue, sequence and tailValue taken as zero, then its
// complement.  ownerPid carries the writer too.  keptValue and sequence are
// the library's to set.
CtrlRecord MakeRecord(std::uint32_t writer, std::uint32_t counter);

// True when `record` is whole: its CRC holds and every byte other than
// keptValue and sequence equals MakeRecord(writer, counter) for the writer and
// counter it names.  These are handed back through the pointers.
bool IsWhole(const CtrlRecord& record, std::uint32_t* writer, std::uint32_t* counter);

// Counters of one worker process, kept in memory shared with the parent so
// that they survive the worker's death.  Lock-free atomics only.
struct WorkerStats {
    std::atomic<std::uint64_t> gets{0};
    std::atomic<std::uint64_t> sets{0};
    std::atomic<std::uint64_t> failures[8] = {}; // by LastCtrlError() code
    std::atomic<std::uint64_t> torn{0};          // a record read that is not whole
    std::atomic<std::uint64_t> stale{0};         // a writer's record older than one seen before
    std::atomic<std::uint64_t> keptChanged{0};   // keptValue other than the file's (or fallen)
    std::atomic<std::uint64_t> badSize{0};       // the file not 1752 bytes long
    std::atomic<std::uint64_t> lastWritten{0};   // counter of the last Set that returned 0
    std::atomic<std::uint64_t> busy{0};          // 1 while inside a library call
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// An array of `count` WorkerStats in anonymous shared memory (inherited by
// forked children).  Never freed: a test binary makes a few.  POSIX only (the
// load tests that use it fork).
WorkerStats* SharedStats(std::size_t count);

// Sum of a field over the first `count` entries.
struct Totals {
    std::uint64_t gets = 0, sets = 0, failures[8] = {}, torn = 0, stale = 0, keptChanged = 0,
                  badSize = 0;
    std::uint64_t transfers() const { return gets + sets; }
    std::uint64_t failed() const;
    std::string FailureText() const; // "none" or "code 7: 3, ..."
};
Totals Sum(const WorkerStats* stats, std::size_t count);

// The rules every run of workers must keep: no torn, stale or lost record,
// keptValue never changed by a Set, the file always one record long, and no
// failure but a lock given up after ten attempts.
void ExpectWholeRecordsOnly(const Totals& t);

// Integer from the environment, or `fallback`.
long EnvKnob(const char* name, long fallback);

// Prints one line and writes it to the figures file named by
// VEK_RELIABILITY_FIGURES (when set; the first line of a run starts it anew).
void ReportFigure(const std::string& line);

// Makes the file hold exactly `bytes`, rewriting it in place (no truncation
// to zero first, which on ext4 forces the data out to disk at every close).
// False on any failure; throws nothing.
bool SetFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Size of the file in bytes, or -1.
long long FileSize(const char* path);

// One lock attempt on the record of `path` through a descriptor of our own,
// bypassing the library (and its fault points); the lock is dropped again.
bool RawLockIsFree(const std::string& path);

// The id of a process other than a control file's writers, and other than
// this one, that runs throughout the test (POSIX: the parent; Windows, where
// a program started under Wine may have none: one of the system's).
std::uint32_t RunningProcessId();

// The file lengths 0..max for the tests over files of every length: all of
// them, or where each call costs a millisecond or more (Windows under Wine,
// 32-bit under qemu) every length within 64 bytes of 0, of `record` and of
// max, and every 16th between.
std::vector<std::size_t> FileLengths(std::size_t max, std::size_t record);
std::size_t FileLengthStride(); // 1: every length
// "every length 0..3504 bytes", or what the sample is.
std::string FileLengthsText(std::size_t max);

// What one library call hands back: its result, the code and counter it left.
struct CallResult {
    int result;
    std::int32_t code;
    std::int32_t counter;
    CtrlRecord record;
};

// Runs `call` apart from the test where the system allows: in a forked child
// on POSIX, there as the unprivileged user when `asOtherUser`; on Windows in
// this process.  nullopt when the system's tests cannot run code as another
// user (Windows): `call` has not run.
std::optional<CallResult> RunIsolated(const std::function<CallResult()>& call, bool asOtherUser);

// A test whose control file starts with the record of writer 0, counter 0,
// with `Kept` as its keptValue.
template <std::int32_t Kept>
class SharedRecordTest : public vektest::CtrlTest {
protected:
    void SetUp() override {
        vektest::CtrlTest::SetUp();
        CtrlRecord first = MakeRecord(0, 0);
        first.keptValue = Kept;
        vektest::WriteBytes(path, vektest::RecordBytes(first));
    }
};

// The whole worker loop shared by the stress and kill-storm tests: `ops`
// transfers (forever when 0) on `path` as writer `writer`, half Sets of
// self-checking records and half Gets that check what they read.  `kept` is
// the keptValue the file must keep; with `keptRises` it is instead the lowest,
// another process raising it through Puts, and no process may ever see it
// fall (a Set that wrote back a keptValue read before a Put would make it
// fall: its read and write must be one locked step).  Returns when done; the verdicts are in
// `stats`.  A reader also remembers the highest counter it has seen of every
// writer: seeing a lower one later means a write was lost or undone.
void WorkerLoop(const char* path, std::uint32_t writer, std::uint64_t ops, std::int32_t kept,
                WorkerStats* stats, std::uint64_t seed, bool keptRises = false);

} // namespace vekrel
