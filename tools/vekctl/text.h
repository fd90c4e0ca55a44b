// Text for terminals and messages: nothing quoted from input or a record may
// drive a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vekctl {

// `s` in double quotes, as it is.
std::string Quoted(std::string_view s);

// Appends a byte as itself when it is printable ASCII, as \xNN otherwise.
void AppendPrintable(std::string& out, unsigned char c);

// Every byte outside printable ASCII as \xNN (newline kept when asked), so
// that nothing quoted from input or a record can drive a terminal.
std::string Printable(std::string_view s, bool keepNewlines = false);
// Printable, cut to `limit` bytes of input with "..." after.
std::string Shortened(std::string_view s, std::size_t limit = 40);

// Lower-case hex digits, two per byte.
std::string Hex(const unsigned char* bytes, std::size_t count);

// The closest of `names` to `given` (case ignored, at most two edits away),
// or nullptr.
const char* Closest(std::string_view given, const std::vector<std::string_view>& names);

// The time now in UTC to the millisecond: "2026-12-15T10:13:12.345Z".
std::string UtcTimestamp();

} // namespace vekctl
