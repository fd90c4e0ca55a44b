// The control record's fields as vekctl sees them: one table (name, offset,
// size, kind) that drives printing, assignment, JSON (record_json.h), the
// change report and the field list in the help of set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h" // the functions below throw InputError on bad input
#include "numbers.h"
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

#define VEKCTL_FIELD(member, kind, reason)                                                         \
    Field {                                                                                        \
#member, offsetof(CtrlRecord, member), sizeof(CtrlRecord::member), FieldKind::kind, reason \
    }
#define VEKCTL_OPEN(member, kind) VEKCTL_FIELD(member, kind, nullptr)

// The record, field after field, in layout order.
inline constexpr std::array<Field, 13> kFields = {
    VEKCTL_OPEN(ownerPid, U32),
    VEKCTL_OPEN(valueA, I32),
    VEKCTL_OPEN(valueB, I32),
    VEKCTL_OPEN(shortText, Text),
    VEKCTL_FIELD(keptValue, I32, kKeptReason),
    VEKCTL_OPEN(valueC, I32),
    VEKCTL_OPEN(textA, Text),
    VEKCTL_OPEN(textB, Text),
    VEKCTL_OPEN(textC, Text),
    VEKCTL_FIELD(sequence, I32, kSequenceReason),
    VEKCTL_OPEN(starMark, Bytes),
    VEKCTL_OPEN(freeArea, Bytes),
    VEKCTL_OPEN(tailValue, Bytes),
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

// "Fields (offset, size, kind):" and a line a field, for the help of set.
std::string FieldTable();

// Bad input for `field`: throws InputError "<field>: <what>".
[[noreturn]] void RefuseValue(const Field& field, const std::string& what);

// --- Reading and writing fields ------------------------------------------------

// The field's bytes inside `record`.
const unsigned char* FieldBytes(const CtrlRecord& record, const Field& field);
unsigned char* FieldBytes(CtrlRecord& record, const Field& field);

// Integers are stored little-endian whatever the machine.
std::uint32_t ReadU32(const CtrlRecord& record, const Field& field);
std::int32_t ReadI32(const CtrlRecord& record, const Field& field);
void StoreU32(CtrlRecord& record, const Field& field, std::uint32_t value);

// The field's bytes with the trailing NULs removed.
std::string TrimmedBytes(const CtrlRecord& record, const Field& field);

// A text up to its first NUL (or the field's end), in double quotes, with
// quote, backslash and every byte outside printable ASCII escaped.
std::string QuoteText(const CtrlRecord& record, const Field& field);

// One field for people (without its name).  For freeArea only the stretch
// from the first to the last non-zero byte is shown.
std::string FormatField(const CtrlRecord& record, const Field& field);

// The rule an integer field's values follow.
const IntegerRule& RuleOf(const Field& field);

// An integer for an integer field: decimal within the field's range, or 0x
// and up to eight hex digits giving the 32-bit pattern.
std::uint32_t ParseInteger(const Field& field, std::string_view text);

// --- Assigning fields (throw InputError, leave the record alone on error) ------

// A text field: the bytes as given, NUL-padded to the field's end; a text of
// exactly the field's length keeps no NUL.
void AssignText(CtrlRecord& record, const Field& field, std::string_view bytes);
// A byte field: hex digits, at most two per byte of the field, zero-padded to
// the field's end.
void AssignHex(CtrlRecord& record, const Field& field, std::string_view hex);

// FIELD=VALUE as given on the command line.  Integers: decimal, or hex with
// 0x (the 32-bit pattern).  Texts and bytes as above.
void AssignFromText(CtrlRecord& record, const Field& field, std::string_view value);

// --- Differences ---------------------------------------------------------------

struct Change {
    const Field* field;
    std::string before; // FormatField of the old record
    std::string after;  // FormatField of the new record
};
std::vector<Change> Diff(const CtrlRecord& before, const CtrlRecord& after);

} // namespace vekctl
