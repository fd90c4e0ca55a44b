// What the scenario runner and its actors share: the pattern a writer fills a
// record with, so that any reader can tell a whole record from a torn one,
// and the form of the event logs.
//
// The pattern covers valueA (the writer's token) and every byte of textA,
// textB, textC, freeArea and the second half of tailValue, which are derived
// from the token.  The first half of tailValue is the peer's id (the one
// peer a host has, see PutPeerId).
// Token 0 stands for all those bytes zero, which is what a client's initial
// record holds, so a fresh record is whole too.  The fields the protocol of
// the scenarios uses (shortText, valueB, valueC, sequence, ownerPid,
// keptValue, starMark) are outside it, so that vekctl may set valueC and the
// library may stamp, without making a record look torn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vek_ctrl.h"

namespace scenario {

// The bytes the pattern covers, as (offset, length) pairs.
struct Span {
    std::size_t offset;
    std::size_t length;
};
inline constexpr Span kPatternSpans[] = {
    {offsetof(CtrlRecord, textA), 256 * 3},
    {offsetof(CtrlRecord, freeArea), sizeof(CtrlRecord::freeArea)},
    {offsetof(CtrlRecord, tailValue) + 4, sizeof(CtrlRecord::tailValue) - 4},
};

// A small generator seeded by the token (xorshift32; never 0 for a token
// other than 0).
inline std::uint8_t PatternByte(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::uint8_t>(state >> 11);
}

inline void FillPattern(CtrlRecord& record, std::uint32_t token) {
    record.valueA = static_cast<std::int32_t>(token);
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    std::uint32_t state = token * 2654435761u | 1u;
    for (const Span& span : kPatternSpans) {
        for (std::size_t i = 0; i < span.length; ++i)
            bytes[span.offset + i] = token == 0 ? 0 : PatternByte(state);
    }
}

// True when every covered byte is what valueA's token makes.
inline bool IsWhole(const CtrlRecord& record) {
    CtrlRecord expected = record;
    FillPattern(expected, static_cast<std::uint32_t>(record.valueA));
    return std::memcmp(&expected, &record, sizeof record) == 0;
}

// A token no other writer of a run uses: the writer's process id, its role's
// number and a counter.
inline std::uint32_t MakeToken(std::uint32_t pid, std::uint32_t role, std::uint32_t count) {
    return (pid * 40503u) ^ (role << 24) ^ (count * 2246822519u) ^ 0x5a5a5a5au;
}

// Wall-clock nanoseconds since 1970: comparable across the processes of a
// run, Wine's among them.
inline std::int64_t WallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tags of the exchange in shortText.
inline constexpr char kRequest[4] = {'R', 'E', 'Q', '\0'};
inline constexpr char kAnswer[4] = {'A', 'N', 'S', '\0'};
inline constexpr char kEnd[4] = {'E', 'N', 'D', '\0'};
inline bool HasTag(const CtrlRecord& record, const char (&tag)[4]) {
    return std::memcmp(record.shortText, tag, 4) == 0;
}

// The one peer of a host: a peer puts its process id in tailValue bytes
// 0..3, little-endian, with every answer, so the host can tell whose answer
// it took.  (The peer serves the host named in ownerPid when it first
// answered, and ends when ownerPid changes or that host ends.)
inline void PutPeerId(CtrlRecord& record, std::uint32_t pid) {
    for (int i = 0; i < 4; ++i) record.tailValue[i] = static_cast<unsigned char>(pid >> (8 * i));
}
inline std::uint32_t PeerId(const CtrlRecord& record) {
    std::uint32_t pid = 0;
    for (int i = 0; i < 4; ++i) pid |= static_cast<std::uint32_t>(record.tailValue[i]) << (8 * i);
    return pid;
}

} // namespace scenario
