// End-to-end tests of the vekctl binary: every case starts the program as a
// separate process and judges its exit status, its output and the bytes of
// the control file (read here directly, not through vekctl).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "numbered_record.h"
#include "tool_checks.h"
#include "tool_runner.h"

#ifndef VEKCTL_PROGRAM
#error "VEKCTL_PROGRAM must name the vekctl binary"
#endif
#ifndef VEKCTL_COUNTED_PROGRAM
#error "VEKCTL_COUNTED_PROGRAM must name vekctl's build that counts its lock waits"
#endif

namespace vektest {
namespace {

using namespace std::chrono_literals;

// Most tests run in three steps: Store puts a record's raw bytes at `path`, Run or Start launches
// vekctl on it, and ReadBytes(path) is compared with the RecordBytes of an expected record built
// here. Neither the setup nor the final check goes through vekctl, so an error the tool made alike
// in reading and in writing would still show. `dir` and `path` come from CtrlTest.
class VekctlTest : public CtrlTest {
protected:
    // Runs one vekctl command to its end. The arguments are taken by value because the program's
    // path is put in front of them as argv[0], so callers pass only what follows the name. A tool
    // that outlives `timeout` is killed and comes back with status -1, which none of the expected
    // statuses equals.
    ToolResult Run(std::vector<std::string> args, const std::string& input = {},
                   std::chrono::milliseconds timeout = 60s) {
        args.insert(args.begin(), VEKCTL_PROGRAM);
        return RunTool(dir.path(), args, input, timeout);
    }
    // Leaves the tool running so that the test can change the file meanwhile. A caller has to wait
    // for a sign that the first read is done, mostly with WaitForOutput, before it writes;
    // otherwise the tool may start from the changed record and see no change. RunningTool cannot
    // be copied, hence the pointer.
    std::unique_ptr<RunningTool> Start(std::vector<std::string> args) {
        args.insert(args.begin(), VEKCTL_PROGRAM);
        return std::make_unique<RunningTool>(dir.path(), args);
    }
    // Writes the bytes as they are, with no locking and no stamping, so the file holds exactly the
    // sequence the test chose. WriteFromHere is the other way to change the file: it goes through
    // the library, which moves the sequence on by one.
    void Store(const CtrlRecord& r) { WriteBytes(path, RecordBytes(r)); }
    CtrlRecord Stored() { return RecordFromBytes(ReadBytes(path)); }
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing out of the test.
    bool FileExists(const std::string& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    }
};

// The newline in front lets HasLine find the first line of a text by the same search as the
// others.
std::string Lines(const std::string& text) { return "\n" + text; }
// True when `text` holds `line` as a whole line.
bool HasLine(const std::string& text, const std::string& line) {
    // The line must be complete on both sides: in "ab\nb\n" the line "b" is found once, as the
    // second line, and not as the end of "ab". A last line without its newline does not match, so
    // a missing final newline fails the check too.
    return Lines(text).find("\n" + line + "\n") != std::string::npos;
}

// --- show / set / show ---------------------------------------------------------

TEST_F(VekctlTest, SetThenShowRoundTripsEveryFieldKind) {
    // Every byte patterned, so that a shorter value must clear what it replaces.
    CtrlRecord start = PatternRecord(1);
    // keptValue and sequence get known values because the messages checked below quote them: 11 is
    // carried over and 7 becomes 8. The other fields keep the pattern.
    start.keptValue = 11;
    start.sequence = 7;
    Store(start);
    // As long as textB itself, so the stored field has no terminating NUL. Reading it back shows
    // whether the printer stops at the field's end.
    const std::string exactB(256, 'B');
    // The values sit at the edges of their kinds: 4000000000 fits only an unsigned 32-bit field,
    // 0x7fffffff is the largest signed value, and 0xffffffff is taken as a bit pattern and stored
    // as -1. starMark and freeArea get fewer bytes than they hold, so the rest of each must be
    // cleared.
    const ToolResult set =
        Run({"set", path, "ownerPid=4000000000", "valueA=-5", "valueB=0x7fffffff",
             "valueC=0xffffffff", "shortText=wxyz", "textA=he said \"hi\"\\", "textB=" + exactB,
             "textC=cc", "starMark=2a2a", "freeArea=00000000ff01", "tailValue=0102030405060708"});
    ASSERT_EQ(set.status, 0) << set.err;
    // The Get took 7 over, the Set stamps 8 and keeps the file's keptValue.
    EXPECT_NE(set.out.find("sequence 8 stamped; keptValue 11 carried over from the file"),
              std::string::npos)
        << set.out;
    // The changes, old -> new (the pattern's valueA is negative, so it shows its
    // unsigned reading too).
    EXPECT_TRUE(HasLine(set.out, "valueA: " + std::to_string(start.valueA) + " (unsigned " +
                                     std::to_string(static_cast<std::uint32_t>(start.valueA)) +
                                     ") -> -5 (unsigned 4294967291)"))
        << set.out;

    // Built from `start` and not from an empty record, so that keptValue, which set must not
    // touch, is compared too.
    CtrlRecord expected = start;
    expected.ownerPid = 4000000000u;
    expected.sequence = 8;
    expected.valueA = -5;
    expected.valueB = 0x7fffffff;
    expected.valueC = -1;
    std::memcpy(expected.shortText, "wxyz", 4);            // exactly the field: no NUL
    std::memset(expected.textA, 0, sizeof expected.textA); // shorter texts: NUL-padded
    std::strcpy(expected.textA, "he said \"hi\"\\");
    std::memcpy(expected.textB, exactB.data(), 256);
    std::memset(expected.textC, 0, sizeof expected.textC);
    std::strcpy(expected.textC, "cc");
    std::memset(expected.starMark, 0, sizeof expected.starMark); // fewer bytes: zero-padded
    expected.starMark[0] = expected.starMark[1] = '*';
    std::memset(expected.freeArea, 0, sizeof expected.freeArea);
    // The hex text 00000000ff01 is six bytes: four zeros, then ff at index 4 and 01 at index 5.
    // That is why show reports bytes 4..5 further down and calls the rest zero.
    expected.freeArea[4] = 0xff;
    expected.freeArea[5] = 0x01;
    for (int i = 0; i < 8; ++i) expected.tailValue[i] = static_cast<unsigned char>(i + 1);
    // Comparing the whole file, not single fields, also catches a byte changed outside the fields
    // that were named.
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected));

    const ToolResult show = Run({"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    // keptValue (11 = 0x0b) follows shortText and textC follows textB: a text
    // printed past its field's end would show them.
    for (const std::string& line : {
             std::string("ownerPid   4000000000 (not running)"),
             std::string("valueA     -5 (unsigned 4294967291)"),
             std::string("valueB     2147483647"),
             std::string("shortText  \"wxyz\""),
             std::string("keptValue  11"),
             std::string("valueC     -1 (unsigned 4294967295)"),
             std::string("textA      \"he said \\\"hi\\\"\\\\\""),
             "textB      \"" + exactB + "\"",
             std::string("textC      \"cc\""),
             std::string("sequence   8"),
             std::string("starMark   2a2a00000000000000"),
             std::string("freeArea   bytes 4..5 of 939: ff01 (rest zero)"),
             std::string("tailValue  0102030405060708"),
         }) {
        // Whole lines are compared, so anything printed after a value, such as bytes of the
        // following field, makes the line differ.
        EXPECT_TRUE(HasLine(show.out, line)) << "missing line: " << line << "\n" << show.out;
    }
}

TEST_F(VekctlTest, ShowEscapesTextBytesAndRevealsWhatFollowsTheNul) {
    CtrlRecord r = Initial(0, 3);
    // The array holds an embedded NUL with "zz" after it, so its length has to come from sizeof,
    // less one for the literal's own terminator: nine bytes are copied. strlen would stop at six
    // and lose the part this test is about.
    const char text[] = "a\x01\"b\\\xff\0zz";
    std::memcpy(r.textA, text, sizeof text - 1);
    // Cleared here so that the "all zero" line below does not depend on what BuildInitialRecord
    // leaves in the area.
    std::memset(r.freeArea, 0, sizeof r.freeArea);
    Store(r);
    const ToolResult show = Run({"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(
        HasLine(show.out, "textA      \"a\\x01\\\"b\\\\\\xff\" (bytes after the NUL: 7a7a)"))
        << show.out;
    EXPECT_TRUE(HasLine(show.out, "freeArea   all zero")) << show.out;
    EXPECT_TRUE(HasLine(show.out, "starMark   2a2a2a2a2a2a2a2a2a (\"*********\")")) << show.out;
}

TEST_F(VekctlTest, ShowRawDumpsTheWholeRecord) {
    Store(PatternRecord(9));
    const ToolResult raw = Run({"show", path, "--raw"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // 1752 bytes, 16 to a line.
    EXPECT_EQ(std::count(raw.out.begin(), raw.out.end(), '\n'), 110);
    const auto bytes = RecordBytes(PatternRecord(9));
    char line[64];
    // 1752 is 109 full lines of 16 and a half line of 8. The last line therefore starts at 109 *
    // 16 = 1744 = 0x6d0 and ends with byte 0x6d7, the record's last.
    std::snprintf(line, sizeof line, "0006d0  %02x %02x %02x %02x %02x %02x %02x %02x",
                  bytes[0x6d0], bytes[0x6d1], bytes[0x6d2], bytes[0x6d3], bytes[0x6d4],
                  bytes[0x6d5], bytes[0x6d6], bytes[0x6d7]);
    EXPECT_NE(raw.out.find(line), std::string::npos) << raw.out;
}

// --- JSON ------------------------------------------------------------------------

// The lines of a pretty-printed JSON object without the two keys a Set decides itself.
std::string WithoutSetKeys(const std::string& json) {
    // Drops whole lines, so it works only on JSON with one key to a line. On a one-line object the
    // search would match the single line and nothing would be left.
    std::string out, line;
    // The added newline makes sure that the last line is handed on as well. If the text already
    // ends with one, an empty line is added instead, which does no harm because both sides of the
    // comparison pass through here.
    for (char c : json + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find("\"keptValue\"") == std::string::npos &&
            line.find("\"sequence\"") == std::string::npos) {
            out += line + "\n";
        }
        line.clear();
    }
    return out;
}

TEST_F(VekctlTest, JsonOutReadBackInGivesTheSameRecord) {
    // Every byte patterned: texts with bytes above 0x7f and NULs in the middle.
    const std::string source = dir.file("source.tmp");
    WriteBytes(source, RecordBytes(PatternRecord(3)));
    const ToolResult out = Run({"show", source, "--json"});
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_EQ(out.out.front(), '{');
    const std::string jsonFile = dir.file("record.json");
    WriteBytes(jsonFile, std::vector<unsigned char>(out.out.begin(), out.out.end()));

    // The target's sequence 20 and keptValue 77 are set apart from the source's, so the result
    // shows which side each came from: 77 stays, 20 becomes 21, and the JSON's own two values are
    // not used.
    Store(Initial(0, 20, 77));
    const ToolResult in = Run({"set", path, "--from-json", jsonFile});
    ASSERT_EQ(in.status, 0) << in.err;
    CtrlRecord expected = PatternRecord(3);
    expected.keptValue = 77; // carried over from the file
    expected.sequence = 21;  // stamped
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected));
    // An ignored keptValue is a note on standard error and not a failure: the status above is
    // still 0.
    EXPECT_NE(in.err.find("keptValue " + std::to_string(PatternRecord(3).keptValue) +
                          " from the JSON input was not written"),
              std::string::npos)
        << in.err;

    const ToolResult again = Run({"show", path, "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The second dump comes from a record that went through JSON once, so equality here means that
    // no text byte was lost or changed on the way out and back.
    EXPECT_EQ(WithoutSetKeys(again.out), WithoutSetKeys(out.out));
    EXPECT_NE(again.out.find("\"keptValue\": 77,"), std::string::npos) << again.out;
}

TEST_F(VekctlTest, JsonFromStandardInputChangesOnlyItsKeysAndMapsCharactersToBytes) {
    Store(Initial(5, 1));
    const ToolResult in = Run({"set", path, "--from-json", "-", "valueB=3"},
                              R"({"valueA": -7, "textA": "\u00e9t\u00e9", "ownerPid": 4294967295,
                                  "keptValue": 0, "sequence": 2})");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.err, "") << "keptValue and sequence match what was written: no note";
    CtrlRecord expected = Initial(4294967295u, 2);
    expected.valueA = -7;
    expected.valueB = 3;
    // Each U+00E9 becomes the single byte 0xe9, not its two-byte UTF-8 form: three characters,
    // three bytes. The rest of textA stays as Initial left it.
    std::memcpy(expected.textA, "\xe9t\xe9", 3);
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected));
}

// --- watch and wait ------------------------------------------------------------------

TEST_F(VekctlTest, WatchReportsAChangeMadeByAnotherProcess) {
    Store(Initial(0, 4));
    auto watch = Start({"watch", path, "--interval", "50", "--count", "1"});
    // The write must not come before this line is printed. A watch that first read the file after
    // the write would start at sequence 5 and wait for a second change that never comes.
    ASSERT_TRUE(watch->WaitForOutput("at sequence 4", 20s)) << watch->Err();
    WriteFromHere(path, [](CtrlRecord& r) {
        r.valueA = 42;
        std::strcpy(r.textB, "new");
    });
    const ToolResult result = watch->Finish(20s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(HasLine(result.out, "sequence 5:")) << result.out;
    EXPECT_TRUE(HasLine(result.out, "  valueA: 0 -> 42")) << result.out;
    EXPECT_TRUE(HasLine(result.out, "  textB: \"\" -> \"new\"")) << result.out;
    EXPECT_TRUE(HasLine(result.out, "  sequence: 4 -> 5")) << result.out;
    EXPECT_EQ(result.out.find("valueB"), std::string::npos) << "unchanged fields are not listed";
}

TEST_F(VekctlTest, WatchJsonPrintsOneObjectPerChangeAndStopsAfterCount) {
    Store(Initial(0, 10));
    auto watch = Start({"watch", path, "--interval", "20", "--count", "2", "--json"});
    ASSERT_TRUE(watch->WaitForOutput("\"record\"", 20s)) << watch->Err();
    WriteFromHere(path, [](CtrlRecord& r) { r.valueC = -3; });
    // The second write waits until the first has been reported. Without this, both could fall
    // between two looks and be reported as one change with a missed write, and --count 2 would not
    // be reached.
    ASSERT_TRUE(watch->WaitForOutput("\"sequence\":11,", 20s)) << watch->Out();
    WriteFromHere(path, [](CtrlRecord& r) { r.tailValue[7] = 0xab; });
    const ToolResult result = watch->Finish(20s);
    EXPECT_EQ(result.status, 0) << result.err;
    // The text pins the form as well as the values: only changed fields appear, each with its old
    // and new value, and the sequence is among the changes because every Set moves it.
    EXPECT_NE(result.out.find(R"({"sequence":11,"changes":{"valueC":{"old":0,"new":-3},)"
                              R"("sequence":{"old":10,"new":11}}})"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(R"("tailValue":{"old":"0000000000000000","new":"00000000000000ab"})"),
              std::string::npos)
        << result.out;
    // One line for the record the watch starts from and one for each of the two changes.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3) << result.out;
}

// Ctrl-C ends a watch (status 0, how many changes it saw) and a wait (status
// 130) at once, though their fall-back period is an hour: the signal cancels
// the sleep itself.
TEST_F(VekctlTest, InterruptEndsASleepingWatchOrWaitAtOnce) {
    // On Windows Interrupt() returns false and HoldsWatchWakeUp is false too, so neither the loop
    // nor the signal below could succeed there.
    REQUIRE(WhyNoInterrupt());
    struct Case {
        std::vector<std::string> args; // after the path
        int status;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{"watch", "--interval", "3600000"}, 0, "vekctl: watch stopped after 0 change(s)\n"},
             {{"wait", "--after", "1", "--interval", "3600000"},
              130,
              "vekctl: interrupted while waiting for a sequence other than 1\n"}}) {
        Store(Initial(0, 1));
        // The path goes between the command and its options: {"watch", "--interval", "3600000"}
        // becomes watch PATH --interval 3600000.
        std::vector<std::string> args{c.args[0], path};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        auto tool = Start(args);
        // The signal is meant for a tool that has already set up its watch. Polling for that, for
        // at most 20 s, replaces a fixed delay that a slow machine could outlast; sent earlier,
        // the signal would test the start-up instead.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!HoldsWatchWakeUp(tool->Pid()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(HoldsWatchWakeUp(tool->Pid())) << c.args[0] << tool->Err();
        std::this_thread::sleep_for(100ms); // asleep by now, most likely: either way it must end
        const auto interrupted = std::chrono::steady_clock::now();
        ASSERT_TRUE(tool->Interrupt());
        const ToolResult result = tool->Finish(30s);
        EXPECT_EQ(result.status, c.status) << c.args[0] << result.err;
        EXPECT_EQ(result.err, c.message) << c.args[0];
        // Ten seconds leaves ample room for a loaded machine and is still far below the hour that
        // a sleep not ended by the signal would take.
        EXPECT_LT(SecondsSince(interrupted), 10.0) << c.args[0];
        EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 1))) << c.args[0];
    }
}

TEST_F(VekctlTest, WaitReturnsAtOnceForAnotherSequenceAndTimesOutOnTheSame) {
    Store(Initial(0, 5));
    // The file already differs from 4, so there is nothing to wait for, and the sequence found is
    // printed.
    const ToolResult other = Run({"wait", path, "--after", "4"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "5\n");

    const ToolResult same = Run({"wait", path, "--after", "5", "--timeout", "1"});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("timed out after 1 s waiting for a sequence other than 5"),
              std::string::npos)
        << same.err;
    EXPECT_EQ(same.out, "");
    // The lower bound is a little under the one second asked for, to allow for clock granularity;
    // it shows that the wait did not give up early. The upper bound includes starting the process.
    EXPECT_GT(same.seconds, 0.9);
    EXPECT_LT(same.seconds, 15.0);
}

// The wait sleeps until the write: its fall-back period of an hour plays no
// part.  (The bound is generous; a wait that polled would take the hour.)
TEST_F(VekctlTest, WaitWakesPromptlyWhenAnotherProcessWrites) {
    Store(Initial(0, 5));
    // The tool's own limit of 600 s is longer than the 60 s given to Finish, so a wait that misses
    // the write is killed and fails on its status, and cannot pass as an ordinary timeout.
    auto wait = Start({"wait", path, "--after", "5", "--timeout", "600", "--interval", "3600000"});
    std::this_thread::sleep_for(1s); // most likely asleep by now (either way it must see the write)
    const auto written = std::chrono::steady_clock::now();
    WriteFromHere(path, [](CtrlRecord& r) { r.valueA = 1; });
    const ToolResult result = wait->Finish(60s);
    EXPECT_EQ(result.status, 0) << result.err;
    // The library's write moves 5 to 6, and wait prints the sequence it woke for.
    EXPECT_EQ(result.out, "6\n");
    EXPECT_LT(SecondsSince(written), 15.0);
}

// Every write the watch sees is reported on its own, with nothing missed
// between them, though the fall-back period is an hour.
TEST_F(VekctlTest, WatchReportsEachOfSeveralSpacedWrites) {
    constexpr int kWrites = 5;
    Store(Initial(0, 20));
    // --count equals the number of writes, so the watch ends by itself only if each write was
    // reported as a change of its own.
    auto watch =
        Start({"watch", path, "--interval", "3600000", "--count", std::to_string(kWrites)});
    ASSERT_TRUE(watch->WaitForOutput("at sequence 20", 20s)) << watch->Err();
    for (int i = 1; i <= kWrites; ++i) {
        WriteFromHere(path, [](CtrlRecord& r) { r.valueB += 10; });
        // The colon directly followed by a newline matters: a report that covers missed writes
        // goes on with a remark after the colon and would not match. Waiting here also keeps the
        // next write from joining this one.
        ASSERT_TRUE(watch->WaitForOutput("sequence " + std::to_string(20 + i) + ":\n", 20s))
            << i << "\n"
            << watch->Out() << watch->Err();
    }
    const ToolResult result = watch->Finish(20s);
    EXPECT_EQ(result.status, 0) << result.err;
    // valueB starts at 0 and grows by 10, so write i must show 10 * (i - 1) -> 10 * i, for example
    // 20 -> 30 for the third. A merged pair of writes would leave two of these lines out and show
    // a step of 20.
    for (int i = 1; i <= kWrites; ++i) {
        EXPECT_TRUE(HasLine(result.out, "  valueB: " + std::to_string(10 * (i - 1)) + " -> " +
                                            std::to_string(10 * i)))
            << result.out;
    }
    EXPECT_EQ(result.out.find("earlier write"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

// --- paths that hold no record ---------------------------------------------------------

enum class PathKind { Missing, Empty, Directory };

// One row of the table below: what stands at the path, the command to run on it, and what the
// command must answer.
struct PathCase {
    const char* name;
    // Decides what the test puts at the path before the run; for Missing it puts nothing there.
    PathKind kind;
    std::vector<std::string> args; // PATH stands for the path
    int status;
    std::string message; // in standard error ("" when the command succeeds); PATH replaced
};

// googletest finds this by argument-dependent lookup and uses it when it prints the parameter.
// Without it a failure would show the struct's raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Adds the row to the ordinary fixture, so these tests have Run, Store and the temporary directory
// as well.
class VekctlPathTest : public VekctlTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(VekctlPathTest, ExitStatusAndMessage) {
    const PathCase& c = GetParam();
    const std::string target = dir.file("target");
    if (c.kind == PathKind::Empty) WriteBytes(target, {});
    if (c.kind == PathKind::Directory) fs::create_directory(target);
    std::vector<std::string> args;
    // Only an argument that is exactly PATH is replaced; the word inside a longer argument would
    // be passed on as it stands.
    for (const std::string& a : c.args) args.push_back(a == "PATH" ? target : a);
    const ToolResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string message = c.message;
    // Replaces the first PATH only, which is enough as long as a message names the path once.
    if (const auto at = message.find("PATH"); at != std::string::npos)
        message.replace(at, 4, target);
    // An empty message demands a silent standard error, not merely an unchecked one. The rows
    // check_empty and check_directory use this although their status is not 0, because check gives
    // its findings on standard output.
    if (message.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // Nothing is created and nothing is written.
    if (c.kind == PathKind::Missing) {
        EXPECT_FALSE(FileExists(target));
    }
    if (c.kind == PathKind::Empty) {
        EXPECT_EQ(ReadBytes(target).size(), 0u);
    }
}

// The newline is part of the expected text, so nothing may follow the message on its line.
const char kNoFile[] = "vekctl: no control file at PATH\n";
const char kNoWholeRecord[] =
    "vekctl: PATH holds no whole record: 0 bytes, fewer than a record's 1752; "
    "--partial reads it anyway\n";

// The statuses tell the causes apart: 3 for a file without a whole record, 1 for other failures,
// and 4 where 1 already has a meaning of its own, which is the timeout of wait and "the records
// differ" of diff. Each row's name becomes part of the test's name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, VekctlPathTest,
    ::testing::Values(
        PathCase{"show_missing", PathKind::Missing, {"show", "PATH"}, 1, kNoFile},
        PathCase{"show_json_missing", PathKind::Missing, {"show", "PATH", "--json"}, 1, kNoFile},
        PathCase{"watch_missing", PathKind::Missing, {"watch", "PATH", "--count", "1"}, 1, kNoFile},
        // 1 is wait's timeout: its failures are 4.
        PathCase{"wait_missing",
                 PathKind::Missing,
                 {"wait", "PATH", "--after", "1", "--timeout", "5"},
                 4,
                 kNoFile},
        PathCase{"wait_next_missing", PathKind::Missing, {"wait", "PATH"}, 4, kNoFile},
        PathCase{"get_missing", PathKind::Missing, {"get", "PATH", "valueA"}, 1, kNoFile},
        PathCase{"save_missing", PathKind::Missing, {"save", "PATH", "kept.rec"}, 1, kNoFile},
        PathCase{"diff_missing", PathKind::Missing, {"diff", "PATH", "PATH"}, 4, kNoFile},
        PathCase{"check_missing", PathKind::Missing, {"check", "PATH"}, 1, kNoFile},
        PathCase{"set_missing", PathKind::Missing, {"set", "PATH", "valueA=1"}, 1, kNoFile},
        // The server check passes; no whole record is there.
        PathCase{"check_empty", PathKind::Empty, {"check", "PATH"}, 3, ""},
        PathCase{"show_empty", PathKind::Empty, {"show", "PATH"}, 3, kNoWholeRecord},
        PathCase{"get_empty", PathKind::Empty, {"get", "PATH", "sequence"}, 3, kNoWholeRecord},
        PathCase{"save_empty", PathKind::Empty, {"save", "PATH", "kept.rec"}, 3, kNoWholeRecord},
        PathCase{
            "set_empty",
            PathKind::Empty,
            {"set", "PATH", "valueA=1"},
            1,
            "cannot set PATH: code 4, short file: it holds fewer than 1752 bytes (CTRL_ERR_READ)"},
        PathCase{
            "watch_empty", PathKind::Empty, {"watch", "PATH", "--count", "1"}, 3, kNoWholeRecord},
        PathCase{"check_directory", PathKind::Directory, {"check", "PATH"}, 1, ""},
        PathCase{"show_directory",
                 PathKind::Directory,
                 {"show", "PATH"},
                 1,
                 "PATH is a directory, not a control file"},
        PathCase{"set_directory",
                 PathKind::Directory,
                 {"set", "PATH", "valueA=1"},
                 1,
                 "PATH is a directory, not a control file"},
        PathCase{"init_directory",
                 PathKind::Directory,
                 {"init", "PATH"},
                 1,
                 "refusing to initialise PATH: it is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bad input -------------------------------------------------------------------------
//
// How each bad value is refused is checked in process (set_input_test.cpp);
// these rows show end to end that a refusal exits with status 2, writes
// nothing to standard output and leaves the file as it was, and cover what
// only the tool itself checks (the command line, reading the JSON input).

struct BadInputCase {
    const char* name;
    std::vector<std::string> args; // after "set PATH"; JSON stands for a file holding `json`
    std::string json;
    // Searched for as a part of standard error, so a row may give only the telling piece of a
    // longer message.
    std::string message;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class VekctlBadInputTest : public VekctlTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(VekctlBadInputTest, IsRefusedWithStatusTwoAndChangesNothing) {
    const BadInputCase& c = GetParam();
    // A patterned record is used so that even a single field cleared or set by a refused command
    // shows in the final comparison.
    Store(PatternRecord(21));
    const std::string jsonFile = dir.file("input.json");
    // The file is written for every row, empty where the row has no JSON; only a row that passes
    // JSON as an argument hands it to the tool.
    WriteBytes(jsonFile, std::vector<unsigned char>(c.json.begin(), c.json.end()));
    std::vector<std::string> args{"set", path};
    for (const std::string& a : c.args) args.push_back(a == "JSON" ? jsonFile : a);
    const ToolResult r = Run(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Also compares the sequence: a Set that wrote the old values back unchanged would still have
    // moved it on and would fail here.
    EXPECT_EQ(ReadBytes(path), RecordBytes(PatternRecord(21)));
}

// Several rows put valid input before the bad item, as in valueA=1 textA=ok valueB=x. With the
// unchanged-file check they show that everything is checked before anything is written. 2147483648
// is one more than a signed 32-bit field holds, and 70000 characters are more than the 65536 bytes
// of 64 KiB. Repeated names are refused even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Set, VekctlBadInputTest,
    ::testing::Values(
        BadInputCase{
            "unknown_field", {"nope=1"}, "", "unknown field \"nope\" (fields: ownerPid, valueA"},
        BadInputCase{"no_equals", {"valueA"}, "", "expected FIELD=VALUE, got \"valueA\""},
        BadInputCase{
            "field_misspelt", {"valuea=1"}, "", "unknown field \"valuea\" (did you mean valueA?)"},
        BadInputCase{"not_a_number", {"valueA=12x"}, "", "valueA: \"12x\" is not a number"},
        BadInputCase{"kept_value",
                     {"keptValue=1"},
                     "",
                     "keptValue cannot be set: every Set carries keptValue over from the file"},
        BadInputCase{"good_then_bad",
                     {"valueA=1", "textA=ok", "valueB=x"},
                     "",
                     "valueB: \"x\" is not a number"},
        BadInputCase{"if_sequence_not_a_number",
                     {"valueA=1", "--if-sequence", "7x"},
                     "",
                     "--if-sequence: \"7x\" is not a number"},
        BadInputCase{"if_sequence_too_big",
                     {"valueA=1", "--if-sequence", "2147483648"},
                     "",
                     "--if-sequence: \"2147483648\" does not fit a signed 32-bit field"},
        BadInputCase{"nothing", {}, "", "nothing to set"},
        BadInputCase{
            "field_twice", {"valueA=-5", "valueA=6"}, "", "valueA is given more than once"},
        BadInputCase{"field_twice_same_value",
                     {"textA=x", "valueB=1", "textA=x"},
                     "",
                     "textA is given more than once"},
        BadInputCase{
            "json_malformed", {"--from-json", "JSON"}, R"({"valueA": 1,)", "malformed JSON in"},
        BadInputCase{"json_bad_after_good",
                     {"--from-json", "JSON"},
                     R"({"valueA": 9, "starMark": "2"})",
                     "starMark: odd number of hex digits"},
        BadInputCase{"json_too_long",
                     {"--from-json", "JSON"},
                     "{\"textA\": \"" + std::string(70000, 'a') + "\"}",
                     "is longer than 64 KiB"},
        BadInputCase{"json_key_twice",
                     {"--from-json", "JSON"},
                     R"({"valueA": 1, "valueB": 2, "valueA": 3})",
                     "gives the key \"valueA\" more than once"},
        BadInputCase{"json_key_twice_same_value",
                     {"--from-json", "JSON"},
                     R"({"textA": "x", "textA": "x"})",
                     "gives the key \"textA\" more than once"},
        BadInputCase{"json_ignored_key_twice",
                     {"--from-json", "JSON"},
                     R"({"sequence": 1, "sequence": 1})",
                     "gives the key \"sequence\" more than once"},
        BadInputCase{"json_directory",
                     {"--from-json", "."},
                     "",
                     "cannot read the JSON input .: it is a directory"},
        BadInputCase{"json_missing_file",
                     {"--from-json", "no-such-file.json"},
                     "",
                     "cannot read the JSON input no-such-file.json: no such file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Usage errors of the command line itself.
TEST_F(VekctlTest, CommandLineMistakesExitWithStatusTwo) {
    Store(Initial(0, 1));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", path},
        {"show"},
        {"show", path, "--bogus"},
        {"show", path, "--json", "--raw"},
        {"wait", path, "--after", "1", "--exists"},
        {"wait", path, "--after", "abc"},
        {"get", path},
        {"get", path, "valueA", "nope"},
        {"diff", path},
        {"save", path},
        {"restore", path},
        {"top", path}, // standard output is no terminal
        {"watch", path, "--interval", "0"},
    };
    // The table mixes missing arguments, unknown names, options that exclude each other and values
    // out of range, and each must give status 2 with some message. The runner sends standard
    // output to a file, which is why top can be among them.
    for (const auto& args : cases) {
        const ToolResult r = Run(args);
        std::string shown;
        for (const auto& a : args) shown += " " + a;
        EXPECT_EQ(r.status, 2) << "vekctl" << shown << "\n" << r.err;
        EXPECT_NE(r.err, "") << "vekctl" << shown;
    }
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 1)));
}

TEST_F(VekctlTest, HelpOnEveryCommandAndVersion) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"show", "--help"},
                                               {"set", "--help"},
                                               {"watch", "--help"},
                                               {"wait", "--help"},
                                               {"check", "--help"},
                                               {"init", "--help"},
                                               {"get", "--help"},
                                               {"diff", "--help"},
                                               {"save", "--help"},
                                               {"restore", "--help"},
                                               {"top", "--help"}}) {
        const ToolResult r = Run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        // Help that was asked for goes to standard output with status 0, whereas the mistakes in
        // the test above must write to standard error.
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << args[0] << r.out;
    }
    const ToolResult set = Run({"set", "--help"});
    EXPECT_NE(set.out.find("a shorter text is NUL-padded to the field's end"), std::string::npos)
        << set.out;
    // The row gives offset and size: 1744 + 8 = 1752, so tailValue ends exactly at the record's
    // end.
    EXPECT_NE(set.out.find("tailValue   1744    8  bytes (hex)"), std::string::npos) << set.out;

    const ToolResult version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    // The adjacent literals are joined at compile time, so VEKCTL_EXPECTED_VERSION has to be
    // defined as a quoted string.
    EXPECT_NE(version.out.find("vekctl " VEKCTL_EXPECTED_VERSION), std::string::npos)
        << version.out;
}

// --- init --------------------------------------------------------------------------------

TEST_F(VekctlTest, InitWritesAnInitialRecordContinuingTheFileNumbering) {
    // With no record to continue, the numbering starts at 1.
    const ToolResult fresh = Run({"init", path, "--owner", "1234"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(1234, 1)));

    CtrlRecord old = PatternRecord(5);
    // Left patterned, ownerPid could happen to name a live process, and init would then refuse.
    old.ownerPid = 0; // names no process
    old.sequence = 41;
    Store(old);
    const ToolResult again = Run({"init", path, "--owner", "99"});
    ASSERT_EQ(again.status, 0) << again.err;
    // Only the numbering survives, 41 becoming 42. The expected record has keptValue 0, so init
    // does not carry the old one over as a Set does.
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(99, 42)));
    EXPECT_NE(again.out.find("ownerPid 99, sequence 42"), std::string::npos) << again.out;

    WriteBytes(path, {}); // empty: simply filled
    const ToolResult empty = Run({"init", path, "--owner", "8"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(8, 1)));

    // Three bytes are too few to hold a sequence, so the forced run further down starts again at 1
    // instead of continuing a number.
    WriteBytes(path, {1, 2, 3}); // neither empty nor a record: only with --force
    const ToolResult refused = Run({"init", path, "--owner", "7"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("it holds 3 bytes, neither 0 nor a record's 1752"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadBytes(path), (std::vector<unsigned char>{1, 2, 3}));
    const ToolResult shortFile = Run({"init", path, "--owner", "7", "--force"});
    ASSERT_EQ(shortFile.status, 0) << shortFile.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(7, 1)));
}

TEST_F(VekctlTest, InitRefusesWhileTheRecordedOwnerRunsUnlessForced) {
    // A real process is needed because init looks at whether the recorded id is running. The
    // helper only sleeps, for far longer than the test takes, and is killed at the end.
    Child owner({PeerProgram().string(), "sleep", "60000"});
    CtrlRecord r = Initial(owner.pid(), 3);
    r.valueA = 17;
    Store(r);

    const ToolResult refused = Run({"init", path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(
                  "code 2, the recorded owner is still running (CTRL_ERR_OWNER_ALIVE): process " +
                  std::to_string(owner.pid())),
              std::string::npos)
        << refused.err;
    // valueA 17 and sequence 3 are still there, so the refusal came before any write.
    EXPECT_EQ(ReadBytes(path), RecordBytes(r));

    const ToolResult show = Run({"show", path});
    EXPECT_TRUE(HasLine(show.out, "ownerPid   " + std::to_string(owner.pid()) + " (running)"))
        << show.out;

    const ToolResult forced = Run({"init", path, "--force", "--owner", "55"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // Force replaces the record but still continues its numbering: 3 becomes 4.
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(55, 4)));
    owner.Kill();
}

// vekctl init and a host's attach at the same moment, on a file with no
// owner: init's record names a running process, so exactly one of the two
// may write, and the file names the one that did.  The host waits at a gate
// that opens as init starts, and stays until the end (a second gate).
TEST_F(VekctlTest, InitBesideAHostsAttachLetsOneOfThemWrite) {
    // The id that init is to record must belong to a live process: if init writes first, the host
    // has to find a running owner and fail. This process therefore outlasts all the rounds.
    Child owner({PeerProgram().string(), "sleep", "120000"});
    const std::string ownerPid = std::to_string(owner.pid());
    constexpr int kRounds = 5;
    int hostWon = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round gets its own directory, so that no record or gate file of an earlier round
        // can decide this one.
        TempDir place;
        // The host is given no control-file path among its arguments. Its copy stands in the same
        // directory as the vek_ctrl.tmp that init is told to use, and the record read after the
        // race shows whether it wrote there.
        const fs::path host = fs::canonical(place.path()) / ProgramFileName("host");
        fs::copy_file(HelperProgram("vek_attach_host"), host);
        const std::string ctrl = (fs::canonical(place.path()) / "vek_ctrl.tmp").string();
        // The files are the signals between this test and the host: `go` opens the first gate, the
        // host makes `attached` once its attempt is over, `release` lets it end, and `results`
        // receives its report.
        const fs::path go = place.path() / "go", attached = place.path() / "attached",
                       release = place.path() / "release", results = place.path() / "results";
        Child attaching({host.string(), results.string(), "go:gate", go.string(), "attach:attach",
                         "mark:mark", attached.string(), "release:gate", release.string()});
        // init is started first and the gate opened straight after it, so the two attempts overlap
        // as closely as two processes can be made to. Which one wins is left open on purpose.
        auto init = Start({"init", ctrl, "--owner", ownerPid});
        WriteBytes(go.string(), {});
        const ToolResult initResult = init->Finish(60s);
        // The mark comes after the attach step whether that succeeded or not, so from here on both
        // sides have made their attempt and the record can be read. The host is released only
        // later, so it was still running while init judged the owner.
        ASSERT_TRUE(WaitForFile(attached, 120s));
        const CtrlRecord now = RecordFromBytes(ReadBytes(ctrl));
        WriteBytes(release.string(), {});
        ASSERT_EQ(attaching.Wait(), 0);
        std::ifstream in(results);
        const std::string report((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        const bool hostAttached = report.find("\nattach.null=0") != std::string::npos;
        // The two booleans must differ: equal and true would mean that both wrote, equal and false
        // that neither did.
        EXPECT_NE(hostAttached, initResult.status == 0) << "both or neither wrote\n"
                                                        << initResult.err << report;
        if (hostAttached) {
            ++hostWon;
            EXPECT_EQ(now.ownerPid, attaching.pid());
            EXPECT_NE(initResult.err.find("(CTRL_ERR_OWNER_ALIVE): process " +
                                          std::to_string(attaching.pid())),
                      std::string::npos)
                << initResult.err;
        } else {
            EXPECT_EQ(now.ownerPid, owner.pid());
            EXPECT_NE(report.find("\nattach.error=2\n"), std::string::npos) << report;
        }
        // One write on a file without a record gives sequence 1; a second write on top of it would
        // have made it 2.
        EXPECT_EQ(now.sequence, 1);
    }
    // Reported and not checked, since either order is right. The figure tells whether the rounds
    // really covered both outcomes.
    RecordProperty("host_attached_first", hostWon);
    owner.Kill();
}

// --- the record held locked by another process ------------------------------------------------

TEST_F(VekctlTest, LockedRecordGivesUpAfterTheLastAttemptWithTheCause) {
    Store(Initial(0, 2));
    // The holder keeps the lock for 30 s. The counted build does not really pause, so all its
    // attempts are over long before that.
    Child holder = StartLockHolder(path, 30000);
    // vekctl's build whose pauses return at once and which counts the lock
    // attempts and pauses (tests/vekctl/counted_pauses.cpp); the nine
    // seconds themselves are lock_wait_test's.
    const ToolResult r =
        RunTool(dir.path(), {VEKCTL_COUNTED_PROGRAM, "set", path, "valueA=5"}, {}, 60s);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("vekctl: cannot set " + path +
                         ": code 7, the record stayed locked through ten attempts"),
              std::string::npos)
        << r.err;
    // Said at the first refusal, not after nine seconds of silence.
    EXPECT_NE(r.err.find("vekctl: record locked by another process, retrying for up to 9 s\n"),
              std::string::npos)
        << r.err;
    // One wait of every attempt, a pause after each refused one but the last.
    EXPECT_TRUE(HasLine(r.err, "vekctl_counted: " + std::to_string(vek::kLockAttempts) +
                                   " lock attempts, " + std::to_string(vek::kLockAttempts - 1) +
                                   " pauses"))
        << r.err;
    EXPECT_EQ(r.out, "");
    // The lock is released before the file is read, because on Windows a range locked through
    // another handle cannot be read.
    holder.Kill();
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 2)));
}

// --- numbers and durations on the command line ------------------------------------------

struct OptionCase {
    // The path is a fixed word here because the table is written out before the arguments are
    // built.
    std::vector<std::string> args; // PATH stands for the path
    std::string message;
};

TEST_F(VekctlTest, NumbersAndDurationsOutsideTheirRangeAreRefusedAtOnceWithTheRange) {
    Store(Initial(0, 1));
    // 31536000 is 365 * 24 * 3600. Some rows repeat only this range and leave out the quoted
    // value.
    const std::string timeoutRange = "is not a duration in seconds from 0 to 31536000 (a year)";
    // The wait rows ask for a sequence other than 1 while the file holds 1. If a bad option were
    // let through, the command would really wait, and the time limit in the loop would show it.
    const std::vector<OptionCase> cases = {
        {{"wait", "PATH", "--after", "1", "--timeout", "-1"}, "--timeout: \"-1\" " + timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", "nan"},
         "--timeout: \"nan\" " + timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", "inf"},
         "--timeout: \"inf\" " + timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", "1e3"},
         "--timeout: \"1e3\" " + timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", "9300000000"},
         "--timeout: \"9300000000\" " + timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", "99999999999999999999999"}, timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", "0x1"},
         "--timeout: \"0x1\" " + timeoutRange},
        {{"wait", "PATH", "--after", "1", "--timeout", ""}, timeoutRange},
        {{"wait", "PATH", "--after", "1", "--interval", "1.5"},
         "--interval: \"1.5\" is not a number (decimal, or hex with 0x); expected 1 .. 3600000 "
         "milliseconds"},
        {{"watch", "PATH", "--interval", "0"},
         "--interval: \"0\" does not fit 1 .. 3600000 milliseconds"},
        {{"watch", "PATH", "--interval", "3600001"}, "does not fit 1 .. 3600000 milliseconds"},
        {{"watch", "PATH", "--count", "-1"}, "--count: \"-1\" does not fit 0 .. 4294967295"},
        {{"wait", "PATH", "--after", "2147483648"},
         "--after: \"2147483648\" does not fit a signed 32-bit field"},
        {{"wait", "PATH", "--after", "0x1ffffffff"}, "(hex takes at most 8 digits)"},
        {{"init", "PATH", "--owner", "-1"},
         "--owner: \"-1\" does not fit an unsigned 32-bit field"},
    };
    for (const OptionCase& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(a == "PATH" ? path : a);
            shown += " " + a;
        }
        const ToolResult r = Run(args);
        EXPECT_EQ(r.status, 2) << "vekctl" << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "vekctl" << shown << "\n" << r.err;
        EXPECT_LT(r.seconds, 10.0) << "vekctl" << shown;
    }
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 1)));

    // The same rules where they are good: hex for sequence numbers (the field's
    // 32-bit pattern) and fractions of a second.
    Store(Initial(0, -1));
    // 0xfffffffe read as a 32-bit pattern is -2. The file holds -1, which differs, so the wait
    // returns at once and prints the sequence in decimal.
    const ToolResult hex = Run({"wait", path, "--after", "0xfffffffe", "--timeout", "0.25"});
    EXPECT_EQ(hex.status, 0) << hex.err;
    EXPECT_EQ(hex.out, "-1\n");
    // Here --after equals the file's sequence, so only the timeout can end the wait. The interval
    // 0x10 is 16 ms, which shows that hex is accepted there too.
    const ToolResult fraction =
        Run({"wait", path, "--after", "-1", "--timeout", "0.25", "--interval", "0x10"});
    EXPECT_EQ(fraction.status, 1);
    EXPECT_NE(fraction.err.find("timed out after 0.25 s"), std::string::npos) << fraction.err;
    // 0 looks once.
    const ToolResult once = Run({"wait", path, "--after", "-1", "--timeout", "0"});
    EXPECT_EQ(once.status, 1) << once.err;
    EXPECT_NE(once.err.find("timed out after 0 s waiting for a sequence other than -1 (the record "
                            "still has it)"),
              std::string::npos)
        << once.err;
    EXPECT_LT(once.seconds, 10.0);
    // A timeout of 0 still makes the one look, so a sequence that already differs counts as
    // success and not as a timeout.
    const ToolResult onceOther = Run({"wait", path, "--after", "7", "--timeout", "0"});
    EXPECT_EQ(onceOther.status, 0) << onceOther.err;
    EXPECT_EQ(onceOther.out, "-1\n");
}

TEST_F(VekctlTest, MistypedCommandIsAnsweredWithTheClosestOne) {
    const ToolResult r = Run({"shwo", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown command \"shwo\"; did you mean \"show\"?"), std::string::npos)
        << r.err;
    const ToolResult far = Run({"frobnicate", path});
    EXPECT_EQ(far.status, 2);
    // A word that is close to no command gets the list without a suggestion.
    EXPECT_EQ(far.err.find("did you mean"), std::string::npos) << far.err;
    EXPECT_NE(
        far.err.find("commands: show, get, set, watch, wait, diff, save, restore, top, check, "
                     "init"),
        std::string::npos)
        << far.err;
}

TEST_F(VekctlTest, FieldTableOnlyInTheHelpOfSet) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"show", "--help"},
                                               {"watch", "--help"},
                                               {"wait", "--help"},
                                               {"check", "--help"},
                                               {"init", "--help"},
                                               {"get", "--help"},
                                               {"diff", "--help"},
                                               {"top", "--help"}}) {
        const ToolResult r = Run(args);
        EXPECT_EQ(r.status, 0);
        // The heading of the field table is searched for, not the field names, since those may
        // well occur in the help of other commands.
        EXPECT_EQ(r.out.find("Fields (offset, size, kind)"), std::string::npos) << args[0] << "\n"
                                                                                << r.out;
    }
    const ToolResult wait = Run({"wait", "--help"});
    EXPECT_NE(wait.out.find("--interval"), std::string::npos) << wait.out;
}

// --- set within one lock, --if-sequence --------------------------------------------------

TEST_F(VekctlTest, SetIfSequenceWritesOnlyWhileTheFileHoldsThatSequence) {
    CtrlRecord r = Initial(0, 7);
    // A value other than the initial one, so that the last comparison shows that a conditional Set
    // leaves the other fields alone.
    r.valueB = 3;
    Store(r);
    const ToolResult stale = Run({"set", path, "valueA=1", "--if-sequence", "6"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("not written: " + path + " holds sequence 7, not 6 (--if-sequence)"),
              std::string::npos)
        << stale.err;
    EXPECT_EQ(stale.out, "");
    // A stale expectation must not write at all: even the sequence is still 7.
    EXPECT_EQ(ReadBytes(path), RecordBytes(r));

    const ToolResult current = Run({"set", path, "valueA=1", "--if-sequence", "7"});
    ASSERT_EQ(current.status, 0) << current.err;
    r.valueA = 1;
    r.sequence = 8; // one above the file's
    EXPECT_EQ(ReadBytes(path), RecordBytes(r));
}

TEST_F(VekctlTest, SetChangesOnlyAControlFileUnlessForced) {
    // A control file holds nothing or one record.  Any other size is some
    // other file, changed only with --force (the bytes after the record stay).
    const std::string refused =
        " bytes, neither 0 nor a record's 1752 (not a control file?); use --force";
    // For 1751 bytes --force lifts the size check but not the failure: the library still needs a
    // whole record to read, so the status stays 1 and only the reason changes. The files that are
    // longer than a record succeed when forced.
    const struct {
        std::size_t size;
        bool force;
        int status;
        std::string message; // in standard error
    } cases[] = {
        {1751, false, 1, "it holds 1751" + refused},
        {1762, false, 1, "it holds 1762" + refused},
        {3000, false, 1, "it holds 3000" + refused},
        {1751, true, 1, "code 4, short file: it holds fewer than 1752 bytes (CTRL_ERR_READ)"},
        {1762, true, 0,
         "holds 1762 bytes, more than a record's 1752; only the first 1752 are read and written"},
        {3000, true, 0, "holds 3000 bytes"},
        {1752, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.force ? " bytes, --force" : " bytes"));
        std::vector<unsigned char> bytes = RecordBytes(Initial(0, 2));
        // Cuts the record short for 1751 bytes and adds 0xee bytes for the longer sizes. The
        // filler is not zero, so a cleared tail would be noticed.
        bytes.resize(c.size, 0xee);
        WriteBytes(path, bytes);
        std::vector<std::string> args = {"set", path, "valueC=9"};
        if (c.force) args.push_back("--force");
        const ToolResult r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        if (c.status != 0) {
            EXPECT_EQ(ReadBytes(path), bytes) << "the file changed";
            continue;
        }
        CtrlRecord expected = Initial(0, 3);
        expected.valueC = 9;
        std::vector<unsigned char> after = RecordBytes(expected);
        // What follows the record must survive the write. With 1762 bytes, that is the last ten
        // bytes of 0xee.
        after.insert(after.end(), bytes.begin() + CTRL_RECORD_SIZE, bytes.end());
        EXPECT_EQ(ReadBytes(path), after);
    }
}

// --- init and check on files that hold no record -----------------------------------------

TEST_F(VekctlTest, InitRefusesAFileThatIsNoControlFileUnlessForced) {
    std::vector<unsigned char> notes(20000, 'n');
    WriteBytes(path, notes);
    const ToolResult refused = Run({"init", path, "--owner", "5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(
                  "it holds 20000 bytes, neither 0 nor a record's 1752 (not a control file?); "
                  "use --force"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadBytes(path), notes);
    const ToolResult forced = Run({"init", path, "--owner", "5", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // The size is unchanged, so a forced init writes the record into the file and does not cut the
    // file to the record's length.
    EXPECT_EQ(ReadBytes(path).size(), 20000u);
}

TEST_F(VekctlTest, CheckSaysSeparatelyWhetherAWholeRecordIsThere) {
    struct CheckCase {
        std::size_t size;
        std::string wholeLine;
        int status; // 3: the server check passed, no whole record
    };
    for (const CheckCase& c : std::vector<CheckCase>{
             {0, "no whole record: the file holds 0 bytes, a record 1752", 3},
             {100, "no whole record: the file holds 100 bytes, a record 1752", 3},
             {1752, "a whole record (1752 bytes)", 0},
             {1760, "not a control file?  A record and 8 bytes after it (the file holds 1760)",
              3}}) {
        // The contents are no sensible record, only bytes of 1. check judges by size alone, so
        // 1752 such bytes count as a whole record, and 1760 as a record with 8 bytes after it.
        WriteBytes(path, std::vector<unsigned char>(c.size, 1));
        const ToolResult r = Run({"check", path});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(HasLine(
            r.out, path + ": server check ok (exists and can be opened for reading and writing)"))
            << r.out;
        EXPECT_TRUE(HasLine(r.out, path + ": " + c.wholeLine)) << r.out;
        // check opens the file for writing as well, so this makes sure that looking neither grows
        // nor empties it.
        EXPECT_EQ(ReadBytes(path).size(), c.size);
    }
    if (WhyNoFifos() != nullptr) return;
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(MakeFifo(fifo));
    // Opening a FIFO for reading normally blocks until a writer comes. A command that did so would
    // be killed after 30 s and give status -1.
    const ToolResult check = Run({"check", fifo}, {}, 30s);
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_TRUE(HasLine(check.out, fifo + ": no whole record: a FIFO holds no record"))
        << check.out;
    // The reading commands refuse it rather than wait on it for a writer.
    for (const char* command : {"show", "set", "watch", "init"}) {
        std::vector<std::string> args{command, fifo};
        if (std::string(command) == "set") args.push_back("valueA=1");
        const ToolResult r = Run(args, {}, 30s);
        EXPECT_EQ(r.status, 1) << command << r.err;
        EXPECT_NE(r.err.find("a FIFO"), std::string::npos) << command << r.err;
    }
}

// --- watch counts the writes it did not see ------------------------------------------------

// Writes the watch did not see are counted from the sequence.  Here one write
// moves the sequence on by three, as three writes between two looks leave it.
TEST_F(VekctlTest, WatchSaysHowManyWritesFellBetweenTwoLooks) {
    for (const bool json : {false, true}) {
        Store(Initial(0, 4));
        std::vector<std::string> args{"watch", path, "--count", "1"};
        if (json) args.push_back("--json");
        auto watch = Start(args);
        ASSERT_TRUE(watch->WaitForOutput(json ? "\"record\"" : "at sequence 4", 20s))
            << watch->Err();
        // Stored directly and not through the library, because only then can one write take the
        // sequence from 4 to 7. The difference of 3 is one write that was seen and 2 that were
        // missed.
        CtrlRecord third = Initial(0, 7);
        third.valueA = 3;
        Store(third);
        const ToolResult result = watch->Finish(30s);
        EXPECT_EQ(result.status, 0) << result.err;
        if (json) {
            EXPECT_NE(result.out.find(R"("sequence":7,"changes":{"valueA":{"old":0,"new":3},)"
                                      R"("sequence":{"old":4,"new":7}},"missed":2})"),
                      std::string::npos)
                << result.out;
        } else {
            EXPECT_TRUE(HasLine(
                result.out,
                "sequence 7: (2 earlier writes fell between two looks; the fields show the last)"))
                << result.out;
        }
    }
}

// --- hostile input: bounded and quick -------------------------------------------------------

TEST_F(VekctlTest, HugeAndDeepJsonInputIsRefusedQuicklyWithBoundedMemory) {
    Store(PatternRecord(4));
    const std::string deep = dir.file("deep.json");
    // 100000 opening and as many closing brackets make the text about 200000 bytes, so it is over
    // the 64 KiB limit as well as deep. The message expected below is the one for length, so the
    // depth is never what the answer turns on.
    const std::string text =
        "{\"valueA\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    WriteBytes(deep, std::vector<unsigned char>(text.begin(), text.end()));
    std::vector<std::vector<std::string>> inputs = {{"set", path, "--from-json", deep}};
    // An input without an end shows that reading stops at the limit; a tool that first read
    // everything would never answer. EndlessFile is empty where the system offers no such file,
    // and the row is left out.
    if (!EndlessFile().empty()) inputs.push_back({"set", path, "--from-json", EndlessFile()});
    for (const auto& args : inputs) {
        const ToolResult r = Run(args, {}, 60s);
        EXPECT_EQ(r.status, 2) << args[3] << r.err;
        EXPECT_NE(r.err.find("is longer than 64 KiB"), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 200u) << "the input is not echoed";
        EXPECT_LT(r.seconds, 10.0) << args[3];
    }
    // The same input from standard input.
    const ToolResult piped = Run({"set", path, "--from-json", "-"}, text);
    EXPECT_EQ(piped.status, 2) << piped.err;
    EXPECT_NE(piped.err.find("the JSON input in standard input is longer than 64 KiB"),
              std::string::npos)
        << piped.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(PatternRecord(4)));
    // Peak memory of every vekctl this test process has waited for: the
    // largest of them stays small (about 5 MiB here; 1 GB was seen before the
    // cap).  The bound leaves room for a sanitizer build's own memory.
    if (const long peak = PeakChildMemoryKiB(); peak >= 0) {
        std::printf("peak RSS of the children so far: %ld KiB\n", peak);
        // The figure is in KiB, so the bound is 128 MiB. Where the system gives no figure the
        // helper returns -1 and the check is passed over.
        EXPECT_LT(peak, 128L * 1024) << "KiB";
    }
}

TEST_F(VekctlTest, JsonErrorsNameTheFieldAndTypeButNeverTheValue) {
    Store(PatternRecord(4));
    struct JsonCase {
        std::string json;
        std::string message;
    };
    // The doubled backslash leaves a JSON escape in the text, so a tool that decoded the value and
    // echoed it would send a real escape character to the terminal.
    const std::string secret = "SECRET\\u001b[2J";
    for (const JsonCase& c : std::vector<JsonCase>{
             {R"({"valueA": ")" + secret + R"("})",
              "valueA: must be a JSON integer, found a string"},
             {R"({"valueA": [")" + secret + R"("]})",
              "valueA: must be a JSON integer, found an array"},
             {R"({"textA": {"a": ")" + secret + R"("}})",
              "textA: must be a JSON string, found an object"},
             {R"({"tailValue": 1.5})",
              "tailValue: must be a JSON string of hex digits, found a number"},
             {R"({"starMark": ")" + secret + R"("})", "starMark: not hex: character 1"},
             {R"({"valueB": true})", "valueB: must be a JSON integer, found a boolean"},
             {R"([")" + secret + R"("])", "must be one object of fields, not an array"},
             {R"({"valueA": 1, SECRET})", "malformed JSON in"},
         }) {
        const ToolResult r = Run({"set", path, "--from-json", "-"}, c.json);
        EXPECT_EQ(r.status, 2) << c.json;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.json << "\n" << r.err;
        // The field and the kind of the value are enough to find a mistake. The input may hold
        // something private, so no part of the value may appear, not even in the message about
        // malformed JSON.
        EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadBytes(path), RecordBytes(PatternRecord(4)));
}

// --- nothing that can drive a terminal reaches it -------------------------------------------

TEST_F(VekctlTest, NoControlCharacterReachesTheTerminalFromAnyCommand) {
    std::vector<std::string> files = {path};
    if (WhyNoPosixFileNames() == nullptr) files.push_back(dir.file("ctl\x1b[2J.tmp"));
    // Both streams are searched, and FirstControl gives the position of the first offending byte,
    // which then stands in the failure message.
    auto check = [](const std::string& what, const ToolResult& r) {
        EXPECT_EQ(FirstControl(r.out), "") << what << " (standard output)";
        EXPECT_EQ(FirstControl(r.err), "") << what << " (standard error)";
    };
    // The second name, where the system allows it, has an escape sequence in the file name itself,
    // so messages that quote the path are covered as well as those that quote the contents.
    for (const std::string& file : files) {
        Store(HostileRecord(0, 3));
        WriteBytes(file, RecordBytes(HostileRecord(0, 3)));
        const std::string json = dir.file("hostile.json");
        {
            const ToolResult out = Run({"show", file, "--json"});
            ASSERT_EQ(out.status, 0) << out.err;
            check("show --json", out);
            // The dump becomes the input of a later row, so the hostile bytes also travel through
            // set and its list of changes.
            WriteBytes(json, std::vector<unsigned char>(out.out.begin(), out.out.end()));
        }
        // Some of these commands succeed and others are refused. Their statuses are not checked,
        // since only the characters they print matter here: contents, option values, field names
        // and command names are each tried as a carrier.
        const std::vector<std::vector<std::string>> commands = {
            {"show", file},
            {"show", file, "--json", "--ascii"},
            {"show", file, "--raw"},
            {"set", file, "--from-json", json},
            {"set", file,
             "textC=\x1b[2J\x9b"
             "2J\x7f",
             "shortText=\x1b]0;"},
            {"set", file, "textC=\x1b[2J", "--if-sequence", "1"},
            {"set", file, "valueA=\x1b[2J"},
            {"set", file, "\x1b[2J=1"},
            {"set", file, "--from-json", "-"},
            {"wait", file, "--after", "1"},
            {"wait", file, "--after", "\x1b[2J"},
            {"wait", file, "--after", "1", "--timeout",
             "\x9b"
             "2J"},
            {"watch", file, "--count", "\x1b[2J"},
            {"watch", file, "--interval", "\x07"},
            {"check", file},
            {"init", file, "--owner", "\x1b[2J"},
            {"show", file, "--\x1b[2J"},
            {"\x1b[2J", file},
        };
        for (const auto& args : commands) {
            std::string shown;
            for (const auto& a : args) shown += " " + a;
            // Every command gets this standard input, though it is meant for the row with
            // "--from-json -". It holds control characters as JSON escapes, one of them in a value
            // of the wrong type.
            const ToolResult r = Run(
                args, "{\"textA\": \"\\u009b2J\\u001b]0;x\\u0007\", \"valueA\": \"\\u001b[2J\"}");
            check("vekctl" + shown, r);
        }
        // watch and watch --json, with a hostile change between polls.
        for (const bool asJson : {false, true}) {
            std::vector<std::string> args{"watch", file, "--interval", "20", "--count", "1"};
            if (asJson) args.push_back("--json");
            auto watch = Start(args);
            ASSERT_TRUE(watch->WaitForOutput(asJson ? "\"record\"" : "at sequence", 20s))
                << watch->Err();
            // Seven bytes: ESC [ H, then 0x9b 0 m, then DEL. The literal is split after \x9b
            // because a hex escape takes every hex digit that follows, and the 0 would become part
            // of it.
            WriteFromHere(file, [](CtrlRecord& r) {
                std::memcpy(r.textA,
                            "\x1b[H\x9b"
                            "0m\x7f",
                            7);
            });
            const ToolResult result = watch->Finish(20s);
            EXPECT_EQ(result.status, 0) << result.err;
            check(asJson ? "watch --json" : "watch", result);
        }
        // A refused init quotes the file.
        WriteBytes(file, {1, 2, 3});
        // Three bytes are neither an empty file nor a record, so init refuses without --force and
        // its message names the file.
        check("init on a short file", Run({"init", file}));
        std::error_code ec;
        fs::remove(file, ec);
        check("show on a missing file", Run({"show", file}));
    }
}

// --- readers beside a writer -----------------------------------------------------------------

// The bytes of a `show --raw` dump: "OFFSET  XX XX ...  |text|" a line.
std::vector<unsigned char> RawDumpBytes(const std::string& dump) {
    std::vector<unsigned char> bytes;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        // The text column starts with two spaces and a bar. Neither the offset nor the hex digits
        // can contain a bar, so the first match is the right one even when the text shows bars of
        // its own.
        const std::size_t text = line.find("  |");
        // Skips the six-digit offset and the space after it; the stream passes over any further
        // spaces. A line without the text column gives a length of 0 and so no bytes, and the size
        // check in the caller then fails.
        std::istringstream hex(line.substr(7, text == std::string::npos ? 0 : text - 7));
        std::string pair;
        while (hex >> pair)
            bytes.push_back(static_cast<unsigned char>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

// A writer in another process Sets numbered records back to back while show,
// get and watch run again and again: every record they print is one write's,
// whole, and no Set of the writer met a lock (a reader that locked the record
// made each Set that met its lock pause 1000 ms) or took half a second.
TEST_F(VekctlTest, ReadersBesideAWriterSeeWholeRecordsAndNeverMakeItWait) {
    Store(NumberedRecord(0));
    const std::string stop = dir.file("stop");
    const std::string said = dir.file("writer.out");
    // The writer runs until the file `stop` exists. Its standard output goes to a file of its own,
    // to be read once it has ended.
    Child writer({PeerProgram().string(), "writer", path, stop}, StdFiles{{}, said, {}});
    const auto startedBy = std::chrono::steady_clock::now() + 60s;
    // Record 0 was stored before the start, so a valueA other than 0 can only come from the
    // writer. Without this wait the first rounds might run beside no writer at all.
    while (Stored().valueA == 0 && std::chrono::steady_clock::now() < startedBy)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(Stored().valueA, 0) << "the writer never wrote";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ToolResult show = Run({"show", path, "--raw"});
        ASSERT_EQ(show.status, 0) << show.err;
        const std::vector<unsigned char> raw = RawDumpBytes(show.out);
        ASSERT_EQ(raw.size(), sizeof(CtrlRecord)) << show.out;
        // IsNumberedRecord checks that the fields belong to one number. A record put together from
        // two writes would mix two numbers and fail.
        EXPECT_TRUE(IsNumberedRecord(RecordFromBytes(raw))) << "show read a torn record";
        const ToolResult get = Run({"get", path, "valueA", "valueB", "textC"});
        ASSERT_EQ(get.status, 0) << get.err;
        std::istringstream values(get.out);
        long long number = 0, valueB = 0;
        values >> number >> valueB;
        // valueA gives the number of the write, and the rest of the record can be worked out from
        // it. valueB is compared with what that number demands; textC is asked for but not read
        // here.
        const CtrlRecord expected = NumberedRecord(static_cast<std::uint32_t>(number));
        EXPECT_EQ(valueB, expected.valueB) << "get read a torn record: " << get.out;
        const ToolResult watch = Run({"watch", path, "--count", "2", "--json"});
        EXPECT_EQ(watch.status, 0) << watch.err;
        // The record it starts from, then the two changes.
        EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 3) << watch.out;
    }
    // The file's mere existence stops the writer. Its output is read after Wait, when it is
    // complete.
    WriteBytes(stop, {});
    ASSERT_EQ(writer.Wait(), 0);
    const std::vector<unsigned char> output = ReadBytes(said);
    std::istringstream counts(std::string(output.begin(), output.end()));
    std::string word;
    // The starting values are failures on purpose: if the writer printed nothing, refused stays 1
    // and slowestUs stays -1, and the checks below fail instead of passing on zeros.
    unsigned sets = 0, refused = 1;
    long long slowestUs = -1;
    counts >> word >> sets >> word >> refused >> word >> slowestUs;
    EXPECT_EQ(refused, 0u) << "a Set of the writer met a lock, of " << sets;
    EXPECT_GE(slowestUs, 0) << "the writer said nothing";
    // 500000 microseconds is half of the 1000 ms pause that follows a refused lock, so one such
    // pause would be enough to fail.
    EXPECT_LT(slowestUs, 500000) << "a Set of the writer took half a second";
    RecordProperty("writer_sets", static_cast<int>(sets));
}

// --- Ctrl-C while another process holds the lock ---------------------------------------------

TEST_F(VekctlTest, InterruptDuringALockWaitEndsEveryCommandBeforeItWrites) {
    REQUIRE(WhyNoInterrupt());
    const CtrlRecord start = Initial(0, 2);
    Store(start);
    // Holds the lock for two minutes, so that it does not run out while the commands are tried one
    // after the other.
    Child holder = StartLockHolder(path, 120000);
    const std::string json = dir.file("in.json");
    // An empty JSON object, which is valid input, so that the command gets as far as the lock.
    WriteBytes(json, {'{', '}'});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"set", path, "valueA=777"},
             {"set", path, "--from-json", json, "--if-sequence", "2"},
             {"show", path},
             {"show", path, "--json"},
             {"init", path, "--force", "--owner", "5"},
             {"wait", path, "--after", "1"}}) {
        // Each command is started afresh against the same lock. The wait row asks for a sequence
        // other than 1 while the file holds 2, so it would return at once if it could read the
        // record.
        auto tool = Start(args);
        // Said on the first refused attempt, not after nine seconds.
        ASSERT_TRUE(
            tool->WaitForError("record locked by another process, retrying for up to 9 s", 20s))
            << args[0] << tool->Err();
        ASSERT_TRUE(tool->Interrupt());
        const ToolResult r = tool->Finish(30s);
        // 130 is 128 plus the number of SIGINT, 2, as shells report a program ended by Ctrl-C.
        EXPECT_EQ(r.status, 130) << args[0] << " " << args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(ReadBytes(path), RecordBytes(start)) << args[0];
    }
    // watch's first read too (later, between polls, Ctrl-C is its ordinary stop).
    auto watch = Start({"watch", path});
    ASSERT_TRUE(watch->WaitForError("record locked by another process", 20s)) << watch->Err();
    ASSERT_TRUE(watch->Interrupt());
    const ToolResult stopped = watch->Finish(30s);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    holder.Kill();
    EXPECT_EQ(ReadBytes(path), RecordBytes(start));
}

// --- a user who may only read the file --------------------------------------------------------

// Runs vekctl as the unprivileged user (the tests run as root in CI): a copy
// of it in a directory of its own that the user may enter, since the build
// tree may be out of its reach.  `meanwhile`, when given, runs here while the
// tool runs, with the tool.
ToolResult RunAsNobody(const fs::path& workDir, const std::vector<std::string>& args,
                       const std::function<void(RunningTool&)>& meanwhile = {}) {
    // Declared before the tool, so it is destroyed after it: the directory with the copied program
    // must be there for as long as the process may run.
    const TempDir bin;
    const fs::path vekctl(VEKCTL_PROGRAM);
    const fs::path copy = InstallProgram(vekctl, bin.path() / vekctl.filename());
    std::vector<std::string> argv{copy.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunningTool tool(workDir, argv, {}, ChildUser::Unprivileged);
    // An empty std::function tests as false, so callers without anything to do leave the argument
    // out.
    if (meanwhile) meanwhile(tool);
    // Killed when it outlives a generous minute (a watch that missed its change).
    return tool.Finish(std::chrono::seconds(60));
}

TEST_F(VekctlTest, AUserWhoMayOnlyReadTheFileCanInspectIt) {
    // Only root can start a child as another user, and the record's owner has to be root for the
    // refusals below to mean anything.
    REQUIRE_ROOT();
    // A directory anyone may enter, holding a record only root may write.
    const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // The execute bits let the other user enter the directory and the read bits let it list the
    // names. No write bit is given, so it can neither create nor replace a file here.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    CtrlRecord r = Initial(1, 9); // process 1 runs as root: nobody may not signal it
    std::strcpy(r.textA, "read me");
    Store(r);
    // The owner keeps the right to write because this process still changes the record during the
    // watch; everyone else may only read.
    fs::permissions(path, readable | fs::perms::owner_write);

    const ToolResult show = RunAsNobody(dir.path(), {"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(HasLine(show.out, "ownerPid   1 (running (another user's process))")) << show.out;
    EXPECT_TRUE(HasLine(show.out, "textA      \"read me\"")) << show.out;
    const ToolResult json = RunAsNobody(dir.path(), {"show", path, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"sequence\": 9"), std::string::npos) << json.out;
    const ToolResult wait = RunAsNobody(dir.path(), {"wait", path, "--after", "8"});
    EXPECT_EQ(wait.status, 0) << wait.err;
    EXPECT_EQ(wait.out, "9\n");
    // The callback waits for the complete first line and then writes as root, so the watcher
    // without write access has to notice a change made by a more privileged process.
    const ToolResult watch = RunAsNobody(
        dir.path(), {"watch", path, "--count", "1", "--interval", "20"}, [&](RunningTool& tool) {
            EXPECT_TRUE(tool.WaitForOutput("watching " + path + " at sequence 9 (Ctrl-C to stop)\n",
                                           std::chrono::seconds(20)))
                << tool.Err();
            WriteFromHere(path, [](CtrlRecord& w) { w.valueB = 4; });
        });
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_NE(watch.out.find("at sequence 9"), std::string::npos) << watch.out;
    EXPECT_TRUE(HasLine(watch.out, "  valueB: 0 -> 4")) << watch.out;
    // Brings the expected record up to the write made during the watch. The last comparison then
    // shows that none of the unprivileged commands changed anything.
    r.valueB = 4;
    r.sequence = 10;

    // The server check needs write access, and says so; the record is there.
    const ToolResult check = RunAsNobody(dir.path(), {"check", path});
    // The two findings are independent: the server check fails for want of write access, while the
    // whole record is still reported.
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(
        check.out.find("server check failed: cannot open it for reading and writing: code 1, "
                       "could not open or create the file: Permission denied (CTRL_ERR_OPEN)"),
        std::string::npos)
        << check.out;
    EXPECT_TRUE(HasLine(check.out, path + ": a whole record (1752 bytes)")) << check.out;
    // Writing is refused with the system's reason.
    const ToolResult set = RunAsNobody(dir.path(), {"set", path, "valueA=1"});
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.err.find("cannot set " + path +
                           ": code 1, could not open or create the file: Permission denied"),
              std::string::npos)
        << set.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(r));
}

// --- files that are not exactly one record ------------------------------------------------

// Some bytes that are no record: a random-looking stretch (fixed, so that a
// failure can be repeated) or a short text.
std::vector<unsigned char> NotARecord(std::size_t size) {
    // A xorshift generator with a fixed start, of which each byte takes the low eight bits. The
    // same size gives the same bytes in every run, and a shorter result is the beginning of a
    // longer one. The start must not be 0, since the sequence would then stay at 0.
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

// Every command says when the file is not exactly one record: the reading
// ones exit 3 unless --partial; check passes the server check and exits 3.
TEST_F(VekctlTest, EveryCommandSaysWhenTheFileIsNotOneRecord) {
    const std::vector<unsigned char> text{'n', 'o', 't', 'e', 's', '\n'};
    const std::vector<unsigned char> random = NotARecord(3000);
    const std::string shortNote = " holds no whole record: 6 bytes, fewer than a record's 1752";
    const std::string longNote =
        " holds 3000 bytes, more than a record's 1752 (not a control file?)";
    // One row for one run. The path is put between `command` and `args`, and `err` is matched
    // directly behind the path.
    struct Case {
        const char* name;
        bool longFile;                 // the 3000 random bytes, else the 6-byte text
        std::vector<std::string> args; // after the command's name and the path
        const char* command;
        int status;
        std::string err; // in standard error, after the path
        std::string out; // in standard output ("" for none at all)
    };
    // In the row get_text_partial the bytes of "notes\n" from the fifth on are 0x73 and 0x0a. With
    // zeros after them and the lowest byte first they read as 0x0a73 = 2675, and valueB, wholly
    // past the end, reads as 0. For the long file, 3000 - 1752 = 1248 bytes follow the record.
    const std::vector<Case> cases = {
        {"show_text", false, {}, "show", 3, shortNote + "; --partial reads it anyway", ""},
        {"show_random", true, {}, "show", 3, longNote + "; --partial reads it anyway", ""},
        {"show_text_partial",
         false,
         {"--partial"},
         "show",
         0,
         shortNote + ": the bytes from 6 on are read as zero (--partial)",
         "sequence   0\n"},
        {"show_random_partial",
         true,
         {"--partial"},
         "show",
         0,
         longNote + ": only the first 1752 bytes are read (--partial)",
         "starMark   "},
        {"get_text", false, {"valueB"}, "get", 3, shortNote, ""},
        {"get_random", true, {"valueB"}, "get", 3, longNote, ""},
        {"get_text_partial",
         false,
         {"valueA", "valueB", "--partial"},
         "get",
         0,
         shortNote,
         // "notes\n": valueA holds the bytes "s\n" and two zero bytes.
         "2675\n0\n"},
        {"save_text", false, {"kept.rec"}, "save", 3, shortNote, ""},
        {"save_random", true, {"kept.rec"}, "save", 3, longNote, ""},
        {"watch_random", true, {"--count", "1"}, "watch", 3, longNote, ""},
        {"check_text",
         false,
         {},
         "check",
         3,
         "",
         ": no whole record: the file holds 6 bytes, a record 1752\n"},
        {"check_random",
         true,
         {},
         "check",
         3,
         "",
         ": not a control file?  A record and 1248 bytes after it (the file holds 3000)\n"},
        {"wait_text",
         false,
         {"--timeout", "0"},
         "wait",
         1,
         ": code 4, short file: it holds fewer than 1752 bytes (CTRL_ERR_READ); still trying",
         ""},
        {"wait_random", true, {"--timeout", "0"}, "wait", 1, longNote, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char>& bytes = c.longFile ? random : text;
        WriteBytes(path, bytes);
        std::vector<std::string> args{c.command, path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = Run(args, {}, 60s);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(path + c.err), std::string::npos) << r.err;
        }
        // A command that fails must leave standard output empty, so that a script cannot take part
        // of a record for an answer. check is the exception, because its findings are its output
        // whatever the status.
        if (c.out.empty() && c.status != 0 && std::string(c.command) != "check") {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        // --partial only changes how the file is read; the short file is neither padded nor the
        // long one cut.
        EXPECT_EQ(ReadBytes(path), bytes) << "the file changed";
        EXPECT_FALSE(FileExists(dir.file("kept.rec"))) << "nothing was saved";
    }
}

// --- get ------------------------------------------------------------------------------------

TEST_F(VekctlTest, GetPrintsBareValuesOneALineInTheOrderNamed) {
    CtrlRecord r = Initial(4000000000u, -3);
    r.valueA = -5;
    r.valueC = 0x7fffffff;
    std::memcpy(r.shortText, "wxyz", 4); // fills the field: no NUL
    std::strcpy(r.textA, "C:\\jobs\\nest 12.dat");
    std::memcpy(r.textB, "a\x1b[2J\xff\0zz", 8); // stops at the NUL
    r.tailValue[7] = 0xab;
    Store(r);
    struct Case {
        std::vector<std::string> fields; // and options
        std::string out;
    };
    // The rows also fix some fine points: an empty text still gives its empty line, so that lines
    // and names stay in step, a field named twice is printed twice, and freeArea gives two digits
    // for each of its 939 bytes. Plain text keeps backslashes single, and only unprintable bytes
    // are escaped.
    for (const Case& c : std::vector<Case>{
             {{"valueA"}, "-5\n"},
             {{"ownerPid", "valueC", "sequence"}, "4000000000\n2147483647\n-3\n"},
             {{"shortText", "textA", "textC"}, "wxyz\nC:\\jobs\\nest 12.dat\n\n"},
             {{"textB"}, "a\\x1b[2J\\xff\n"},
             {{"starMark", "tailValue"}, "2a2a2a2a2a2a2a2a2a\n00000000000000ab\n"},
             {{"freeArea"}, std::string(939 * 2, '0') + "\n"},
             {{"sequence", "sequence"}, "-3\n-3\n"},
             {{"textA", "textB", "valueA", "--json"},
              // JSON is exact: the bytes after the NUL too.
              "\"C:\\\\jobs\\\\nest 12.dat\"\n\"a\\u001b[2J\u00ff\\u0000z\"\n-5\n"},
         }) {
        std::vector<std::string> args{"get", path};
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        const ToolResult got = Run(args);
        EXPECT_EQ(got.status, 0) << c.fields[0] << got.err;
        EXPECT_EQ(got.out, c.out) << c.fields[0];
        EXPECT_EQ(got.err, "");
    }
    const ToolResult unknown = Run({"get", path, "valueA", "valuB"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown field \"valuB\" (did you mean valueB?)"), std::string::npos)
        << unknown.err;
    // The good name valueA stands first, so printing while checking would already have put its
    // value here.
    EXPECT_EQ(unknown.out, "") << "nothing is printed before every name is checked";
}

// --- diff -----------------------------------------------------------------------------------

TEST_F(VekctlTest, DiffComparesRecordsAndJsonDumpsFieldByField) {
    const std::string a = dir.file("a.tmp"), b = dir.file("b.tmp");
    const std::string dump = dir.file("a.json"), partial = dir.file("partial.json");
    CtrlRecord ra = PatternRecord(7);
    // A copy with three fields changed, so exactly three lines are expected. keptValue and
    // sequence are among them: diff compares the two fields that a Set decides itself like all the
    // others.
    CtrlRecord rb = ra;
    rb.valueB = ra.valueB + 1;
    rb.sequence = ra.sequence + 1;
    rb.keptValue = 12345;
    WriteBytes(a, RecordBytes(ra));
    WriteBytes(b, RecordBytes(rb));
    const ToolResult json = Run({"show", a, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    WriteBytes(dump, std::vector<unsigned char>(json.out.begin(), json.out.end()));
    // Good JSON with only one field. set would accept it, but diff needs two complete records.
    WriteBytes(partial, {'{', '"', 'v', 'a', 'l', 'u', 'e', 'A', '"', ':', '1', '}'});
    const std::string json2 = dir.file("twice.json");
    const std::string twice = R"({"valueA": 1, "valueA": 1})";
    WriteBytes(json2, std::vector<unsigned char>(twice.begin(), twice.end()));

    struct Case {
        std::string first, second;
        int status;
        std::string out; // exactly
        std::string err; // a part of
    };
    // A signed field as show prints it.
    const auto shown = [](std::int32_t v) {
        std::string s = std::to_string(v);
        if (v < 0) s += " (unsigned " + std::to_string(static_cast<std::uint32_t>(v)) + ")";
        return s;
    };
    const std::string keptLine = "keptValue: " + shown(ra.keptValue) + " -> 12345\n";
    // Status 0 means equal, 1 different, 2 unusable JSON and 4 a path that cannot be read as a
    // control file; 3, for a file of the wrong size, follows after the loop. A dump may stand on
    // either side.
    for (const Case& c : std::vector<Case>{
             {a, a, 0, "", ""},
             {a, dump, 0, "", ""}, // the dump holds keptValue and sequence too
             {dump, a, 0, "", ""},
             {a, b, 1,
              "valueB: " + shown(ra.valueB) + " -> " + shown(rb.valueB) + "\n" + keptLine +
                  "sequence: " + shown(ra.sequence) + " -> " + shown(rb.sequence) + "\n",
              ""},
             {dump, b, 1, "", ""},
             {a, partial, 2, "", "the JSON input holds no ownerPid: a record needs every field"},
             {a, json2, 2, "", "gives the key \"valueA\" more than once"},
             {a, dir.file("missing.tmp"), 4, "", "no control file at"},
             {a, dir.path().string(), 4, "", "is a directory, not a control file"},
         }) {
        SCOPED_TRACE(c.first + " " + c.second);
        const ToolResult r = Run({"diff", c.first, c.second});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The exact text is compared where the records are equal, when there must be none, and
        // where the row gives one. The row of dump against b gives none, so there it is only
        // required that something is printed.
        if (c.status == 0 || !c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.status == 1) {
            EXPECT_NE(r.out, "");
        }
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    // A file that is not one record: 3, or compared as far as it goes with --partial.
    std::vector<unsigned char> longer = RecordBytes(ra);
    // The first 1752 of the 2000 bytes are the record of `a`, so with --partial the two compare as
    // equal although the files differ.
    longer.resize(2000, 0x55);
    WriteBytes(b, longer);
    EXPECT_EQ(Run({"diff", a, b}).status, 3);
    const ToolResult anyway = Run({"diff", a, b, "--partial"});
    EXPECT_EQ(anyway.status, 0) << anyway.err;
    EXPECT_NE(anyway.err.find("only the first 1752 bytes are read"), std::string::npos)
        << anyway.err;
}

// --- save and restore -------------------------------------------------------------------------

TEST_F(VekctlTest, SaveAndRestoreAreByteExact) {
    const std::string kept = dir.file("kept.rec");
    CtrlRecord saved = PatternRecord(11); // every byte, keptValue and sequence too
    // restore refuses while the recorded owner runs, so the id is cleared to keep a patterned
    // number from naming some live process.
    saved.ownerPid = 0;
    Store(saved);
    const ToolResult save = Run({"save", path, kept});
    ASSERT_EQ(save.status, 0) << save.err;
    EXPECT_EQ(save.out, "saved the record of " + path + " (sequence " +
                            std::to_string(saved.sequence) + ") to " + kept + "\n");
    EXPECT_EQ(ReadBytes(kept), RecordBytes(saved));

    // Changed since, with a later sequence: restore puts back every byte as saved.
    WriteFromHere(path, [](CtrlRecord& r) { r.valueA = 99; });
    const ToolResult restore = Run({"restore", path, kept});
    ASSERT_EQ(restore.status, 0) << restore.err;
    // The sequence goes back as well: the library's write had moved it one on, and restore does
    // not stamp a new one as a Set would.
    EXPECT_EQ(ReadBytes(path), RecordBytes(saved));
    // Two forms are accepted because the unsigned reading is added only for a negative value, and
    // which one applies depends on the pattern.
    EXPECT_TRUE(
        HasLine(restore.out, "valueA: 99 -> " + std::to_string(saved.valueA) + " (unsigned " +
                                 std::to_string(static_cast<std::uint32_t>(saved.valueA)) + ")") ||
        HasLine(restore.out, "valueA: 99 -> " + std::to_string(saved.valueA)))
        << restore.out;
    EXPECT_TRUE(HasLine(restore.out, "restored " + path + " from " + kept + ": sequence " +
                                         std::to_string(saved.sequence) +
                                         ", byte for byte as saved"))
        << restore.out;
    EXPECT_EQ(restore.err, "");

    // The same sequence with other bytes: a waiter holding it is not woken, and restore says so.
    CtrlRecord same = saved;
    // Only valueB differs, so restoring changes bytes but not the sequence. Waiting processes
    // compare sequences, which is why the command has to give a warning here.
    same.valueB = saved.valueB + 1;
    Store(same);
    const ToolResult sameSequence = Run({"restore", path, kept});
    EXPECT_EQ(sameSequence.status, 0) << sameSequence.err;
    EXPECT_NE(sameSequence.err.find("a process waiting for another sequence is not woken"),
              std::string::npos)
        << sameSequence.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(saved));

    // A missing control file is made; a saved file of another size is bad input.
    const std::string fresh = dir.file("fresh.tmp");
    ASSERT_EQ(Run({"restore", fresh, kept}).status, 0);
    EXPECT_EQ(ReadBytes(fresh), RecordBytes(saved));
    // One byte too few. The file to restore from is the command's input, so a wrong size or a
    // missing file gives 2, unlike trouble with the control file, which gives 1.
    WriteBytes(dir.file("bad.rec"), NotARecord(1751));
    const ToolResult bad = Run({"restore", path, dir.file("bad.rec")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("holds 1751 bytes, not a record's 1752"), std::string::npos) << bad.err;
    const ToolResult none = Run({"restore", path, dir.file("none.rec")});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no such file"), std::string::npos) << none.err;
    // A control file of another size: refused unless --force, as set refuses it.
    const std::vector<unsigned char> other = NotARecord(3000);
    WriteBytes(path, other);
    const ToolResult refused = Run({"restore", path, kept});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refusing to restore " + path + ": it holds 3000 bytes"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadBytes(path), other);
    ASSERT_EQ(Run({"restore", path, kept, "--force"}).status, 0);
    std::vector<unsigned char> forced = RecordBytes(saved);
    // Only the first 1752 bytes are replaced; the other 1248 of the 3000 stay as they were.
    forced.insert(forced.end(), other.begin() + CTRL_RECORD_SIZE, other.end());
    EXPECT_EQ(ReadBytes(path), forced);
}

TEST_F(VekctlTest, RestoreRefusesWhileTheRecordedOwnerRunsUnlessForced) {
    const std::string kept = dir.file("kept.rec");
    WriteBytes(kept, RecordBytes(Initial(0, 5)));
    Child owner({PeerProgram().string(), "sleep", "60000"});
    // Sequence 9 against 5 in the saved file, so the forced restore below visibly sets the
    // numbering back.
    const CtrlRecord live = Initial(owner.pid(), 9);
    Store(live);
    const ToolResult refused = Run({"restore", path, kept});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refusing to restore " + path + ": process " +
                               std::to_string(owner.pid()) +
                               " is recorded in its ownerPid and runs; use --force"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(live));
    const ToolResult forced = Run({"restore", path, kept, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("replacing the record of running owner"), std::string::npos)
        << forced.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 5)));
    // Reaping matters for what follows: on POSIX a child that has ended but has not been waited
    // for keeps its process id, and the owner could still seem to be there.
    owner.Kill(); // and reaped
    // Once the owner has ended, no --force is needed.
    Store(live);
    const ToolResult after = Run({"restore", path, kept});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 5)));
}

// --- wait for the next change, wait for the file -------------------------------------------------

TEST_F(VekctlTest, WaitWithoutAfterWaitsForTheNextChange) {
    // An empty file: the first whole record is the change.
    const std::string empty = dir.file("empty.tmp");
    WriteBytes(empty, {});
    auto first = Start({"wait", empty, "--timeout", "600", "--interval", "50"});
    // The message shows that the tool has seen the empty file and kept waiting. Only then is the
    // record written, so the return must come from the change.
    ASSERT_TRUE(first->WaitForError("still trying", 20s)) << first->Err();
    WriteBytes(empty, RecordBytes(Initial(0, 1)));
    const ToolResult filled = first->Finish(60s);
    EXPECT_EQ(filled.status, 0) << filled.err;
    EXPECT_EQ(filled.out, "1\n");

    // A record: the wait reads it, then sleeps on its watch until the next write.
    REQUIRE(WhyNoInterrupt()); // where a process's watch can be seen (Linux)
    Store(Initial(0, 30));
    auto wait = Start({"wait", path, "--timeout", "600"});
    // Once the tool holds its watch it is past its first read, so the write below is certain to be
    // the next change. The loop gives up after 20 s and the assertion then reports it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!HoldsWatchWakeUp(wait->Pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(HoldsWatchWakeUp(wait->Pid())) << wait->Err();
    // It has read sequence 30 by now and must not return for it.
    EXPECT_EQ(wait->Out(), "");
    WriteFromHere(path, [](CtrlRecord& r) { r.valueA = 5; });
    const ToolResult result = wait->Finish(60s);
    EXPECT_EQ(result.status, 0) << result.err;
    // 30 was the starting point and the library's write makes it 31; printing 30 would mean that
    // the wait had returned for the record it began with.
    EXPECT_EQ(result.out, "31\n");
}

TEST_F(VekctlTest, WaitExistsReturnsWhenTheFileAppears) {
    const std::string later = dir.file("later.tmp");
    // An hour's fall-back period: only the directory's notification can end it in time
    // (on Linux; elsewhere it looks every 100 ms).
    auto wait = Start({"wait", later, "--exists", "--timeout", "600", "--interval", "3600000"});
    std::this_thread::sleep_for(
        500ms); // most likely asleep by now: either way it must see the file
    const auto made = std::chrono::steady_clock::now();
    WriteBytes(later, RecordBytes(Initial(0, 1)));
    const ToolResult result = wait->Finish(60s);
    EXPECT_EQ(result.status, 0) << result.err;
    // With --exists the answer is the exit status alone, and no sequence is printed.
    EXPECT_EQ(result.out, "");
    EXPECT_LT(SecondsSince(made), 15.0);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // A file that is already there is found even with a timeout of 0. A missing directory is
    // answered with 4 and not waited for, unlike a missing file, and a directory at the path
    // itself does not count as the file having appeared.
    for (const Case& c : std::vector<Case>{
             {{"wait", later, "--exists", "--timeout", "0"}, 0, ""},
             {{"wait", dir.file("never.tmp"), "--exists", "--timeout", "0.2"},
              1,
              "timed out after 0.2 s waiting for " + dir.file("never.tmp") + " to appear"},
             {{"wait", dir.file("no-dir/x.tmp"), "--exists", "--timeout", "5"},
              4,
              "no directory " + dir.file("no-dir")},
             {{"wait", dir.path().string(), "--exists"}, 4, "is a directory, not a control file"},
         }) {
        const ToolResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        EXPECT_LT(r.seconds, 15.0);
    }
}

// --- watch --timestamps -----------------------------------------------------------------------

TEST_F(VekctlTest, WatchTimestampsEachChange) {
    for (const bool json : {false, true}) {
        Store(Initial(0, 4));
        std::vector<std::string> args{"watch", path, "--count", "1", "--timestamps"};
        if (json) args.push_back("--json");
        auto watch = Start(args);
        ASSERT_TRUE(watch->WaitForOutput(json ? "\"record\"" : "at sequence 4", 20s))
            << watch->Err();
        WriteFromHere(path, [](CtrlRecord& r) { r.valueB = 4; });
        const ToolResult result = watch->Finish(30s);
        EXPECT_EQ(result.status, 0) << result.err;
        // A UTC time in ISO 8601 form with milliseconds, such as 2031-02-03T04:05:06.789Z. The
        // pattern checks the shape and not the value, and lets the seconds reach 60 for a leap
        // second.
        const std::string stamp = R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:)"
                                  R"([0-6][0-9]\.[0-9][0-9][0-9]Z)";
        // In the text form the newline in front makes the stamp begin its line. In JSON the time
        // is the object's first key, followed by the sequence and the changes.
        const std::string expected =
            json ? R"(\{"time":")" + stamp + R"(","sequence":5,"changes":\{"valueB")"
                 : "\n" + stamp + " sequence 5:\n  valueB: 0 -> 4\n";
        EXPECT_TRUE(std::regex_search(result.out, std::regex(expected))) << result.out;
    }
}

// --- the manual's examples ----------------------------------------------------------------------

struct Example {
    // The whole rest of the line after "$ ", with its comment, which the shell ignores.
    std::string command;  // for sh -c
    std::string expected; // standard output, then standard error
    int status = 0;       // "# exit N" in the command's comment, else 0
};

// The ```console blocks of docs/vekctl.md: "$ " lines and what follows them.
[[maybe_unused]] std::vector<Example> ManualExamples() { // not run on Windows
    // A file that cannot be opened gives an empty list, which the caller catches by asking for at
    // least 20 examples.
    std::ifstream in(VEKCTL_MANUAL);
    std::vector<Example> examples;
    std::string line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line == "```console") {
            inBlock = true;
        } else if (inBlock && line == "```") {
            inBlock = false;
        } else if (inBlock && line.rfind("$ ", 0) == 0) {
            Example e;
            e.command = line.substr(2);
            std::smatch m;
            // The status is read from the command's own comment, so "# exit 3" in the manual both
            // tells the reader and sets what is expected here.
            if (std::regex_search(e.command, m, std::regex("# exit ([0-9]+)")))
                e.status = std::stoi(m[1]);
            examples.push_back(e);
        } else if (inBlock && !examples.empty()) {
            // Lines that are no command belong to the command before them. Text at the head of a
            // block, ahead of its first command, would be added to the last example of the block
            // before.
            examples.back().expected += line + "\n";
        }
    }
    return examples;
}

// The examples are run as they stand, one after the other in an empty
// directory, so that the manual cannot drift from what vekctl does.
TEST_F(VekctlTest, TheManualsExamplesPrintWhatItShows) {
#if defined(_WIN32)
    GTEST_SKIP() << "skipped: the examples are POSIX shell lines";
#else
    const std::vector<Example> examples = ManualExamples();
    ASSERT_GE(examples.size(), 20u) << VEKCTL_MANUAL;
    // One directory for all of them, since an example may use files that an earlier one made.
    // Order therefore matters, and one failure can bring on others.
    const fs::path work = dir.path() / "examples";
    fs::create_directory(work);
    const std::string bin = fs::path(VEKCTL_PROGRAM).parent_path().string();
    // The directory of the program under test goes first, so that a bare "vekctl" in an example
    // means this build and not one installed on the system. The variable is set in this process
    // and inherited by the shells it starts.
    std::string searchPath = bin;
    if (const char* old = std::getenv("PATH")) searchPath += std::string(":") + old;
    ASSERT_EQ(setenv("PATH", searchPath.c_str(), 1), 0);
    std::set<std::string> commandsShown;
    for (const Example& e : examples) {
        SCOPED_TRACE("$ " + e.command);
        const ToolResult r =
            RunTool(work, {"/bin/sh", "-c", "cd '" + work.string() + "' && " + e.command});
        EXPECT_EQ(r.status, e.status) << r.out << r.err;
        // The runner's own output files live in the directory too: only the text counts.
        EXPECT_EQ(r.out + r.err, e.expected);
        std::smatch m;
        if (std::regex_search(e.command, m, std::regex("^vekctl ([a-z]+)")))
            commandsShown.insert(m[1]);
    }
    // An example counts only if its line begins with vekctl, not if the command stands later in a
    // pipeline. watch and top are not asked for.
    for (const char* command :
         {"show", "get", "set", "wait", "diff", "save", "restore", "check", "init"}) {
        EXPECT_EQ(commandsShown.count(command), 1u) << "no example of vekctl " << command;
    }
#endif
}

// --- top, in a real terminal --------------------------------------------------------------------

#if !defined(_WIN32)
// A tmux server of this test's own, with one window of `columns` x `rows`.
class Tmux {
public:
    Tmux(const fs::path& workDir, const std::string& program, const std::string& command)
        : workDir_(workDir), program_(program) {
        // A server of its own each time: one ended just before may still be going.
        static int made = 0;
        socket_ = (workDir / ("tmux-" + std::to_string(++made))).string(); // removed with it
        // -d starts the session detached, so no terminal is needed here. The fixed size of 120 by
        // 40 keeps the screen's text the same wherever the test runs.
        Tmux::Run({"new-session", "-d", "-x", "120", "-y", "40", command});
    }
    // Ending the server ends its window too, and with it the trailing sleep that the test's shell
    // line leaves running.
    ~Tmux() { Run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Each call names the socket with -S, so it reaches this object's server and never one that
    // the user may have running.
    ToolResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {program_, "-S", socket_});
        return RunTool(workDir_, args, {}, std::chrono::seconds(30));
    }
    // The screen as text, or with its colours and attributes as escapes.
    std::string Screen(bool attributes = false) {
        // -p prints the pane's text to standard output, where RunTool picks it up; -e keeps the
        // colour and attribute sequences in it.
        std::vector<std::string> args{"capture-pane", "-p"};
        if (attributes) args.push_back("-e");
        return Run(args).out;
    }
    // Polls the screen until `test` holds; false when 20 s pass first.
    bool WaitForScreen(const std::function<bool(const std::string&)>& test, bool attributes,
                       std::string* last) {
        // Polls every 100 ms. `last` keeps the latest screen even when the time runs out, so a
        // failure can show what was there instead.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            *last = Screen(attributes);
            if (test(*last)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    fs::path workDir_;
    std::string program_;
    std::string socket_;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
#endif

TEST_F(VekctlTest, TopShowsTheRecordLiveInATerminalAndQuitsOnQOrCtrlC) {
#if defined(_WIN32)
    GTEST_SKIP() << "skipped: tmux drives a POSIX terminal";
#else
    const ToolResult found = RunTool(dir.path(), {"/bin/sh", "-c", "command -v tmux"});
    if (found.status != 0) GTEST_SKIP() << "skipped: no tmux";
    // The shell's answer ends in a newline, which must not become part of the program's path.
    const std::string tmuxProgram = found.out.substr(0, found.out.find('\n'));
    for (const char* quitKey : {"q", "C-c"}) {
        SCOPED_TRACE(quitKey);
        Store(Initial(0, 4));
        // A file for each key, so that the second round cannot read the first round's result.
        const std::string status = dir.file(std::string("status-") + quitKey);
        // The shell records the exit status of top once it ends and then sleeps. The sleep keeps
        // the window open; without it the session would be over and there would be no screen left
        // to look at.
        Tmux tmux(dir.path(), tmuxProgram,
                  std::string(VEKCTL_PROGRAM) + " top '" + path + "'; echo \"top ended $?\" > '" +
                      status + "'; sleep 60");
        std::string screen;
        ASSERT_TRUE(tmux.WaitForScreen(
            [&](const std::string& s) { return Contains(s, "sequence 4   rate"); }, false, &screen))
            << screen;
        EXPECT_TRUE(Contains(screen, "vekctl top  " + path)) << screen;
        for (const std::string& f :
             {std::string("ownerPid   0 (no process)"),
              std::string("starMark   2a2a2a2a2a2a2a2a2a (\"*********\")"),
              std::string("tailValue  0000000000000000"), std::string("no change seen yet")}) {
            EXPECT_TRUE(Contains(screen, f)) << f << "\n" << screen;
        }
        // A change by another process: the new values, in reverse video.
        WriteFromHere(path, [](CtrlRecord& r) {
            r.valueA = 42;
            std::strcpy(r.textB, "new");
        });
        // Taken with attributes, because the highlighting is checked on this same screen. All the
        // checks that follow use it, so they judge one moment and not several.
        ASSERT_TRUE(tmux.WaitForScreen(
            [&](const std::string& s) { return Contains(s, "last change: sequence 4 -> 5"); }, true,
            &screen))
            << screen;
        // ESC [ 7 m turns reverse video on. It has to stand on the same line ahead of the field,
        // hence the part that allows anything but a newline in between.
        EXPECT_TRUE(std::regex_search(screen, std::regex("\x1b\\[7m[^\n]*valueA     42")))
            << screen;
        EXPECT_TRUE(std::regex_search(screen, std::regex("\x1b\\[7m[^\n]*textB      \"new\"")))
            << screen;
        // Unchanged fields are not highlighted.
        EXPECT_TRUE(std::regex_search(screen, std::regex("\n(\x1b\\[[0-9;]*m)*valueB     0")))
            << screen;
        // The check before this one accepts any attribute at the start of the line, reverse video
        // included, so this one is needed to rule that out.
        EXPECT_FALSE(std::regex_search(screen, std::regex("\x1b\\[7m[^\n]*valueB     0")))
            << screen;
        EXPECT_TRUE(Contains(screen, "sequence 5   rate")) << screen;

        tmux.Run({"send-keys", quitKey});
        // The shell writes the status line once top has ended.
        std::string ended;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The file exists as soon as the shell opens it, possibly still empty. Waiting for the
        // final newline makes sure that the whole line is read.
        while ((ended.empty() || ended.back() != '\n') &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            if (FileExists(status)) {
                const std::vector<unsigned char> bytes = ReadBytes(status);
                ended.assign(bytes.begin(), bytes.end());
            }
        }
        // Both keys are ordinary ways to leave the view, so Ctrl-C too must give 0 and not 130.
        EXPECT_EQ(ended, "top ended 0\n") << tmux.Screen();
        // The terminal is given back: the view's screen is gone.
        EXPECT_FALSE(Contains(tmux.Screen(), "valueA     42")) << tmux.Screen();
        EXPECT_EQ(ReadBytes(path).size(), static_cast<std::size_t>(CTRL_RECORD_SIZE));
    }
#endif
}
} // namespace
} // namespace vektest
