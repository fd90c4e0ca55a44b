#include "record_fields.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vekctl {

namespace {

const unsigned char* Bytes(const CtrlRecord& record, const Field& field) {
    return reinterpret_cast<const unsigned char*>(&record) + field.offset;
}
unsigned char* Bytes(CtrlRecord& record, const Field& field) {
    return reinterpret_cast<unsigned char*>(&record) + field.offset;
}

// Integers are stored little-endian whatever the machine.
std::uint32_t LoadLE(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void StoreLE(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Built by appending into one reserved string: GCC 12 at -O3 warns
// (-Wrestrict, a false positive) inside operator+ for "\"" + std::string.
std::string Quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

// Appends a byte as itself when it is printable ASCII, as \xNN otherwise.
void AppendPrintable(std::string& out, unsigned char c) {
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
}

// Makes any bytes printable for an error message.
std::string Printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) AppendPrintable(out, c);
    return out;
}

[[noreturn]] void Fail(const Field& field, const std::string& what) {
    throw InputError(std::string(field.name) + ": " + what);
}

} // namespace

std::uint32_t ParseInteger(const Field& field, std::string_view text) {
    const std::string shown = Quoted(Printable(text));
    const char* kindName =
        field.kind == FieldKind::U32 ? "an unsigned 32-bit field (0 .. 4294967295)"
                                     : "a signed 32-bit field (-2147483648 .. 2147483647)";
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t v = 0;
        const auto digits = text.substr(2);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && end == digits.data() + digits.size() && v > 0xFFFFFFFFu)) {
            Fail(field, shown + " does not fit " + kindName + " (hex takes at most 8 digits)");
        }
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            Fail(field, shown + " is not a number (decimal, or hex with 0x)");
        }
        return static_cast<std::uint32_t>(v);
    }
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    const bool signAfterPlus = digits.size() < text.size() && !digits.empty() && digits[0] == '-';
    if (digits.empty() || signAfterPlus || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        Fail(field, shown + " is not a number (decimal, or hex with 0x)");
    }
    const bool fits = ec == std::errc() &&
                      (field.kind == FieldKind::U32
                           ? v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()
                           : v >= std::numeric_limits<std::int32_t>::min() &&
                                 v <= std::numeric_limits<std::int32_t>::max());
    if (!fits) Fail(field, shown + " does not fit " + kindName);
    return static_cast<std::uint32_t>(v);
}

namespace {

void AssignText(CtrlRecord& record, const Field& field, std::string_view bytes) {
    if (bytes.size() > field.size) {
        Fail(field, "the text is " + std::to_string(bytes.size()) +
                        " bytes long, the field holds at most " + std::to_string(field.size));
    }
    unsigned char* p = Bytes(record, field);
    std::memset(p, 0, field.size);
    std::memcpy(p, bytes.data(), bytes.size());
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AssignHex(CtrlRecord& record, const Field& field, std::string_view hex) {
    for (char c : hex) {
        if (HexDigit(c) < 0) Fail(field, Quoted(Printable(hex)) + " is not hex (digits 0-9, a-f)");
    }
    if (hex.size() % 2 != 0) Fail(field, "odd number of hex digits (two per byte)");
    if (hex.size() / 2 > field.size) {
        Fail(field, std::to_string(hex.size() / 2) + " bytes given, the field holds " +
                        std::to_string(field.size));
    }
    unsigned char* p = Bytes(record, field);
    std::memset(p, 0, field.size);
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        p[i] = static_cast<unsigned char>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
    }
}

// JSON strings carry one character per byte: U+0000 .. U+00FF.
std::string BytesToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToBytes(const Field& field, const std::string& utf8) {
    // The JSON parser has already checked that the string is valid UTF-8.
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            i += 2;
        } else {
            Fail(field, "the text holds a character above U+00FF; texts are 8-bit "
                        "characters, one JSON character U+0000..U+00FF per byte");
        }
    }
    return out;
}

} // namespace

const Field* FindField(std::string_view name) {
    for (const Field& f : kFields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

std::uint32_t ReadU32(const CtrlRecord& record, const Field& field) {
    return LoadLE(Bytes(record, field));
}

std::int32_t ReadI32(const CtrlRecord& record, const Field& field) {
    return static_cast<std::int32_t>(LoadLE(Bytes(record, field)));
}

std::string TrimmedBytes(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = Bytes(record, field);
    std::size_t n = field.size;
    while (n > 0 && p[n - 1] == 0) --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string QuoteText(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = Bytes(record, field);
    std::string out = "\"";
    for (std::size_t i = 0; i < field.size && p[i] != 0; ++i) {
        const unsigned char c = p[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendPrintable(out, c);
        }
    }
    return out + "\"";
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string FormatField(const CtrlRecord& record, const Field& field) {
    const unsigned char* p = Bytes(record, field);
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
            std::size_t n = static_cast<std::size_t>(p + field.size - after);
            while (n > 0 && after[n - 1] == 0) --n;
            if (n > 0) s += " (bytes after the NUL: " + Hex(after, n) + ")";
        }
        return s;
    }
    case FieldKind::Bytes: {
        if (field.size > 16) {
            std::size_t first = 0;
            while (first < field.size && p[first] == 0) ++first;
            if (first == field.size) return "all zero";
            std::size_t last = field.size - 1;
            while (p[last] == 0) --last;
            return "bytes " + std::to_string(first) + ".." + std::to_string(last) + " of " +
                   std::to_string(field.size) + ": " + Hex(p + first, last - first + 1) +
                   " (rest zero)";
        }
        std::string s = Hex(p, field.size);
        bool printable = true;
        for (std::size_t i = 0; i < field.size; ++i) printable = printable && p[i] >= 0x20 && p[i] < 0x7F;
        if (printable) s += " (\"" + std::string(reinterpret_cast<const char*>(p), field.size) + "\")";
        return s;
    }
    }
    return {};
}

void AssignFromText(CtrlRecord& record, const Field& field, std::string_view value) {
    if (field.notSettable != nullptr) throw InputError(field.notSettable);
    switch (field.kind) {
    case FieldKind::U32:
    case FieldKind::I32:
        StoreLE(Bytes(record, field), ParseInteger(field, value));
        return;
    case FieldKind::Text:
        AssignText(record, field, value);
        return;
    case FieldKind::Bytes:
        AssignHex(record, field, value);
        return;
    }
}

Json FieldToJson(const CtrlRecord& record, const Field& field) {
    switch (field.kind) {
    case FieldKind::U32: return ReadU32(record, field);
    case FieldKind::I32: return ReadI32(record, field);
    case FieldKind::Text: return BytesToUtf8(TrimmedBytes(record, field));
    case FieldKind::Bytes: return Hex(Bytes(record, field), field.size);
    }
    return nullptr;
}

Json ToJson(const CtrlRecord& record) {
    Json out = Json::object();
    for (const Field& f : kFields) out[f.name] = FieldToJson(record, f);
    return out;
}

void ApplyJson(CtrlRecord& record, const Json& object, std::vector<std::string>* ignored) {
    if (!object.is_object()) throw InputError("the JSON input must be one object of fields");
    CtrlRecord work = record;
    for (const auto& [key, value] : object.items()) {
        const Field* field = FindField(key);
        if (field == nullptr) throw InputError("unknown field \"" + Printable(key) + "\" in the JSON input");
        switch (field->kind) {
        case FieldKind::U32:
        case FieldKind::I32: {
            if (!value.is_number_integer()) Fail(*field, "must be a JSON integer, not " + value.dump());
            const bool fits =
                value.is_number_unsigned()
                    ? value.get<std::uint64_t>() <=
                          (field->kind == FieldKind::U32 ? 0xFFFFFFFFull : 0x7FFFFFFFull)
                    : (field->kind == FieldKind::U32
                           ? value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFFFFFFll
                           : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                 value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
            if (!fits) {
                Fail(*field, value.dump() + " does not fit " +
                                 (field->kind == FieldKind::U32
                                      ? "an unsigned 32-bit field (0 .. 4294967295)"
                                      : "a signed 32-bit field (-2147483648 .. 2147483647)"));
            }
            if (field->notSettable != nullptr) {
                if (ignored != nullptr) ignored->push_back(key + "=" + value.dump());
                break;
            }
            const std::uint32_t bits = value.is_number_unsigned()
                                           ? static_cast<std::uint32_t>(value.get<std::uint64_t>())
                                           : static_cast<std::uint32_t>(value.get<std::int64_t>());
            StoreLE(Bytes(work, *field), bits);
            break;
        }
        case FieldKind::Text:
            if (!value.is_string()) Fail(*field, "must be a JSON string, not " + value.dump());
            AssignText(work, *field, Utf8ToBytes(*field, value.get<std::string>()));
            break;
        case FieldKind::Bytes:
            if (!value.is_string()) Fail(*field, "must be a JSON string of hex digits, not " + value.dump());
            AssignHex(work, *field, value.get<std::string>());
            break;
        }
    }
    record = work;
}

std::vector<Change> Diff(const CtrlRecord& before, const CtrlRecord& after) {
    std::vector<Change> changes;
    for (const Field& f : kFields) {
        if (std::memcmp(Bytes(before, f), Bytes(after, f), f.size) != 0) {
            changes.push_back({&f, FormatField(before, f), FormatField(after, f)});
        }
    }
    return changes;
}

} // namespace vekctl
