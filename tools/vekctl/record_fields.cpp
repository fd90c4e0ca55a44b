#include "record_fields.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <algorithm>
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

[[noreturn]] void Fail(const Field& field, const std::string& what) {
    throw InputError(std::string(field.name) + ": " + what);
}

} // namespace

std::string Printable(std::string_view s, bool keepNewlines) {
    std::string out;
    for (unsigned char c : s) {
        if (keepNewlines && c == '\n') {
            out += '\n';
        } else {
            AppendPrintable(out, c);
        }
    }
    return out;
}

std::string Shortened(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return Printable(s);
    return Printable(s.substr(0, limit)) + "...";
}

const char* Closest(std::string_view given, const std::vector<std::string_view>& names) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    // Edit distance, for names of a few letters only.
    auto distance = [&](std::string_view a, std::string_view b) {
        if (a.size() > 64 || b.size() > 64) return std::size_t{99};
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                                   diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
                diagonal = up;
            }
        }
        return row[b.size()];
    };
    const char* best = nullptr;
    std::size_t bestDistance = 3;
    for (std::string_view name : names) {
        const std::size_t d = distance(given, name);
        if (d < bestDistance) {
            bestDistance = d;
            best = name.data();
        }
    }
    return best;
}

const IntegerRule& RuleOf(const Field& field) {
    return field.kind == FieldKind::U32 ? kUnsigned32 : kSigned32;
}

std::int64_t CheckRange(std::string_view what, const std::string& shown,
                        std::optional<std::int64_t> value, const IntegerRule& rule) {
    if (!value || *value < rule.min || *value > rule.max) {
        throw InputError(std::string(what) + ": " + shown + " does not fit " + rule.description);
    }
    return *value;
}

std::int64_t ParseIntegerText(std::string_view what, std::string_view text,
                              const IntegerRule& rule) {
    const std::string shown = Quoted(Shortened(text));
    auto notANumber = [&]() {
        // Options say their range here too ("1.5" for whole milliseconds).
        const bool fieldRule = &rule == &kSigned32 || &rule == &kUnsigned32;
        return InputError(std::string(what) + ": " + shown +
                          " is not a number (decimal, or hex with 0x)" +
                          (fieldRule ? "" : std::string("; expected ") + rule.description));
    };
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t v = 0;
        const auto digits = text.substr(2);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        if (end != digits.data() + digits.size() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            throw notANumber();
        }
        if (rule.hexIsPattern) {
            // The 32-bit pattern: at most 8 digits, read as the field reads it.
            if (ec != std::errc() || v > 0xFFFFFFFFu) {
                throw InputError(std::string(what) + ": " + shown + " does not fit " +
                                 rule.description + " (hex takes at most 8 digits)");
            }
            return rule.min < 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v))
                                : static_cast<std::int64_t>(v);
        }
        std::optional<std::int64_t> value;
        if (ec == std::errc() &&
            v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(v);
        }
        return CheckRange(what, shown, value, rule);
    }
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    const bool signAfterPlus = digits.size() < text.size() && !digits.empty() && digits[0] == '-';
    if (digits.empty() || signAfterPlus || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        throw notANumber();
    }
    return CheckRange(what, shown,
                      ec == std::errc() ? std::optional<std::int64_t>(v) : std::nullopt, rule);
}

std::uint32_t ParseInteger(const Field& field, std::string_view text) {
    return static_cast<std::uint32_t>(ParseIntegerText(field.name, text, RuleOf(field)));
}

std::int64_t ParseSeconds(std::string_view what, std::string_view text, std::int64_t minMs,
                          std::int64_t maxMs, const char* range) {
    const std::string message = std::string(what) + ": " + Quoted(Shortened(text)) +
                                " is not a duration in seconds from " + range;
    // Digits, then optionally a point and more digits; nothing else.
    std::size_t i = 0;
    std::int64_t whole = 0;
    bool anyDigit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        anyDigit = true;
        // Capped above any range in milliseconds: no overflow, still out of range.
        whole = std::min<std::int64_t>(whole * 10 + (text[i] - '0'), maxMs + 1);
    }
    std::int64_t fractionMs = 0; // the first three fraction digits, in milliseconds
    bool belowMs = false;        // a non-zero digit after the third
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::int64_t scale = 100;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            anyDigit = true;
            if (scale > 0) {
                fractionMs += (text[i] - '0') * scale;
                scale /= 10;
            } else if (text[i] != '0') {
                belowMs = true;
            }
        }
    }
    if (!anyDigit || i != text.size()) throw InputError(message);
    // Parts of a millisecond round up: 0.0001 is not "no time at all".
    const std::int64_t ms =
        whole > maxMs ? maxMs + 1 : whole * 1000 + fractionMs + (belowMs ? 1 : 0);
    if (ms < minMs || ms > maxMs) throw InputError(message);
    return ms;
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
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
        // Not a number: the bytes in file order, so 0x0102 would read two ways.
        Fail(field,
             "a byte field takes hex digits without 0x, two per byte in file order "
             "(ff01 stores the bytes ff 01)");
    }
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (HexDigit(hex[i]) < 0) {
            Fail(field, "not hex: character " + std::to_string(i + 1) + " is not one of 0-9, a-f");
        }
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
            Fail(field,
                 "the text holds a character above U+00FF; texts are 8-bit "
                 "characters, one JSON character U+0000..U+00FF per byte");
        }
    }
    return out;
}

} // namespace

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
        for (std::size_t i = 0; i < field.size; ++i)
            printable = printable && p[i] >= 0x20 && p[i] < 0x7F;
        if (printable)
            s += " (\"" + std::string(reinterpret_cast<const char*>(p), field.size) + "\")";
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
    case FieldKind::U32:
        return ReadU32(record, field);
    case FieldKind::I32:
        return ReadI32(record, field);
    case FieldKind::Text:
        return BytesToUtf8(TrimmedBytes(record, field));
    case FieldKind::Bytes:
        return Hex(Bytes(record, field), field.size);
    }
    return nullptr;
}

Json ToJson(const CtrlRecord& record) {
    Json out = Json::object();
    for (const Field& f : kFields) out[f.name] = FieldToJson(record, f);
    return out;
}

namespace {

// What a JSON value is, for messages that must not show the value itself.
std::string KindOf(const Json& value) {
    if (value.is_number_float()) return "a number with a fraction or exponent";
    if (value.is_number()) return "an integer";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    if (value.is_array()) return "an array";
    return "an object";
}

} // namespace

Json ParseJsonInput(std::string_view text, const std::string& source) {
    if (text.size() > kMaxJsonInput) {
        throw InputError("the JSON input in " + source + " is longer than " +
                         std::to_string(kMaxJsonInput / 1024) +
                         " KiB (a record takes about 4 KiB)");
    }
    // Depth is checked as the parser goes, so that deep nesting is refused
    // before it is built.
    const Json::parser_callback_t limitDepth = [&source](int depth, Json::parse_event_t event,
                                                         Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            throw InputError("the JSON input in " + source + " is nested deeper than " +
                             std::to_string(kMaxJsonDepth) + " levels (a record needs one)");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const Json::parse_error& e) {
        // The parser's own text quotes the bytes it stopped at: only the position is given.
        throw InputError("malformed JSON in " + source + " (at byte " + std::to_string(e.byte) +
                         ")");
    } catch (const Json::exception&) {
        // A number beyond what the parser holds (1e400).
        throw InputError("malformed JSON in " + source +
                         ": a number beyond the range of JSON input");
    }
}

std::string DumpJson(const Json& json, int indent, bool asciiOnly) {
    const std::string text = json.dump(indent, ' ', asciiOnly);
    // Outside strings JSON text holds no DEL and nothing above ASCII, so every
    // such byte below belongs to a string's character.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        char buf[8];
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", next);
            out += buf;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void ApplyJson(CtrlRecord& record, const Json& object, std::vector<std::string>* ignored) {
    if (!object.is_object()) {
        throw InputError("the JSON input must be one object of fields, not " + KindOf(object));
    }
    CtrlRecord work = record;
    for (const auto& [key, value] : object.items()) {
        const Field* field = FindField(key);
        if (field == nullptr) throw InputError(UnknownField(key, " in the JSON input", false));
        switch (field->kind) {
        case FieldKind::U32:
        case FieldKind::I32: {
            if (!value.is_number_integer())
                Fail(*field, "must be a JSON integer, found " + KindOf(value));
            std::optional<std::int64_t> number;
            if (value.is_number_unsigned()) {
                if (value.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    number = static_cast<std::int64_t>(value.get<std::uint64_t>());
                }
            } else {
                number = value.get<std::int64_t>();
            }
            const std::int64_t v =
                CheckRange(field->name, "the JSON number", number, RuleOf(*field));
            if (field->notSettable != nullptr) {
                if (ignored != nullptr) ignored->push_back(key + "=" + std::to_string(v));
                break;
            }
            StoreLE(Bytes(work, *field), static_cast<std::uint32_t>(v));
            break;
        }
        case FieldKind::Text:
            if (!value.is_string()) Fail(*field, "must be a JSON string, found " + KindOf(value));
            AssignText(work, *field, Utf8ToBytes(*field, value.get<std::string>()));
            break;
        case FieldKind::Bytes:
            if (!value.is_string())
                Fail(*field, "must be a JSON string of hex digits, found " + KindOf(value));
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
