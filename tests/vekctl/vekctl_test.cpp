// End-to-end tests of the vekctl binary: every case starts the program as a
// separate process and judges its exit status, its output and the bytes of
// the control file (read here directly, not through vekctl).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "channel/exchange.h"
#include "record/ctrl_file.h"
#include "test_support.h"
#include "tool_runner.h"

#ifndef VEKCTL_PROGRAM
#error "VEKCTL_PROGRAM must name the vekctl binary"
#endif

namespace vektest {
namespace {

using namespace std::chrono_literals;

// A client's initial record as a host would leave it, with a few values set.
CtrlRecord Initial(std::uint32_t owner, std::int32_t sequence, std::int32_t kept = 0) {
    CtrlRecord r;
    std::memset(&r, 0, sizeof r);
    r.ownerPid = owner;
    r.keptValue = kept;
    r.sequence = sequence;
    std::memset(r.starMark, '*', sizeof r.starMark);
    return r;
}

class VekctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file();
        vek::g_lastSequence.store(0);
    }

    ToolResult Run(std::vector<std::string> args, const std::string& input = {},
                   std::chrono::milliseconds timeout = 60s) {
        args.insert(args.begin(), VEKCTL_PROGRAM);
        return RunTool(dir.path(), args, input, timeout);
    }
    std::unique_ptr<RunningTool> Start(std::vector<std::string> args) {
        args.insert(args.begin(), VEKCTL_PROGRAM);
        return std::make_unique<RunningTool>(dir.path(), args);
    }
    void Store(const CtrlRecord& r) { WriteBytes(path, RecordBytes(r)); }
    CtrlRecord Stored() { return RecordFromBytes(ReadBytes(path)); }
    bool FileExists(const std::string& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    }

    TempDir dir;
    std::string path;
};

std::string Lines(const std::string& text) { return "\n" + text; }
// True when `text` holds `line` as a whole line.
bool HasLine(const std::string& text, const std::string& line) {
    return Lines(text).find("\n" + line + "\n") != std::string::npos;
}

// --- show / set / show ---------------------------------------------------------

TEST_F(VekctlTest, SetThenShowRoundTripsEveryFieldKind) {
    // Every byte patterned, so that a shorter value must clear what it replaces.
    CtrlRecord start = PatternRecord(1);
    start.keptValue = 11;
    start.sequence = 7;
    Store(start);
    const std::string exactB(256, 'B');
    const ToolResult set = Run({"set", path, "ownerPid=4000000000", "valueA=-5", "valueB=0x7fffffff",
                                "valueC=0xffffffff", "shortText=wxyz", "textA=he said \"hi\"\\",
                                "textB=" + exactB, "textC=cc", "starMark=2a2a", "freeArea=00000000ff01",
                                "tailValue=0102030405060708"});
    ASSERT_EQ(set.status, 0) << set.err;
    // The Get took 7 over, the Set stamps 8 and keeps the file's keptValue.
    EXPECT_NE(set.out.find("sequence 8 stamped; keptValue 11 carried over from the file"), std::string::npos)
        << set.out;
    // The changes, old -> new (the pattern's valueA is negative, so it shows its unsigned reading too).
    EXPECT_TRUE(HasLine(set.out, "valueA: " + std::to_string(start.valueA) + " (unsigned " +
                                     std::to_string(static_cast<std::uint32_t>(start.valueA)) +
                                     ") -> -5 (unsigned 4294967291)"))
        << set.out;

    CtrlRecord expected = start;
    expected.ownerPid = 4000000000u;
    expected.sequence = 8;
    expected.valueA = -5;
    expected.valueB = 0x7fffffff;
    expected.valueC = -1;
    std::memcpy(expected.shortText, "wxyz", 4); // exactly the field: no NUL
    std::memset(expected.textA, 0, sizeof expected.textA); // shorter texts: NUL-padded
    std::strcpy(expected.textA, "he said \"hi\"\\");
    std::memcpy(expected.textB, exactB.data(), 256);
    std::memset(expected.textC, 0, sizeof expected.textC);
    std::strcpy(expected.textC, "cc");
    std::memset(expected.starMark, 0, sizeof expected.starMark); // fewer bytes: zero-padded
    expected.starMark[0] = expected.starMark[1] = '*';
    std::memset(expected.freeArea, 0, sizeof expected.freeArea);
    expected.freeArea[4] = 0xff;
    expected.freeArea[5] = 0x01;
    for (int i = 0; i < 8; ++i) expected.tailValue[i] = static_cast<unsigned char>(i + 1);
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
        EXPECT_TRUE(HasLine(show.out, line)) << "missing line: " << line << "\n" << show.out;
    }
}

TEST_F(VekctlTest, ShowEscapesTextBytesAndRevealsWhatFollowsTheNul) {
    CtrlRecord r = Initial(0, 3);
    const char text[] = "a\x01\"b\\\xff\0zz";
    std::memcpy(r.textA, text, sizeof text - 1);
    std::memset(r.freeArea, 0, sizeof r.freeArea);
    Store(r);
    const ToolResult show = Run({"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(HasLine(show.out, "textA      \"a\\x01\\\"b\\\\\\xff\" (bytes after the NUL: 7a7a)")) << show.out;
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
    std::snprintf(line, sizeof line, "0006d0  %02x %02x %02x %02x %02x %02x %02x %02x", bytes[0x6d0],
                  bytes[0x6d1], bytes[0x6d2], bytes[0x6d3], bytes[0x6d4], bytes[0x6d5], bytes[0x6d6],
                  bytes[0x6d7]);
    EXPECT_NE(raw.out.find(line), std::string::npos) << raw.out;
}

// --- JSON ------------------------------------------------------------------------

// The lines of a pretty-printed JSON object without the two keys a Set decides itself.
std::string WithoutSetKeys(const std::string& json) {
    std::string out, line;
    for (char c : json + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find("\"keptValue\"") == std::string::npos && line.find("\"sequence\"") == std::string::npos) {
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

    Store(Initial(0, 20, 77));
    const ToolResult in = Run({"set", path, "--from-json", jsonFile});
    ASSERT_EQ(in.status, 0) << in.err;
    CtrlRecord expected = PatternRecord(3);
    expected.keptValue = 77; // carried over from the file
    expected.sequence = 21;  // stamped
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected));
    EXPECT_NE(in.err.find("keptValue " + std::to_string(PatternRecord(3).keptValue) +
                          " from the JSON input was not written"),
              std::string::npos)
        << in.err;

    const ToolResult again = Run({"show", path, "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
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
    std::memcpy(expected.textA, "\xe9t\xe9", 3);
    EXPECT_EQ(ReadBytes(path), RecordBytes(expected));
}

// --- watch and wait ------------------------------------------------------------------

// A write by another process (this test, through the library) while vekctl watches.
void WriteFromHere(const std::string& path, void (*change)(CtrlRecord&)) {
    CtrlRecord r;
    ASSERT_EQ(vek::GetCtrlRecord(path.c_str(), &r), 0);
    change(r);
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &r), 0);
}

TEST_F(VekctlTest, WatchReportsAChangeMadeByAnotherProcess) {
    Store(Initial(0, 4));
    auto watch = Start({"watch", path, "--interval", "50", "--count", "1"});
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
    ASSERT_TRUE(watch->WaitForOutput("\"sequence\":11,", 20s)) << watch->Out();
    WriteFromHere(path, [](CtrlRecord& r) { r.tailValue[7] = 0xab; });
    const ToolResult result = watch->Finish(20s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(R"({"sequence":11,"changes":{"valueC":{"old":0,"new":-3},"sequence":{"old":10,"new":11}}})"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(R"("tailValue":{"old":"0000000000000000","new":"00000000000000ab"})"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3) << result.out;
}

TEST_F(VekctlTest, WatchStopsCleanlyOnInterrupt) {
#ifdef _WIN32
    GTEST_SKIP() << "a console interrupt cannot be sent to one child process here";
#else
    Store(Initial(0, 1));
    auto watch = Start({"watch", path, "--interval", "100"});
    ASSERT_TRUE(watch->WaitForOutput("at sequence 1", 20s)) << watch->Err();
    ASSERT_TRUE(watch->Interrupt());
    const ToolResult result = watch->Finish(10s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("watch stopped after 0 change(s)"), std::string::npos) << result.err;
#endif
}

TEST_F(VekctlTest, WaitReturnsAtOnceForAnotherSequenceAndTimesOutOnTheSame) {
    Store(Initial(0, 5));
    const ToolResult other = Run({"wait", path, "--after", "4"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "5\n");

    const ToolResult same = Run({"wait", path, "--after", "5", "--timeout", "1"});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("timed out after 1 s waiting for a sequence other than 5"), std::string::npos)
        << same.err;
    EXPECT_EQ(same.out, "");
    EXPECT_GT(same.seconds, 0.9);
    EXPECT_LT(same.seconds, 15.0);
}

TEST_F(VekctlTest, WaitReturnsWhenAnotherProcessWrites) {
    Store(Initial(0, 5));
    auto wait = Start({"wait", path, "--after", "5", "--timeout", "60", "--interval", "20"});
    std::this_thread::sleep_for(300ms);
    WriteFromHere(path, [](CtrlRecord& r) { r.valueA = 1; });
    const ToolResult result = wait->Finish(30s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "6\n");
}

// --- paths that hold no record ---------------------------------------------------------

enum class PathKind { Missing, Empty, Directory };

struct PathCase {
    const char* name;
    PathKind kind;
    std::vector<std::string> args; // PATH stands for the path
    int status;
    std::string message; // in standard error ("" when the command succeeds); PATH replaced
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class VekctlPathTest : public VekctlTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(VekctlPathTest, ExitStatusAndMessage) {
    const PathCase& c = GetParam();
    const std::string target = dir.file("target");
    if (c.kind == PathKind::Empty) WriteBytes(target, {});
    if (c.kind == PathKind::Directory) fs::create_directory(target);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "PATH" ? target : a);
    const ToolResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string message = c.message;
    if (const auto at = message.find("PATH"); at != std::string::npos) message.replace(at, 4, target);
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

const char kNoFile[] = "vekctl: no control file at PATH\n";
const char kShort[] = "file shorter than a record (fewer than 1752 bytes read) (code 4)";

INSTANTIATE_TEST_SUITE_P(
    Paths, VekctlPathTest,
    ::testing::Values(
        PathCase{"show_missing", PathKind::Missing, {"show", "PATH"}, 1, kNoFile},
        PathCase{"show_json_missing", PathKind::Missing, {"show", "PATH", "--json"}, 1, kNoFile},
        PathCase{"watch_missing", PathKind::Missing, {"watch", "PATH", "--count", "1"}, 1, kNoFile},
        PathCase{"wait_missing", PathKind::Missing, {"wait", "PATH", "--after", "1", "--timeout", "5"}, 1, kNoFile},
        PathCase{"check_missing", PathKind::Missing, {"check", "PATH"}, 1, kNoFile},
        PathCase{"set_missing", PathKind::Missing, {"set", "PATH", "valueA=1"}, 1, kNoFile},
        PathCase{"check_empty", PathKind::Empty, {"check", "PATH"}, 0, ""},
        PathCase{"show_empty", PathKind::Empty, {"show", "PATH"}, 1, kShort},
        PathCase{"set_empty", PathKind::Empty, {"set", "PATH", "valueA=1"}, 1, kShort},
        PathCase{"watch_empty", PathKind::Empty, {"watch", "PATH", "--count", "1"}, 1, kShort},
        PathCase{"check_directory", PathKind::Directory, {"check", "PATH"}, 1,
                 "check failed for PATH: cannot open it for reading and writing (code 1)"},
        PathCase{"show_directory", PathKind::Directory, {"show", "PATH"}, 1,
                 "cannot read PATH: could not open or create the file (code 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bad input -------------------------------------------------------------------------

struct BadInputCase {
    const char* name;
    std::vector<std::string> args; // after "set PATH"; JSON stands for a file holding `json`
    std::string json;
    std::string message;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class VekctlBadInputTest : public VekctlTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(VekctlBadInputTest, IsRefusedWithStatusTwoAndChangesNothing) {
    const BadInputCase& c = GetParam();
    Store(PatternRecord(21));
    const std::string jsonFile = dir.file("input.json");
    WriteBytes(jsonFile, std::vector<unsigned char>(c.json.begin(), c.json.end()));
    std::vector<std::string> args{"set", path};
    for (const std::string& a : c.args) args.push_back(a == "JSON" ? jsonFile : a);
    const ToolResult r = Run(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadBytes(path), RecordBytes(PatternRecord(21)));
}

const std::string kLong257(257, 'x');

INSTANTIATE_TEST_SUITE_P(
    Set, VekctlBadInputTest,
    ::testing::Values(
        BadInputCase{"unknown_field", {"nope=1"}, "", "unknown field \"nope\" (fields: ownerPid, valueA"},
        BadInputCase{"no_equals", {"valueA"}, "", "expected FIELD=VALUE, got \"valueA\""},
        BadInputCase{"not_a_number", {"valueA=12x"}, "", "valueA: \"12x\" is not a number"},
        BadInputCase{"empty_number", {"valueA="}, "", "valueA: \"\" is not a number"},
        BadInputCase{"plus_minus", {"valueA=+-1"}, "", "valueA: \"+-1\" is not a number"},
        BadInputCase{"hex_not_hex", {"valueA=0xg1"}, "", "valueA: \"0xg1\" is not a number"},
        BadInputCase{"signed_too_big", {"valueA=2147483648"}, "",
                     "valueA: \"2147483648\" does not fit a signed 32-bit field"},
        BadInputCase{"signed_too_small", {"valueB=-2147483649"}, "", "does not fit a signed 32-bit field"},
        BadInputCase{"unsigned_negative", {"ownerPid=-1"}, "",
                     "ownerPid: \"-1\" does not fit an unsigned 32-bit field"},
        BadInputCase{"unsigned_too_big", {"ownerPid=4294967296"}, "", "does not fit an unsigned 32-bit field"},
        BadInputCase{"hex_too_big", {"valueC=0x100000000"}, "", "does not fit a signed 32-bit field"},
        BadInputCase{"short_text_too_long", {"shortText=abcde"}, "",
                     "shortText: the text is 5 bytes long, the field holds at most 4"},
        BadInputCase{"text_too_long", {"textA=" + kLong257}, "", "the field holds at most 256"},
        BadInputCase{"bytes_not_hex", {"tailValue=zz"}, "", "tailValue: \"zz\" is not hex"},
        BadInputCase{"bytes_odd", {"tailValue=123"}, "", "odd number of hex digits"},
        BadInputCase{"bytes_too_long", {"tailValue=010203040506070809"}, "", "9 bytes given, the field holds 8"},
        BadInputCase{"kept_value", {"keptValue=1"}, "",
                     "keptValue cannot be set: every Set carries keptValue over from the file"},
        BadInputCase{"sequence", {"sequence=1"}, "", "sequence cannot be set: every Set stamps the next sequence"},
        BadInputCase{"good_then_bad", {"valueA=1", "textA=ok", "valueB=x"}, "", "valueB: \"x\" is not a number"},
        BadInputCase{"nothing", {}, "", "nothing to set"},
        BadInputCase{"json_malformed", {"--from-json", "JSON"}, R"({"valueA": 1,)", "malformed JSON in"},
        BadInputCase{"json_number_overflow", {"--from-json", "JSON"}, R"({"valueA": 1e400})",
                     "malformed JSON in"},
        BadInputCase{"json_not_object", {"--from-json", "JSON"}, "[1, 2]", "must be one object of fields"},
        BadInputCase{"json_unknown_key", {"--from-json", "JSON"}, R"({"valueZ": 1})",
                     "unknown field \"valueZ\" in the JSON input"},
        BadInputCase{"json_string_for_integer", {"--from-json", "JSON"}, R"({"valueA": "1"})",
                     "valueA: must be a JSON integer"},
        BadInputCase{"json_fraction", {"--from-json", "JSON"}, R"({"valueA": 1.5})", "valueA: must be a JSON integer"},
        BadInputCase{"json_too_big", {"--from-json", "JSON"}, R"({"valueA": 2147483648})",
                     "valueA: 2147483648 does not fit a signed 32-bit field"},
        BadInputCase{"json_negative_pid", {"--from-json", "JSON"}, R"({"ownerPid": -1})",
                     "does not fit an unsigned 32-bit field"},
        BadInputCase{"json_text_too_long", {"--from-json", "JSON"}, R"({"shortText": "abcde"})",
                     "the field holds at most 4"},
        BadInputCase{"json_wide_character", {"--from-json", "JSON"}, R"({"textA": "\u20ac"})",
                     "textA: the text holds a character above U+00FF"},
        BadInputCase{"json_number_for_bytes", {"--from-json", "JSON"}, R"({"tailValue": 5})",
                     "tailValue: must be a JSON string of hex digits"},
        BadInputCase{"json_bad_after_good", {"--from-json", "JSON"}, R"({"valueA": 9, "starMark": "2"})",
                     "starMark: odd number of hex digits"},
        BadInputCase{"json_kept_value_not_integer", {"--from-json", "JSON"}, R"({"keptValue": 1e3})",
                     "keptValue: must be a JSON integer"},
        BadInputCase{"json_missing_file", {"--from-json", "no-such-file.json"}, "",
                     "cannot read the JSON input no-such-file.json"}),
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
        {"wait", path},
        {"wait", path, "--after", "abc"},
        {"watch", path, "--interval", "0"},
    };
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
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"show", "--help"}, {"set", "--help"}, {"watch", "--help"},
             {"wait", "--help"}, {"check", "--help"}, {"init", "--help"}}) {
        const ToolResult r = Run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << args[0] << r.out;
    }
    const ToolResult set = Run({"set", "--help"});
    EXPECT_NE(set.out.find("a shorter text is NUL-padded to the field's end"), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("tailValue   1744    8  bytes (hex)"), std::string::npos) << set.out;

    const ToolResult version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("vekctl " VEKCTL_EXPECTED_VERSION), std::string::npos) << version.out;
}

// --- init --------------------------------------------------------------------------------

TEST_F(VekctlTest, InitWritesAnInitialRecordContinuingTheFileNumbering) {
    const ToolResult fresh = Run({"init", path, "--owner", "1234"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(1234, 1)));

    CtrlRecord old = PatternRecord(5);
    old.ownerPid = 0; // names no process
    old.sequence = 41;
    Store(old);
    const ToolResult again = Run({"init", path, "--owner", "99"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(99, 42)));
    EXPECT_NE(again.out.find("ownerPid 99, sequence 42"), std::string::npos) << again.out;

    WriteBytes(path, {1, 2, 3}); // shorter than a record: nobody to ask
    const ToolResult shortFile = Run({"init", path, "--owner", "7"});
    ASSERT_EQ(shortFile.status, 0) << shortFile.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(7, 1)));
}

TEST_F(VekctlTest, InitRefusesWhileTheRecordedOwnerRunsUnlessForced) {
    Child owner({PeerProgram().string(), "sleep", "60000"});
    CtrlRecord r = Initial(owner.pid(), 3);
    r.valueA = 17;
    Store(r);

    const ToolResult refused = Run({"init", path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("owner still running (code 2): process " + std::to_string(owner.pid())),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(r));

    const ToolResult show = Run({"show", path});
    EXPECT_TRUE(HasLine(show.out, "ownerPid   " + std::to_string(owner.pid()) + " (running)")) << show.out;

    const ToolResult forced = Run({"init", path, "--force", "--owner", "55"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(55, 4)));
    owner.Kill();
}

// --- the record held locked by another process (slow: about nine seconds) ----------------------

TEST_F(VekctlTest, LockedRecordGivesUpAfterTenAttemptsWithTheCause) {
    Store(Initial(0, 2));
    Child holder = StartLockHolder(path, 30000);
    const ToolResult r = Run({"set", path, "valueA=5"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("record locked by another process after ten attempts (code 7)"), std::string::npos)
        << r.err;
    EXPECT_GT(r.seconds, 8.5);
    EXPECT_LT(r.seconds, 25.0);
    holder.Kill();
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 2)));
}

} // namespace
} // namespace vektest
