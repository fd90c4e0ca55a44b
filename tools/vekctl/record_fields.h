// The control record's fields as vekctl sees them: one table (name, offset,
// size, kind) that drives printing, assignment, JSON and the change report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vek_ctrl.h"

namespace vekctl {

enum class FieldKind {
    U32,   // unsigned 32-bit integer
    I32,   // signed 32-bit integer
    Text,  // 8-bit characters, NUL-terminated unless the text fills the field
    Bytes, // opaque bytes, written as hex
};

struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;
    FieldKind kind;
    // Why the field cannot be assigned through a Set; nullptr when it can.
    const char* notSettable;
};

inline constexpr char kKeptReason[] =
    "keptValue cannot be set: every Set carries keptValue over from the file, "
    "whatever the writer passes";
inline constexpr char kSequenceReason[] =
    "sequence cannot be set: every Set stamps the next sequence number itself";

#define VEKCTL_FIELD(member, kind, reason)                                                 \
    Field{#member, offsetof(CtrlRecord, member), sizeof(CtrlRecord::member), FieldKind::kind, \
          reason}
#define VEKCTL_OPEN(member, kind) VEKCTL_FIELD(member, kind, nullptr)

// The record, field after field, in layout order.
inline constexpr std::array<Field, 13> kFields = {
    VEKCTL_OPEN(ownerPid, U32), VEKCTL_OPEN(valueA, I32), VEKCTL_OPEN(valueB, I32),
    VEKCTL_OPEN(shortText, Text), VEKCTL_FIELD(keptValue, I32, kKeptReason),
    VEKCTL_OPEN(valueC, I32), VEKCTL_OPEN(textA, Text), VEKCTL_OPEN(textB, Text),
    VEKCTL_OPEN(textC, Text), VEKCTL_FIELD(sequence, I32, kSequenceReason),
    VEKCTL_OPEN(starMark, Bytes), VEKCTL_OPEN(freeArea, Bytes), VEKCTL_OPEN(tailValue, Bytes),
};

#undef VEKCTL_OPEN
#undef VEKCTL_FIELD

// The table covers the record exactly: no gap, no overlap, nothing left over.
constexpr bool FieldTableCoversRecord() {
    std::size_t next = 0;
    for (const Field& f : kFields) {
        if (f.offset != next) return false;
        if ((f.kind == FieldKind::U32 || f.kind == FieldKind::I32) && f.size != 4) return false;
        next = f.offset + f.size;
    }
    return next == sizeof(CtrlRecord);
}
static_assert(FieldTableCoversRecord(), "the field table must cover the record exactly");

const Field* FindField(std::string_view name);

// The message for a field name that is none: `unknown field "NAME"<where>`,
// the closest name when one is near, and with `listFields` every name.
std::string UnknownField(std::string_view name, const char* where, bool listFields);

// Bad input from the user: a message that names the field and the problem.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Json = nlohmann::ordered_json;

// --- Reading fields ----------------------------------------------------------

std::uint32_t ReadU32(const CtrlRecord& record, const Field& field);
std::int32_t ReadI32(const CtrlRecord& record, const Field& field);
// The field's bytes with the trailing NULs removed.
std::string TrimmedBytes(const CtrlRecord& record, const Field& field);

// A text up to its first NUL (or the field's end), in double quotes, with
// quote, backslash and every byte outside printable ASCII escaped.
std::string QuoteText(const CtrlRecord& record, const Field& field);
std::string Hex(const unsigned char* bytes, std::size_t count);

// One field for people (without its name).  For freeArea only the stretch
// from the first to the last non-zero byte is shown.
std::string FormatField(const CtrlRecord& record, const Field& field);

// --- Numbers: one set of rules for fields, JSON and options ------------------

// What an integer may be, and how a message says so.
struct IntegerRule {
    std::int64_t min;
    std::int64_t max;
    const char* description; // "a signed 32-bit field (-2147483648 .. 2147483647)"
    bool hexIsPattern;       // 0x gives the 32-bit pattern (0xffffffff is -1), not the value
};
inline constexpr IntegerRule kSigned32{-2147483648LL, 2147483647LL,
                                       "a signed 32-bit field (-2147483648 .. 2147483647)", true};
inline constexpr IntegerRule kUnsigned32{0, 4294967295LL,
                                         "an unsigned 32-bit field (0 .. 4294967295)", false};
const IntegerRule& RuleOf(const Field& field);

// The one range check: `value` (empty when it overflowed 64 bits) against
// `rule`; throws InputError "<what>: <shown> does not fit <rule>".
std::int64_t CheckRange(std::string_view what, const std::string& shown,
                        std::optional<std::int64_t> value, const IntegerRule& rule);

// Decimal with an optional sign, or 0x and hex digits (at most 8 where 0x
// gives the 32-bit pattern), within `rule`.  `what` names the field or option.
std::int64_t ParseIntegerText(std::string_view what, std::string_view text,
                              const IntegerRule& rule);

// An integer for an integer field: decimal within the field's range, or 0x
// and up to eight hex digits giving the 32-bit pattern.
std::uint32_t ParseInteger(const Field& field, std::string_view text);

// A duration in seconds as a person writes it ("5", "0.25"; no sign, exponent,
// nan or inf), to whole milliseconds within [minMs, maxMs]; `range` says the
// range in words for the message ("0.001 to 31536000 s").
std::int64_t ParseSeconds(std::string_view what, std::string_view text, std::int64_t minMs,
                          std::int64_t maxMs, const char* range);

// --- Text for terminals ---------------------------------------------------------

// Every byte outside printable ASCII as \xNN (newline kept when asked), so
// that nothing quoted from input or a record can drive a terminal.
std::string Printable(std::string_view s, bool keepNewlines = false);
// Printable, cut to `limit` bytes of input with "..." after.
std::string Shortened(std::string_view s, std::size_t limit = 40);

// The closest of `names` to `given` (case ignored, at most two edits away),
// or nullptr.
const char* Closest(std::string_view given, const std::vector<std::string_view>& names);

// --- Assigning fields (throw InputError, leave the record alone on error) ------

// FIELD=VALUE as given on the command line.  Integers: decimal, or hex with
// 0x (the 32-bit pattern).  Texts: the bytes as given, NUL-padded to the
// field's end; a text of exactly the field's length keeps no NUL.  Bytes: hex
// digits, at most two per byte of the field, zero-padded to the field's end.
void AssignFromText(CtrlRecord& record, const Field& field, std::string_view value);

// --- JSON ---------------------------------------------------------------------

// Every field by name, in layout order: integers as numbers, texts as
// strings (one character U+0000..U+00FF per byte, trailing NULs dropped),
// byte fields as hex strings of their full length.
Json ToJson(const CtrlRecord& record);
Json FieldToJson(const CtrlRecord& record, const Field& field);

// Nesting and size limits of JSON input: a record needs one level and about
// 4 KiB.
inline constexpr std::size_t kMaxJsonInput = 64 * 1024;
inline constexpr int kMaxJsonDepth = 8;

// Parses JSON input of at most kMaxJsonInput bytes and kMaxJsonDepth levels.
// Errors name where the input came from (`source`) and the position, never
// the bytes found there.
Json ParseJsonInput(std::string_view text, const std::string& source);

// JSON as text that cannot drive a terminal: besides what JSON itself
// escapes, DEL and U+0080..U+009F become \u escapes; with `asciiOnly`
// every character outside ASCII does.
std::string DumpJson(const Json& json, int indent, bool asciiOnly);

// Applies the keys of a JSON object to `record`.  Unknown keys and values of
// the wrong type or range are errors.  Fields that cannot be set (keptValue,
// sequence) are not applied; their names and values are returned in `ignored`.
void ApplyJson(CtrlRecord& record, const Json& object, std::vector<std::string>* ignored);

// --- Differences ---------------------------------------------------------------

struct Change {
    const Field* field;
    std::string before; // FormatField of the old record
    std::string after;  // FormatField of the new record
};
std::vector<Change> Diff(const CtrlRecord& before, const CtrlRecord& after);

} // namespace vekctl
