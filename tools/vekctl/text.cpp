#include "text.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>

namespace vekctl {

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

void AppendPrintable(std::string& out, unsigned char c) {
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
}

std::string Printable(std::string_view s, bool keepNewlines) {
    std::string out;
    // Taken as unsigned char, so a byte such as 0xE9 prints as \xe9 and not as a sign-extended
    // value.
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
    // Cutting before escaping keeps an escape from being split; 40 bytes can thus grow to 160
    // characters plus the dots.
    return Printable(s.substr(0, limit)) + "...";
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

const char* Closest(std::string_view given, const std::vector<std::string_view>& names) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    // Edit distance, for names of a few letters only.
    auto distance = [&](std::string_view a, std::string_view b) {
        if (a.size() > 64 || b.size() > 64) return std::size_t{99};
        // One row of the edit-distance table: row[j] is the cost of turning the first i letters of
        // a into the first j of b.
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
    // Starts one above the largest accepted distance: "shwo" is two substitutions from "show", so
    // it still matches. On a tie the earlier name stays.
    std::size_t bestDistance = 3;
    for (std::string_view name : names) {
        const std::size_t d = distance(given, name);
        if (d < bestDistance) {
            bestDistance = d;
            // The pointer refers to the caller's text and drops the length, so names must be
            // NUL-terminated and outlive the result.
            best = name.data();
        }
    }
    return best;
}

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
    return text;
}

} // namespace vekctl
