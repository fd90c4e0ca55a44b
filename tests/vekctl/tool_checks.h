// What vekctl's tests and the examples' tests share: records to start from,
// a write by this process while a tool runs, and the check that nothing in a
// program's output can drive a terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "vek_ctrl.h"

namespace vektest {

// A client's initial record as attach writes it, numbered `sequence`, with
// `kept` as keptValue.
inline CtrlRecord Initial(std::uint32_t owner, std::int32_t sequence, std::int32_t kept = 0) {
    CtrlRecord r;
    vek::BuildInitialRecord(&r, owner);
    r.sequence = sequence;
    r.keptValue = kept;
    return r;
}

// A write by another process (this test, through the library) while a tool
// watches.
inline void WriteFromHere(const std::string& path, void (*change)(CtrlRecord&)) {
    CtrlRecord r;
    ASSERT_EQ(vek::GetCtrlRecord(path.c_str(), &r), 0);
    change(r);
    ASSERT_EQ(vek::SetCtrlRecord(path.c_str(), &r), 0);
}

// The first control character in `text` other than newline, described, or ""
// when there is none: a byte below 0x20, DEL, or C1 (U+0080..U+009F in
// UTF-8, or a raw byte 0x80..0x9F that is no part of a UTF-8 character).
inline std::string FirstControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return "byte " + std::to_string(c) + " at " + std::to_string(i);
        if (c < 0x80) continue;
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            if (c <= 0x9F) return "raw C1 byte " + std::to_string(c) + " at " + std::to_string(i);
            continue;
        }
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return "C1 character at " + std::to_string(i);
        i += length - 1;
    }
    return {};
}

// Texts made of escape sequences and every control byte.
inline CtrlRecord HostileRecord(std::uint32_t owner, std::int32_t sequence) {
    CtrlRecord r = Initial(owner, sequence);
    const std::string title =
        "\x1b]0;PWNED\x07\x1b[2J\x9b"
        "31m\x7f\xc2\x9b"
        "1m";
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    std::memcpy(r.shortText, "\x1b[2J", 4);
    std::memcpy(r.textA, title.data(), title.size());
    std::memcpy(r.textB, every.data(), every.size());
    std::memcpy(r.textC,
                "\x9b"
                "2J\x1b"
                "c",
                5);
    for (std::size_t i = 0; i < sizeof r.freeArea; ++i) r.freeArea[i] = static_cast<char>(i);
    std::memcpy(r.starMark, "\x1b[2J\x1b[2J\x07", 9);
    return r;
}

} // namespace vektest
