// Whole-record reads and writes, the sequence rules, keptValue and the
// server's path check.
#include <chrono>
#include <climits>
#include <cstring>

#include "fixture.h"

namespace vektest {
namespace {

using vek::GetCtrlRecord;
using vek::InitServer;
using vek::PutCtrlRecord;
using vek::SetCtrlRecord;

// Fixture for the exchange cases: a case puts a known record in the file, sets this process's
// counter, makes one or more calls, and then compares result code, error code, counter, caller's
// record and file bytes.
class ExchangeTest : public CtrlTest {
protected:
    // A whole record in the file, with the given sequence and keptValue.
    CtrlRecord StoreRecord(std::uint8_t seed, std::int32_t sequence, std::int32_t kept) {
        // The stored record and the caller's record come from different seeds, so a byte
        // comparison tells which of the two a byte came from. Writing the bytes directly leaves
        // the process's counter alone, so file and counter can disagree on purpose.
        CtrlRecord record = PatternRecord(seed);
        record.sequence = sequence;
        record.keptValue = kept;
        WriteBytes(path, RecordBytes(record));
        return record;
    }
};

// --- Reads and writes that cannot find a whole record ------------------------

TEST_F(ExchangeTest, GetAndSetOnAMissingPathLeaveAnEmptyFileAndTheReadCode) {
    using Op = int (*)(const char*, CtrlRecord*);
    for (Op op : {static_cast<Op>(&DllVekCtrlGet), static_cast<Op>(&DllVekCtrlSet)}) {
        // Each call gets its own directory, because the first call creates the file and the second
        // would then meet an empty file instead of a missing path.
        TempDir fresh;
        const std::string p = fresh.file();
        // A nonzero counter is needed here: left at 0, a call that wrongly reset it would go
        // unnoticed.
        PresetState(17);
        CtrlRecord record = PatternRecord(9);
        // A missing path is no open error: the call creates the file, then finds no record to read
        // in it. That is why the code is the read code and a file of 0 bytes stays behind.
        EXPECT_EQ(op(p.c_str(), &record), -1);
        EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
        EXPECT_EQ(LastSequence(), 17);
        // For Set this also shows that the sequence and keptValue are stamped into the caller's
        // record only after a whole record has been read from the file.
        EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(9)));
        ASSERT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(fs::file_size(p), 0u);
    }
}

// A failed Get is not undone in the caller's record: the bytes that were read stay there, over the
// old contents. After -1 the record may therefore be a mix of two, and its fields must not be
// used.
TEST_F(ExchangeTest, GetOfAShortFileFillsOnlyWhatItHolds) {
    auto bytes = RecordBytes(PatternRecord(10));
    bytes.resize(100);
    WriteBytes(path, bytes);
    PresetState(5);
    CtrlRecord record = PatternRecord(11);
    EXPECT_EQ(DllVekCtrlGet(path.c_str(), &record), -1);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
    EXPECT_EQ(LastSequence(), 5);
    auto expected = RecordBytes(PatternRecord(11));
    // The first 100 bytes come from the file (seed 10), and the rest are still what the caller
    // passed in (seed 11).
    std::copy(bytes.begin(), bytes.end(), expected.begin());
    EXPECT_EQ(RecordBytes(record), expected);
    EXPECT_EQ(ReadBytes(path), bytes);
}

TEST_F(ExchangeTest, SetOnAShortFileChangesNothing) {
    // An empty file, a partial one, and the longest file that is still too short, one byte below a
    // whole record.
    for (std::size_t length :
         {std::size_t{0}, std::size_t{100}, std::size_t{CTRL_RECORD_SIZE - 1}}) {
        SCOPED_TRACE(length);
        auto bytes = RecordBytes(PatternRecord(12));
        bytes.resize(length);
        WriteBytes(path, bytes);
        PresetState(30);
        CtrlRecord record = PatternRecord(13);
        // Set has to read the file's record first, to carry keptValue over, so a short file fails
        // with the read code before anything is stamped or written.
        EXPECT_EQ(DllVekCtrlSet(path.c_str(), &record), -1);
        EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
        EXPECT_EQ(LastSequence(), 30);
        EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(13)));
        EXPECT_EQ(ReadBytes(path), bytes);
    }
}

// Only the first CTRL_RECORD_SIZE bytes of the file are the record. What follows is neither an
// error for Get nor cut off by Set, so the write must not truncate the file.
TEST_F(ExchangeTest, LongFileKeepsItsTailThroughGetAndSet) {
    const CtrlRecord stored = StoreRecord(14, 3, 99);
    auto contents = RecordBytes(stored);
    const std::vector<unsigned char> tail(300, 0xEE);
    contents.insert(contents.end(), tail.begin(), tail.end());
    WriteBytes(path, contents);

    CtrlRecord got;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &got), 0);
    EXPECT_EQ(RecordBytes(got), RecordBytes(stored));

    CtrlRecord next = PatternRecord(15);
    ASSERT_EQ(DllVekCtrlSet(path.c_str(), &next), 0);
    // Built after the call on purpose: Set has by then put its own number and the file's
    // keptValue, 99, into the caller's record.
    auto expected = RecordBytes(next);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(ReadBytes(path), expected);
}

// --- Sequence numbers ----------------------------------------------------------

TEST_F(ExchangeTest, FreshProcessNumbersItsWritesFromOne) {
    // The file says 500, yet the first Set stamps 1. Set reads that record for keptValue but
    // ignores its sequence; it is Get that brings the file's number into the counter.
    StoreRecord(16, 500, 0);
    CtrlRecord record = PatternRecord(17);
    ASSERT_EQ(DllVekCtrlSet(path.c_str(), &record), 0);
    EXPECT_EQ(record.sequence, 1) << "the file's own number is never consulted";
    ASSERT_EQ(DllVekCtrlSet(path.c_str(), &record), 0);
    EXPECT_EQ(record.sequence, 2);
    EXPECT_EQ(LastSequence(), 2);
    CtrlRecord check;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &check), 0);
    EXPECT_EQ(check.sequence, 2);
}

// Get assigns the number and does not keep the larger of the two: with 100 held and 7 in the file
// the counter becomes 7, and the next Set writes 8.
TEST_F(ExchangeTest, GetTakesOverTheNumberItReads) {
    struct Case {
        std::int32_t held, inFile, nextWrite;
    };
    // The last two rows fix the wrap at both ends of the unsigned view. Signed overflow is
    // undefined in C++, so the step from INT_MAX to INT_MIN must not be made by adding to a signed
    // int.
    const Case cases[] = {
        {0, 41, 42},           // the other side wrote
        {100, 7, 8},           // a lower number lowers the counter
        {5, 5, 6},             // equal
        {0, -1, 0},            // all bits set wraps to 0
        {0, INT_MAX, INT_MIN}, // signed view of the same wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inFile);
        StoreRecord(18, c.inFile, 0);
        PresetState(c.held);
        CtrlRecord record;
        ASSERT_EQ(DllVekCtrlGet(path.c_str(), &record), 0);
        EXPECT_EQ(LastSequence(), c.inFile);
        ASSERT_EQ(DllVekCtrlSet(path.c_str(), &record), 0);
        EXPECT_EQ(record.sequence, c.nextWrite);
        EXPECT_EQ(LastSequence(), c.nextWrite);
    }
}

// No record is stored beforehand: unlike Set, Put needs no whole record in the file and creates it
// itself. From a counter of -1 its two writes are numbered 0 and 1.
TEST_F(ExchangeTest, PutNumbersFromTheCounterToo) {
    PresetState(-1);
    CtrlRecord record = PatternRecord(19);
    ASSERT_EQ(PutCtrlRecord(path.c_str(), &record), 0);
    EXPECT_EQ(record.sequence, 0);
    EXPECT_EQ(LastSequence(), 0);
    ASSERT_EQ(PutCtrlRecord(path.c_str(), &record), 0);
    EXPECT_EQ(record.sequence, 1);
}

// --- keptValue and opaque bytes -------------------------------------------------

TEST_F(ExchangeTest, SetCarriesKeptValueOverFromTheFileAndNothingElse) {
    StoreRecord(20, 9, 777);
    CtrlRecord record = PatternRecord(21);
    record.keptValue = 5;
    record.ownerPid = 0;
    // The copy is taken before the call because Set changes the caller's record in place.
    const CtrlRecord asSent = record;
    ASSERT_EQ(DllVekCtrlSet(path.c_str(), &record), 0);
    EXPECT_EQ(record.keptValue, 777) << "the caller sees the value that was written";
    EXPECT_EQ(record.sequence, 1);

    // Exactly two fields may differ from what was sent: keptValue goes from 5 to the file's 777,
    // and sequence becomes 1, the first number of the counter.
    CtrlRecord expected = asSent;
    expected.keptValue = 777;
    expected.sequence = 1;
    EXPECT_EQ(RecordBytes(record), RecordBytes(expected));
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected))
        << "ownerPid 0 written as 0, every opaque byte as sent";
}

// The counterpart of Set: Put does not look at the file's keptValue, so the caller's 5 replaces
// the stored 777.
TEST_F(ExchangeTest, PutWritesTheCallersKeptValue) {
    StoreRecord(22, 9, 777);
    CtrlRecord record = PatternRecord(23);
    record.keptValue = 5;
    ASSERT_EQ(PutCtrlRecord(path.c_str(), &record), 0);
    CtrlRecord got;
    ASSERT_EQ(DllVekCtrlGet(path.c_str(), &got), 0);
    EXPECT_EQ(got.keptValue, 5);
    EXPECT_EQ(RecordBytes(got), RecordBytes(record));
}

// Repeated Sets overwrite the record at the start of the file. If one appended instead, the size
// check would fail in the first round.
TEST_F(ExchangeTest, EveryByteRoundTripsAndTheFileStaysOneRecord) {
    StoreRecord(24, 0, 0);
    for (std::uint8_t seed : {25, 26, 27}) {
        CtrlRecord sent = PatternRecord(seed);
        ASSERT_EQ(DllVekCtrlSet(path.c_str(), &sent), 0);
        CtrlRecord got;
        // Comparing with the sent record works because Set left the stamped number and keptValue
        // in it, so it equals what the file holds.
        ASSERT_EQ(DllVekCtrlGet(path.c_str(), &got), 0);
        EXPECT_EQ(RecordBytes(got), RecordBytes(sent));
        EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(CTRL_RECORD_SIZE));
    }
}

// --- Server check -----------------------------------------------------------------

TEST_F(ExchangeTest, InitServerChecksWithoutTouchingAnything) {
    EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), -1);
    EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);
    EXPECT_FALSE(fs::exists(path)) << "the check never creates the file";

    PresetState(0);
    EXPECT_EQ(DllVekCtrlInitServer(dir.path().string().c_str()), -1) << "a directory";
    EXPECT_EQ(LastError(), vek::CTRL_ERR_OPEN);

    // The check is about whether the path can be opened as a file, not about its contents, so a
    // file that Get would reject with the read code passes here.
    WriteBytes(path, {});
    EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), 0) << "an empty file passes";

    const CtrlRecord stored = StoreRecord(28, 12, 34);
    PresetState(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), 0);
    // The file holds sequence 12, which a Get would have moved into the counter. It stays at 3, so
    // the check takes no number from the record.
    EXPECT_EQ(LastSequence(), 3);
    EXPECT_EQ(LastError(), 0);
    EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
}

TEST_F(ExchangeTest, InitServerDoesNotWaitForTheLock) {
    StoreRecord(29, 1, 1);
    // Another process holds the lock well beyond the check, so a call that wanted the lock would
    // have to pause.
    Child holder = StartLockHolder(path, 20000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), 0);
    // A single pause between lock attempts would take the whole of kLockPauseSeconds, so staying
    // under half of it shows that there was none.
    EXPECT_LT(SecondsSince(start), kLockPauseSeconds / 2) << "no pause";
}

// --- Null arguments -----------------------------------------------------------------

// A null handle or record fails at once: nothing is opened, created, locked
// or written, and the sequence counter keeps its value.
TEST_F(ExchangeTest, NullHandleOrRecordFailsAtOnceAndTouchesNothing) {
    // With a whole record in place the null argument is the only thing wrong, so an error cannot
    // come from the file.
    const CtrlRecord stored = StoreRecord(50, 70, 71);
    struct Case {
        const char* name;
        int (*call)(const char* handle, CtrlRecord* record);
        bool nullHandle;
        std::int32_t code;
    };
    // The code names the step that the missing argument would have served: a null handle is an
    // open error for all three calls, while a null record is a read error for Get and a write
    // error for Set. The lambda only gives InitServer the two-argument shape of the table.
    const Case cases[] = {
        {"Get, null handle", &DllVekCtrlGet, true, vek::CTRL_ERR_OPEN},
        {"Set, null handle", &DllVekCtrlSet, true, vek::CTRL_ERR_OPEN},
        {"InitServer, null handle",
         [](const char* handle, CtrlRecord*) { return DllVekCtrlInitServer(handle); }, true,
         vek::CTRL_ERR_OPEN},
        {"Get, null record", &DllVekCtrlGet, false, vek::CTRL_ERR_READ},
        {"Set, null record", &DllVekCtrlSet, false, vek::CTRL_ERR_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresetState(9);
        const int before = OpenDescriptorCount();
        CtrlRecord record = PatternRecord(51);
        // Exactly one of the two arguments is null in each case, and the other is valid.
        EXPECT_EQ(c.call(c.nullHandle ? nullptr : path.c_str(), c.nullHandle ? &record : nullptr),
                  -1);
        EXPECT_EQ(LastError(), c.code);
        EXPECT_EQ(LastSequence(), 9);
        EXPECT_EQ(OpenDescriptorCount(), before);
        EXPECT_TRUE(LockIsFree(path));
        EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(51)));
        EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
            << "nothing created beside the file";
    }
}

// --- Read, change and write back in one lock span ----------------------------------

TEST_F(ExchangeTest, EditChangesWhatTheCallbackChangesAndNumbersAboveTheFile) {
    const CtrlRecord stored = StoreRecord(52, 41, 43);
    // Edit numbers from the record it has just read, unlike Set: 41 in the file gives 42, not
    // 1001, and the counter then follows to 42.
    PresetState(1000); // what this process saw last does not count
    // The callback captures nothing, so what it observes leaves through the context pointer.
    struct Seen {
        bool lockHeld = false;
        std::int32_t sequence = 0;
        std::string path;
    } seen;
    seen.path = path;
    CtrlRecord record = PatternRecord(53);
    const int result = vek::EditCtrlRecord(
        path.c_str(), &record,
        [](CtrlRecord* r, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->lockHeld = !LockIsFree(s->path);
            s->sequence = r->sequence;
            r->valueA = 777;
            // Edit writes the keptValue that the callback leaves, 44 here, where Set would have
            // put the file's 43 back.
            r->keptValue = 44;
            return true;
        },
        &seen);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(seen.lockHeld) << "the read and the write share one lock span";
    EXPECT_EQ(seen.sequence, 41) << "the callback sees the file's record";
    // Expected starts from the stored record, not from the caller's: whatever the caller's record
    // held before (seed 53) is replaced by the file's contents.
    CtrlRecord expected = stored;
    expected.valueA = 777;
    expected.keptValue = 44;
    expected.sequence = 42;
    EXPECT_EQ(RecordBytes(record), RecordBytes(expected));
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected));
    EXPECT_EQ(LastSequence(), 42);
}

TEST_F(ExchangeTest, DeclinedOrShortEditWritesNothing) {
    const CtrlRecord stored = StoreRecord(54, 60, 61);
    PresetState(5);
    CtrlRecord record = PatternRecord(55);
    // A callback that returns false gets 1, distinct from success (0) and failure (-1). Its change
    // to valueB never reaches the file, and no sequence number is used up.
    EXPECT_EQ(vek::EditCtrlRecord(
                  path.c_str(), &record,
                  [](CtrlRecord* r, void*) {
                      r->valueB = 1;
                      return false;
                  },
                  nullptr),
              1);
    EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
    EXPECT_EQ(LastSequence(), 5);
    EXPECT_TRUE(LockIsFree(path));

    auto bytes = RecordBytes(stored);
    bytes.resize(CTRL_RECORD_SIZE - 1);
    WriteBytes(path, bytes);
    // The callback sets this flag and returns true, so if it were run on the short record both the
    // flag and the file would show it.
    bool called = false;
    EXPECT_EQ(vek::EditCtrlRecord(
                  path.c_str(), &record,
                  [](CtrlRecord*, void* c) { return *static_cast<bool*>(c) = true; }, &called),
              -1);
    EXPECT_FALSE(called) << "no edit of a record that is not whole";
    EXPECT_EQ(LastError(), vek::CTRL_ERR_READ);
    // A record that is too short is found by its length and not by a failing system call, so the
    // system error stays 0 beside the read code.
    EXPECT_EQ(vek::LastCtrlSystemError(), 0);
    EXPECT_EQ(ReadBytes(path), bytes);
    EXPECT_EQ(LastSequence(), 5);
}

// --- Descriptors and locks never outlive a call ---------------------------------

TEST_F(ExchangeTest, NoCallLeavesADescriptorOrALockBehind) {
    struct Case {
        const char* name;
        std::size_t fileLength; // SIZE_MAX: no file
        int (*op)(const char*, CtrlRecord*);
        int expected;
    };
    // The rows cover the early exits as well as the successes, since a descriptor or lock is most
    // easily forgotten on a failure path. On a missing path Get creates the file and fails, while
    // Put succeeds.
    const Case cases[] = {
        {"get whole", CTRL_RECORD_SIZE, &DllVekCtrlGet, 0},
        {"set whole", CTRL_RECORD_SIZE, &DllVekCtrlSet, 0},
        {"put whole", CTRL_RECORD_SIZE, &PutCtrlRecord, 0},
        {"get short", 10, &DllVekCtrlGet, -1},
        {"set short", 10, &DllVekCtrlSet, -1},
        {"get missing", SIZE_MAX, &DllVekCtrlGet, -1},
        {"put missing", SIZE_MAX, &PutCtrlRecord, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The previous case leaves a file behind, and the two missing-path rows need it gone.
        fs::remove(path, ec);
        if (c.fileLength != SIZE_MAX) {
            auto bytes = RecordBytes(PatternRecord(30));
            bytes.resize(c.fileLength);
            WriteBytes(path, bytes);
        }
        const int before = OpenDescriptorCount();
        CtrlRecord record = PatternRecord(31);
        EXPECT_EQ(c.op(path.c_str(), &record), c.expected);
        EXPECT_EQ(OpenDescriptorCount(), before);
        EXPECT_TRUE(LockIsFree(path))
            << "the next descriptor must get the lock at its first attempt";
    }
}

// --- A write that really comes up short ---------------------------------------------

struct ShortWriteOutcome {
    int result;
    // Error and counter are copied out in the child, because its globals are separate from those
    // of the parent after the fork.
    std::int32_t error;
    std::int32_t counter;
    CtrlRecord record;   // as the call left the caller's record
    bool fileAsExpected; // the first `limit` bytes new, everything else as it was
    bool lockFree;
    int nextResult; // the next write, once the file may grow again
    std::int32_t nextSequence;
};

TEST_F(ExchangeTest, AWriteCutShortReportsTheWriteCodeAndIsNotRepaired) {
    REQUIRE(WhyNoForkedChildren()); // a file-size limit of the child's own
    using Op = int (*)(const char*, CtrlRecord*);
    constexpr std::int32_t kCounter = 10;
    struct Case {
        const char* name;
        Op op;
        bool wholeRecordBefore; // else an empty file
        std::uint64_t limit;    // bytes the file may hold
    };
    const Case cases[] = {
        {"set", &DllVekCtrlSet, true, 0},
        {"set", &DllVekCtrlSet, true, 1},
        {"set", &DllVekCtrlSet, true, 1000},
        {"set", &DllVekCtrlSet, true, CTRL_RECORD_SIZE - 1},
        {"put over a record", &PutCtrlRecord, true, 1000},
        {"put into an empty file", &PutCtrlRecord, false, 0},
        {"put into an empty file", &PutCtrlRecord, false, 1},
        {"put into an empty file", &PutCtrlRecord, false, 1000},
        {"put into an empty file", &PutCtrlRecord, false, CTRL_RECORD_SIZE - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " under a limit of " + std::to_string(c.limit) +
                     " bytes");
        const CtrlRecord stored = StoreRecord(32, 50, 66);
        if (!c.wholeRecordBefore) WriteBytes(path, {});
        CtrlRecord caller = PatternRecord(33);
        caller.keptValue = 1;
        // What the call stamps: the raised counter, and with Set the file's keptValue.
        CtrlRecord stamped = caller;
        stamped.sequence = kCounter + 1;
        if (c.op != &PutCtrlRecord) stamped.keptValue = stored.keptValue;
        // What was written stays: the first `limit` bytes are new.
        auto want = c.wholeRecordBefore ? RecordBytes(stored) : std::vector<unsigned char>{};
        if (want.size() < c.limit) want.resize(c.limit);
        const auto fresh = RecordBytes(stamped);
        std::copy(fresh.begin(), fresh.begin() + static_cast<long>(c.limit), want.begin());

        const auto o = RunInChild<ShortWriteOutcome>([&] {
            LimitFileSize(c.limit);
            PresetState(kCounter);
            ShortWriteOutcome out{};
            out.record = caller;
            out.result = c.op(path.c_str(), &out.record);
            out.error = vek::LastCtrlError();
            out.counter = vek::g_lastSequence.load();
            out.fileAsExpected = ReadBytes(path) == want;
            out.lockFree = LockIsFree(path);
            RemoveFileSizeLimit();
            CtrlRecord next = PatternRecord(34);
            out.nextResult = c.op(path.c_str(), &next);
            out.nextSequence = next.sequence;
            return out;
        });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.error, vek::CTRL_ERR_WRITE);
        EXPECT_EQ(o.counter, kCounter + 1) << "the counter stays raised";
        EXPECT_EQ(RecordBytes(o.record), RecordBytes(stamped));
        EXPECT_TRUE(o.fileAsExpected) << "the bytes that went out stay, nothing else changed";
        EXPECT_TRUE(o.lockFree);
        // The failed write used up its number: the next one is two above the
        // last successful write.
        EXPECT_EQ(o.nextResult, 0);
        EXPECT_EQ(o.nextSequence, kCounter + 2);
    }
}

// --- Files the caller may not write ----------------------------------------------------

struct PermissionOutcome {
    int get, set, server;
    std::int32_t errGet, errSet, errServer;
    int createInLockedDir;
    std::int32_t errCreate;
};

TEST_F(ExchangeTest, UnwritableFilesFailWithTheOpenCodeForAnUnprivilegedCaller) {
    REQUIRE(WhyNoForkedChildren());
    REQUIRE_ROOT();
    const CtrlRecord stored = StoreRecord(34, 8, 8);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const std::string lockedDirFile =
        (dir.path() / "vek_ctrl_new.tmp").string(); // dir is 0755, root's

    const auto out = RunInChild<PermissionOutcome>(
        [&] {
            PermissionOutcome o{};
            CtrlRecord record = PatternRecord(35);
            o.get = DllVekCtrlGet(path.c_str(), &record);
            o.errGet = vek::TakeLastCtrlError();
            o.set = DllVekCtrlSet(path.c_str(), &record);
            o.errSet = vek::TakeLastCtrlError();
            o.server = DllVekCtrlInitServer(path.c_str());
            o.errServer = vek::TakeLastCtrlError();
            o.createInLockedDir = DllVekCtrlGet(lockedDirFile.c_str(), &record);
            o.errCreate = vek::TakeLastCtrlError();
            return o;
        },
        ChildUser::Unprivileged);
    EXPECT_EQ(out.get, -1);
    EXPECT_EQ(out.errGet, vek::CTRL_ERR_OPEN);
    EXPECT_EQ(out.set, -1);
    EXPECT_EQ(out.errSet, vek::CTRL_ERR_OPEN);
    EXPECT_EQ(out.server, -1);
    EXPECT_EQ(out.errServer, vek::CTRL_ERR_OPEN);
    EXPECT_EQ(out.createInLockedDir, -1);
    EXPECT_EQ(out.errCreate, vek::CTRL_ERR_OPEN);
    EXPECT_FALSE(fs::exists(lockedDirFile));
    EXPECT_EQ(ReadBytes(path), RecordBytes(stored));
}

} // namespace
} // namespace vektest
