// Records whose every byte tells which write made them: what the writer
// beside an observer's reads stores (tests/support/peer.cpp, "writer"), and
// the check that a read got one such record whole rather than the bytes of
// two.  Needs nothing but the public header, so that the peer can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vek_ctrl.h"

namespace vektest {

// The byte at `offset` of write `number`: consecutive numbers differ at
// every offset.
inline unsigned char NumberedByte(std::size_t offset, std::uint32_t number) {
    return static_cast<unsigned char>(offset * 7 + number);
}

// Offsets that a Set does not take from the caller (keptValue, carried over
// from the file; sequence, stamped) and the number itself, in valueA.
inline bool NumberedSkips(std::size_t offset) {
    const auto within = [offset](std::size_t at, std::size_t size) {
        return offset >= at && offset < at + size;
    };
    return within(offsetof(CtrlRecord, valueA), 4) || within(offsetof(CtrlRecord, keptValue), 4) ||
           within(offsetof(CtrlRecord, sequence), 4);
}

// Write `number`'s record: valueA holds the number, every other byte but
// keptValue and sequence a function of it and its offset.
inline CtrlRecord NumberedRecord(std::uint32_t number) {
    CtrlRecord record;
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) bytes[i] = NumberedByte(i, number);
    record.valueA = static_cast<std::int32_t>(number);
    record.keptValue = 0;
    record.sequence = 0;
    return record;
}

// Whether `record` is one write's record whole: every byte agrees with the
// number in valueA.  A read torn between two writes has bytes of each.
inline bool IsNumberedRecord(const CtrlRecord& record) {
    const auto number = static_cast<std::uint32_t>(record.valueA);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        if (!NumberedSkips(i) && bytes[i] != NumberedByte(i, number)) return false;
    }
    return true;
}

} // namespace vektest
