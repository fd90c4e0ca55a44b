// The record as JSON: what show --json and watch --json print and what set
// --from-json reads, with the limits and escapes that keep both safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_fields.h"

namespace vekctl {

using Json = nlohmann::ordered_json;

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

// A whole record from a JSON object that names every field, keptValue and
// sequence included (as show --json prints it).  A key missing, unknown or
// of the wrong type or range is an error.
CtrlRecord RecordFromJson(const Json& object);

} // namespace vekctl
