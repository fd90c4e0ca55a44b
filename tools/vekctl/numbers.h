// Numbers and durations as a person writes them: one set of rules for the
// record's integer fields, their JSON values and the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vekctl {

// What an integer may be, and how a message says so.
struct IntegerRule {
    std::int64_t min;
    std::int64_t max;
    const char* description; // "a signed 32-bit field (-2147483648 .. 2147483647)"
    bool hexIsPattern;       // 0x gives the 32-bit pattern (0xffffffff is -1), not the value
};
inline constexpr IntegerRule kSigned32{-2147483648LL, 2147483647LL,
                                       "a signed 32-bit field (-2147483648 .. 2147483647)", true};
inline constexpr IntegerRule kUnsigned32{0, 4294967295LL,
                                         "an unsigned 32-bit field (0 .. 4294967295)", false};

// The one range check: `value` (empty when it overflowed 64 bits) against
// `rule`; throws InputError "<what>: <shown> does not fit <rule>".
std::int64_t CheckRange(std::string_view what, const std::string& shown,
                        std::optional<std::int64_t> value, const IntegerRule& rule);

// Decimal with an optional sign, or 0x and hex digits (at most 8 where 0x
// gives the 32-bit pattern), within `rule`.  `what` names the field or option.
std::int64_t ParseIntegerText(std::string_view what, std::string_view text,
                              const IntegerRule& rule);

// A duration in seconds as a person writes it ("5", "0.25"; no sign, exponent,
// nan or inf), to whole milliseconds within [minMs, maxMs]; `range` says the
// range in words for the message ("0.001 to 31536000 s").
std::int64_t ParseSeconds(std::string_view what, std::string_view text, std::int64_t minMs,
                          std::int64_t maxMs, const char* range);

} // namespace vekctl
