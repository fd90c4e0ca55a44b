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

#define VEKCTL_FIELD(member, kind, reason) \
    Field { #member, offsetof(CtrlRecord, member), sizeof(CtrlRecord::member), kind, reason }

// The record, field after field, in layout order.
inline constexpr std::array<Field, 13> kFields = {
    VEKCTL_FIELD(ownerPid, FieldKind::U32, nullptr),
    VEKCTL_FIELD(valueA, FieldKind::I32, nullptr),
    VEKCTL_FIELD(valueB, FieldKind::I32, nullptr),
    VEKCTL_FIELD(shortText, FieldKind::Text, nullptr),
    VEKCTL_FIELD(keptValue, FieldKind::I32, kKeptReason),
    VEKCTL_FIELD(valueC, FieldKind::I32, nullptr),
    VEKCTL_FIELD(textA, FieldKind::Text, nullptr),
    VEKCTL_FIELD(textB, FieldKind::Text, nullptr),
    VEKCTL_FIELD(textC, FieldKind::Text, nullptr),
    VEKCTL_FIELD(sequence, FieldKind::I32, kSequenceReason),
    VEKCTL_FIELD(starMark, FieldKind::Bytes, nullptr),
    VEKCTL_FIELD(freeArea, FieldKind::Bytes, nullptr),
    VEKCTL_FIELD(tailValue, FieldKind::Bytes, nullptr),
};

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

// An integer for an integer field: decimal within the field's range, or 0x
// and up to eight hex digits giving the 32-bit pattern.
std::uint32_t ParseInteger(const Field& field, std::string_view text);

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
