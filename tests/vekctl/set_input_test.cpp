// vekctl set's input, in process: the field assignments (FIELD=VALUE) and the
// JSON input go through the tool's own parsing (record_fields, record_json), which
// must refuse bad input with a message that names the field and the problem
// and leave the record alone.  vekctl_test.cpp shows end to end that such a
// refusal exits with status 2 and leaves the file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record_json.h"
#include "test_support.h"

namespace vektest {
namespace {

// Apply branches on this: Json takes the whole text through the JSON parser, while Assignment
// splits it at the equals sign and looks the field up by name first.
enum class Input { Assignment, Json };

struct BadInputCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    Input kind;
    std::string text; // FIELD=VALUE, or the JSON input
    // Looked for anywhere in the refusal, so a row may give only the telling part. It must not be
    // empty: an empty string is found in every message, even in "(accepted)".
    std::string message;
};

// GoogleTest finds this through the parameter's type, so it must stay in the same namespace as
// BadInputCase. Printing the name alone keeps inputs of up to 70000 letters out of the test
// output.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

// The input applied to `record` as vekctl set applies it.
void Apply(const BadInputCase& c, CtrlRecord& record) {
    if (c.kind == Input::Json) {
        std::vector<std::string> ignored;
        // The label ends up in the refusals: json_unknown_key expects the words "in the JSON
        // input".
        vekctl::ApplyJson(record, vekctl::ParseJsonInput(c.text, "the JSON input"), &ignored);
        return;
    }
    // Splits at the first equals sign: "tailValue=0xff" gives the name "tailValue" and the text
    // "0xff". "valueA=" gives an empty text, which is the empty_number case. Each Assignment row
    // needs an equals sign.
    const auto eq = c.text.find('=');
    const vekctl::Field* field = vekctl::FindField(c.text.substr(0, eq));
    // Catches a misspelt field name in the table. ASSERT_NE returns from Apply only, not from the
    // test, so the message check that follows fails as well.
    ASSERT_NE(field, nullptr) << "the case names no field";
    vekctl::AssignFromText(record, *field, c.text.substr(eq + 1));
}

class SetInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(SetInputTest, IsRefusedWithTheReasonAndChangesNothing) {
    const BadInputCase& c = GetParam();
    CtrlRecord record = PatternRecord(21);
    // Stays in place when nothing is thrown, so an input that is wrongly accepted fails the search
    // below and the failure prints "(accepted)".
    std::string message = "(accepted)";
    try {
        // Only InputError counts as a refusal. Another exception type leaves the test body, and
        // GoogleTest reports it as a failure.
        Apply(c, record);
    } catch (const vekctl::InputError& e) {
        message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Compares the bytes with a freshly built pattern, so both calls need the same number. In
    // json_bad_after_good the 9 for valueA is fine and starMark is refused after it; the 9 must
    // not stay in the record.
    EXPECT_EQ(RecordBytes(record), RecordBytes(PatternRecord(21)));
}

// One byte more than the 256 that the text field holds.
const std::string kLong257(257, 'x');

INSTANTIATE_TEST_SUITE_P(
    Set, SetInputTest,
    ::testing::Values(
        BadInputCase{"not_a_number", Input::Assignment, "valueA=12x",
                     "valueA: \"12x\" is not a number"},
        BadInputCase{"empty_number", Input::Assignment, "valueA=", "valueA: \"\" is not a number"},
        BadInputCase{"plus_minus", Input::Assignment, "valueA=+-1",
                     "valueA: \"+-1\" is not a number"},
        BadInputCase{"hex_not_hex", Input::Assignment, "valueA=0xg1",
                     "valueA: \"0xg1\" is not a number"},
        BadInputCase{"signed_too_big", Input::Assignment, "valueA=2147483648",
                     "valueA: \"2147483648\" does not fit a signed 32-bit field"},
        BadInputCase{"signed_too_small", Input::Assignment, "valueB=-2147483649",
                     "does not fit a signed 32-bit field"},
        BadInputCase{"unsigned_negative", Input::Assignment, "ownerPid=-1",
                     "ownerPid: \"-1\" does not fit an unsigned 32-bit field"},
        BadInputCase{"unsigned_too_big", Input::Assignment, "ownerPid=4294967296",
                     "does not fit an unsigned 32-bit field"},
        BadInputCase{"hex_too_big", Input::Assignment, "valueC=0x100000000",
                     "does not fit a signed 32-bit field"},
        BadInputCase{"short_text_too_long", Input::Assignment, "shortText=abcde",
                     "shortText: the text is 5 bytes long, the field holds at most 4"},
        BadInputCase{"text_too_long", Input::Assignment, "textA=" + kLong257,
                     "the field holds at most 256"},
        BadInputCase{"bytes_not_hex", Input::Assignment, "tailValue=1z",
                     "tailValue: not hex: character 2 is not one of 0-9, a-f"},
        BadInputCase{"bytes_with_0x", Input::Assignment, "tailValue=0xff",
                     "tailValue: a byte field takes hex digits without 0x"},
        BadInputCase{"bytes_odd", Input::Assignment, "tailValue=123", "odd number of hex digits"},
        BadInputCase{"bytes_too_long", Input::Assignment, "tailValue=010203040506070809",
                     "9 bytes given, the field holds 8"},
        BadInputCase{"kept_value", Input::Assignment, "keptValue=1",
                     "keptValue cannot be set: every Set carries keptValue over from the file"},
        BadInputCase{"sequence", Input::Assignment, "sequence=1",
                     "sequence cannot be set: every Set stamps the next sequence"},
        BadInputCase{"json_too_deep", Input::Json,
                     "{\"valueA\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
                     "is nested deeper than 8 levels"},
        BadInputCase{"json_too_long", Input::Json,
                     "{\"textA\": \"" + std::string(70000, 'a') + "\"}", "is longer than 64 KiB"},
        BadInputCase{"json_malformed", Input::Json, R"({"valueA": 1,)", "malformed JSON in"},
        BadInputCase{"json_number_overflow", Input::Json, R"({"valueA": 1e400})",
                     "malformed JSON in"},
        BadInputCase{"json_not_object", Input::Json, "[1, 2]", "must be one object of fields"},
        BadInputCase{"json_unknown_key", Input::Json, R"({"valueZ": 1})",
                     "unknown field \"valueZ\" in the JSON input"},
        BadInputCase{"json_string_for_integer", Input::Json, R"({"valueA": "1"})",
                     "valueA: must be a JSON integer"},
        BadInputCase{"json_fraction", Input::Json, R"({"valueA": 1.5})",
                     "valueA: must be a JSON integer"},
        BadInputCase{"json_too_big", Input::Json, R"({"valueA": 2147483648})",
                     "valueA: the JSON number does not fit a signed 32-bit field (-2147483648 .. "
                     "2147483647)"},
        BadInputCase{"json_beyond_64_bits", Input::Json, R"({"ownerPid": 18446744073709551615})",
                     "ownerPid: the JSON number does not fit an unsigned 32-bit field"},
        BadInputCase{"json_negative_pid", Input::Json, R"({"ownerPid": -1})",
                     "does not fit an unsigned 32-bit field"},
        BadInputCase{"json_text_too_long", Input::Json, R"({"shortText": "abcde"})",
                     "the field holds at most 4"},
        BadInputCase{"json_wide_character", Input::Json, R"({"textA": "\u20ac"})",
                     "textA: the text holds a character above U+00FF"},
        BadInputCase{"json_number_for_bytes", Input::Json, R"({"tailValue": 5})",
                     "tailValue: must be a JSON string of hex digits"},
        BadInputCase{"json_bad_after_good", Input::Json, R"({"valueA": 9, "starMark": "2"})",
                     "starMark: odd number of hex digits"},
        BadInputCase{"json_kept_value_not_integer", Input::Json, R"({"keptValue": 1e3})",
                     "keptValue: must be a JSON integer"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vektest
