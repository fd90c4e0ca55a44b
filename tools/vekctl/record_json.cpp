#include "record_json.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "text.h"

namespace vekctl {

namespace {

// JSON strings carry one character per byte: U+0000 .. U+00FF.
std::string BytesToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes are enough up to U+00FF: byte E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reverses BytesToUtf8: C3 A9 becomes the single byte E9. A lead byte of C4 or higher means a
// character above U+00FF, which has no place in one byte and is refused.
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
            RefuseValue(field,
                        "the text holds a character above U+00FF; texts are 8-bit "
                        "characters, one JSON character U+0000..U+00FF per byte");
        }
    }
    return out;
}

// What a JSON value is, for messages that must not show the value itself.
std::string KindOf(const Json& value) {
    // Must come before is_number, which is true for floats as well.
    if (value.is_number_float()) return "a number with a fraction or exponent";
    if (value.is_number()) return "an integer";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    if (value.is_array()) return "an array";
    return "an object";
}

} // namespace

Json FieldToJson(const CtrlRecord& record, const Field& field) {
    switch (field.kind) {
    case FieldKind::U32:
        return ReadU32(record, field);
    case FieldKind::I32:
        return ReadI32(record, field);
    case FieldKind::Text:
        // Trimming only the trailing NULs keeps bytes behind an inner NUL in the JSON, whereas
        // QuoteText would stop there.
        return BytesToUtf8(TrimmedBytes(record, field));
    case FieldKind::Bytes:
        return Hex(FieldBytes(record, field), field.size);
    }
    return nullptr;
}

Json ToJson(const CtrlRecord& record) {
    Json out = Json::object();
    for (const Field& f : kFields) out[f.name] = FieldToJson(record, f);
    return out;
}

Json ParseJsonInput(std::string_view text, const std::string& source) {
    if (text.size() > kMaxJsonInput) {
        throw InputError("the JSON input in " + source + " is longer than " +
                         std::to_string(kMaxJsonInput / 1024) +
                         " KiB (a record takes about 4 KiB)");
    }
    // Depth is checked as the parser goes, so that deep nesting is refused
    // before it is built.  A key given twice in one object is refused too:
    // which of the two values was meant cannot be told (the parser would keep
    // the last), as with a field named twice on the command line.
    std::vector<std::set<std::string>> keys; // of each object open, innermost last
    const Json::parser_callback_t check = [&source, &keys](int depth, Json::parse_event_t event,
                                                           Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            if (depth >= kMaxJsonDepth) {
                throw InputError("the JSON input in " + source + " is nested deeper than " +
                                 std::to_string(kMaxJsonDepth) + " levels (a record needs one)");
            }
            if (event == Json::parse_event_t::object_start) keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!keys.empty() && parsed.is_string() &&
                !keys.back().insert(parsed.get<std::string>()).second) {
                throw InputError("the JSON input in " + source + " gives the key \"" +
                                 Shortened(parsed.get<std::string>()) + "\" more than once");
            }
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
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
    // dump throws on strings that are not valid UTF-8; BytesToUtf8 guarantees valid ones for a
    // record's texts. Without asciiOnly it leaves DEL and U+0080..U+009F unescaped, which the loop
    // below makes up for.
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

namespace {

// The keys of `object` applied to `record`; with `everyField` keptValue and
// sequence are stored too and every field must be there.
void ApplyKeys(CtrlRecord& record, const Json& object, std::vector<std::string>* ignored,
               bool everyField) {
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
                RefuseValue(*field, "must be a JSON integer, found " + KindOf(value));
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
            if (field->notSettable != nullptr && !everyField) {
                if (ignored != nullptr) ignored->push_back(key + "=" + std::to_string(v));
                break;
            }
            StoreU32(work, *field, static_cast<std::uint32_t>(v));
            break;
        }
        case FieldKind::Text:
            if (!value.is_string())
                RefuseValue(*field, "must be a JSON string, found " + KindOf(value));
            AssignText(work, *field, Utf8ToBytes(*field, value.get<std::string>()));
            break;
        case FieldKind::Bytes:
            if (!value.is_string())
                RefuseValue(*field, "must be a JSON string of hex digits, found " + KindOf(value));
            AssignHex(work, *field, value.get<std::string>());
            break;
        }
    }
    if (everyField) {
        for (const Field& f : kFields) {
            if (!object.contains(f.name)) {
                throw InputError(std::string("the JSON input holds no ") + f.name +
                                 ": a record needs every field, as show --json prints them");
            }
        }
    }
    record = work;
}

} // namespace

void ApplyJson(CtrlRecord& record, const Json& object, std::vector<std::string>* ignored) {
    ApplyKeys(record, object, ignored, false);
}

CtrlRecord RecordFromJson(const Json& object) {
    CtrlRecord record;
    std::memset(&record, 0, sizeof record);
    ApplyKeys(record, object, nullptr, true);
    return record;
}

} // namespace vekctl
