/*
 * Reads, formats, assigns and compares the fields of a control record, driven by the kFields table
 * instead of code for each member. Each access goes through FieldBytes, which adds the table's
 * offset to the start of the record. Text from the command line enters at AssignFromText, which
 * picks the parser by field kind; the assigning functions check the whole input before they write,
 * so an InputError leaves the record as it was. Diff reports changes by comparing bytes and
 * formatting both sides with FormatField.
 */
#include "record_fields.h"

#include <cstdio>
#include <cstring>

#include "text.h"

namespace vekctl {

const unsigned char* FieldBytes(const CtrlRecord& record, const Field& field) {
    return reinterpret_cast<const unsigned char*>(&record) + field.offset;
}
unsigned char* FieldBytes(CtrlRecord& record, const Field& field) {
    return reinterpret_cast<unsigned char*>(&record) + field.offset;
}

void RefuseValue(const Field& field, const std::string& what) {
    throw InputError(std::string(field.name) + ": " + what);
}

// Matches the exact name, case included, and returns nullptr for an unknown one. The pointer leads
// into the static table, so it stays valid and must not be freed.
const Field* FindField(std::string_view name) {
    for (const Field& f : kFields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// The text in where is appended directly after the closing quote, so the caller supplies its
// leading space.
std::string UnknownField(std::string_view name, const char* where, bool listFields) {
    std::vector<std::string_view> names;
    for (const Field& f : kFields) names.push_back(f.name);
    std::string message = "unknown field \"" + Shortened(name) + "\"" + where;
    if (const char* closest = Closest(name, names))
        message += std::string(" (did you mean ") + closest + "?)";
    if (listFields) {
        std::string known;
        for (std::string_view n : names) known += (known.empty() ? "" : ", ") + std::string(n);
        message += " (fields: " + known + ")";
    }
    return message;
}

std::string FieldTable() {
    std::string table = "Fields (offset, size, kind):\n";
    for (const Field& f : kFields) {
        const char* kind = f.kind == FieldKind::U32    ? "unsigned 32-bit integer"
                           : f.kind == FieldKind::I32  ? "signed 32-bit integer"
                           : f.kind == FieldKind::Text ? "text"
                                                       : "bytes (hex)";
        char line[128];
        std::snprintf(line, sizeof line, "  %-10s %5zu %4zu  %s%s\n", f.name, f.offset, f.size,
                      kind, f.notSettable != nullptr ? ", cannot be set" : "");
        table += line;
    }
    return table;
}

std::uint32_t ReadU32(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = FieldBytes(record, field);
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t ReadI32(const CtrlRecord& record, const Field& field) {
    return static_cast<std::int32_t>(ReadU32(record, field));
}

void StoreU32(CtrlRecord& record, const Field& field, std::uint32_t value) {
    unsigned char* p = FieldBytes(record, field);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Only the NULs at the end go. For the bytes a, b, NUL, c, NUL the result has four bytes, with the
// inner NUL kept, so data behind a text's first NUL is not lost.
std::string TrimmedBytes(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = FieldBytes(record, field);
    std::size_t n = field.size;
    while (n > 0 && p[n - 1] == 0) --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string QuoteText(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = FieldBytes(record, field);
    std::string out = "\"";
    for (std::size_t i = 0; i < field.size && p[i] != 0; ++i) {
        const unsigned char c = p[i];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            AppendPrintable(out, c);
        }
    }
    return out + "\"";
}

// Adds what the plain value would hide: the unsigned reading of a negative integer (-1 also shows
// 4294967295), bytes behind a text's NUL, and the characters of a short byte field when all are
// printable.
std::string FormatField(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = FieldBytes(record, field);
    switch (field.kind) {
    case FieldKind::U32:
        return std::to_string(ReadU32(record, field));
    case FieldKind::I32: {
        const std::int32_t v = ReadI32(record, field);
        std::string s = std::to_string(v);
        if (v < 0) s += " (unsigned " + std::to_string(static_cast<std::uint32_t>(v)) + ")";
        return s;
    }
    case FieldKind::Text: {
        std::string s = QuoteText(record, field);
        const void* nul = std::memchr(p, 0, field.size);
        if (nul != nullptr) {
            const auto* after = static_cast<const unsigned char*>(nul) + 1;
            // In an 8-byte field holding a, b, NUL, x, y and three NULs, after points at x and n
            // starts at 5, then shrinks to 2, so only x and y are shown in hex.
            std::size_t n = static_cast<std::size_t>(p + field.size - after);
            while (n > 0 && after[n - 1] == 0) --n;
            if (n > 0) s += " (bytes after the NUL: " + Hex(after, n) + ")";
        }
        return s;
    }
    case FieldKind::Bytes: {
        // Long fields are cut to the stretch that is not zero. If only bytes 3 and 5 of 100 are
        // set, the result reads "bytes 3..5 of 100" and shows three bytes, including the zero
        // between them.
        if (field.size > 16) {
            std::size_t first = 0;
            while (first < field.size && p[first] == 0) ++first;
            if (first == field.size) return "all zero";
            // The loop below needs no lower bound, because p[first] is known to be non-zero and
            // stops it.
            std::size_t last = field.size - 1;
            while (p[last] == 0) --last;
            return "bytes " + std::to_string(first) + ".." + std::to_string(last) + " of " +
                   std::to_string(field.size) + ": " + Hex(p + first, last - first + 1) +
                   " (rest zero)";
        }
        std::string s = Hex(p, field.size);
        bool printable = true;
        for (std::size_t i = 0; i < field.size; ++i)
            printable = printable && p[i] >= 0x20 && p[i] < 0x7F;
        if (printable)
            s += " (\"" + std::string(reinterpret_cast<const char*>(p), field.size) + "\")";
        return s;
    }
    }
    return {};
}

// Each kind other than U32 gets the signed rule, so call this only for integer fields.
const IntegerRule& RuleOf(const Field& field) {
    return field.kind == FieldKind::U32 ? kUnsigned32 : kSigned32;
}

// The result is the bit pattern to store: -1 for a signed field becomes 0xffffffff, which ReadI32
// turns back into -1.
std::uint32_t ParseInteger(const Field& field, std::string_view text) {
    return static_cast<std::uint32_t>(ParseIntegerText(field.name, text, RuleOf(field)));
}

void AssignText(CtrlRecord& record, const Field& field, std::string_view bytes) {
    if (bytes.size() > field.size) {
        RefuseValue(field, "the text is " + std::to_string(bytes.size()) +
                               " bytes long, the field holds at most " +
                               std::to_string(field.size));
    }
    unsigned char* p = FieldBytes(record, field);
    // Clears the whole field first, so that the end of a longer old text does not survive behind
    // the new one.
    std::memset(p, 0, field.size);
    std::memcpy(p, bytes.data(), bytes.size());
}

namespace {

// Returns -1 for a character that is no hex digit. AssignHex rules that out for the whole string
// before it combines digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void AssignHex(CtrlRecord& record, const Field& field, std::string_view hex) {
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
        // Not a number: the bytes in file order, so 0x0102 would read two ways.
        RefuseValue(field,
                    "a byte field takes hex digits without 0x, two per byte in file order "
                    "(ff01 stores the bytes ff 01)");
    }
    // Runs before the length checks, so a stray character is reported by its position, counted
    // from 1, and not as an odd number of digits.
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (HexDigit(hex[i]) < 0) {
            RefuseValue(field,
                        "not hex: character " + std::to_string(i + 1) + " is not one of 0-9, a-f");
        }
    }
    if (hex.size() % 2 != 0) RefuseValue(field, "odd number of hex digits (two per byte)");
    if (hex.size() / 2 > field.size) {
        RefuseValue(field, std::to_string(hex.size() / 2) + " bytes given, the field holds " +
                               std::to_string(field.size));
    }
    // All checks are done, so writing may start. In a 4-byte field "ff01" stores ff 01 00 00, and
    // an empty string clears the field.
    unsigned char* p = FieldBytes(record, field);
    std::memset(p, 0, field.size);
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        p[i] = static_cast<unsigned char>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
    }
}

void AssignFromText(CtrlRecord& record, const Field& field, std::string_view value) {
    // Refused before the value is parsed, whatever it is. ApplyJson differs: it checks such a
    // value and then skips it.
    if (field.notSettable != nullptr) throw InputError(field.notSettable);
    switch (field.kind) {
    case FieldKind::U32:
    case FieldKind::I32:
        StoreU32(record, field, ParseInteger(field, value));
        return;
    case FieldKind::Text:
        AssignText(record, field, value);
        return;
    case FieldKind::Bytes:
        AssignHex(record, field, value);
        return;
    }
}

std::vector<Change> Diff(const CtrlRecord& before, const CtrlRecord& after) {
    std::vector<Change> changes;
    for (const Field& f : kFields) {
        // Compares raw bytes, so a change behind a text's NUL counts too; FormatField shows those
        // bytes, which keeps the two strings from looking alike.
        if (std::memcmp(FieldBytes(before, f), FieldBytes(after, f), f.size) != 0) {
            changes.push_back({&f, FormatField(before, f), FormatField(after, f)});
        }
    }
    return changes;
}

} // namespace vekctl
