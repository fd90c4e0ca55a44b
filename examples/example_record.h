// Helpers shared by the two example programs: text fields of the record,
// the peer's id, one-line progress messages and the reason for a failed call.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vek_ctrl.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace example {

// The peer's id, which a peer writes with every answer: tailValue bytes
// 0..3, its process id as a little-endian uint32.  0: no peer has answered
// since the host's attach (which clears the field).
inline std::uint32_t PeerId(const CtrlRecord& record) {
    const unsigned char* b = record.tailValue;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline void SetPeerId(CtrlRecord& record, std::uint32_t id) {
    for (int i = 0; i < 4; ++i) record.tailValue[i] = static_cast<unsigned char>(id >> (8 * i));
}

// This process's id, as the record names processes.
inline std::uint32_t OwnId() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(getpid());
#endif
}

// A text field as a string: up to its first NUL or its end.
inline std::string Text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// Text from the record (or any outside source) made safe for a terminal:
// quote and backslash escaped, every byte outside printable ASCII as \xNN,
// so that a record holding escape sequences cannot drive the screen.
inline std::string Printable(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// A text field for printing: up to its first NUL, escaped as above.
inline std::string Shown(const char* field, std::size_t size) {
    return Printable(Text(field, size));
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

// The reason for the failure of the call just made, where the platform keeps
// it: errno on Linux, GetLastError() on Windows.
inline std::string LastError() {
#ifdef _WIN32
    const DWORD code = GetLastError();
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    return "Windows error " + std::to_string(code) + (n > 0 ? ": " + std::string(text, n) : "");
#else
    const int code = errno;
    return std::strerror(code);
#endif
}

} // namespace example
