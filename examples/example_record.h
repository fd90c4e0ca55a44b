// Helpers shared by the two example programs: text fields of the record and
// one-line progress messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace example {

// A text field as a string: up to its first NUL or its end.
inline std::string Text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// Stores `text` in a text field, cut to leave room for a NUL, the rest zero.
inline void CopyText(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

// Prints "<who>: <message>" as one flushed line, so that the lines of the
// two programs interleave whole.
inline void SayAs(const char* who, const char* format, va_list args) {
    std::printf("%s: ", who);
    std::vprintf(format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace example
