/*
 * Turns text typed by a person into range-checked integers or whole milliseconds, and throws
 * InputError for what does not fit. ParseIntegerText first rejects malformed text, then hands the
 * value to CheckRange, which also serves callers that already hold a number. A number too big for
 * 64 bits travels as an empty optional, so it is reported as out of range and not as garbage.
 * ParseSeconds works apart from these two and uses integer arithmetic throughout, so no binary
 * fraction can shift a result.
 */
#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "errors.h"
#include "text.h"

namespace vekctl {

std::int64_t CheckRange(std::string_view what, const std::string& shown,
                        std::optional<std::int64_t> value, const IntegerRule& rule) {
    if (!value || *value < rule.min || *value > rule.max) {
        throw InputError(std::string(what) + ": " + shown + " does not fit " + rule.description);
    }
    return *value;
}

std::int64_t ParseIntegerText(std::string_view what, std::string_view text,
                              const IntegerRule& rule) {
    const std::string shown = Quoted(Shortened(text));
    auto notANumber = [&]() {
        // Options say their range here too ("1.5" for whole milliseconds).
        const bool fieldRule = &rule == &kSigned32 || &rule == &kUnsigned32;
        return InputError(std::string(what) + ": " + shown +
                          " is not a number (decimal, or hex with 0x)" +
                          (fieldRule ? "" : std::string("; expected ") + rule.description));
    };
    // A bare "0x" is too short for this branch; it fails below, where the decimal parse stops at
    // the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t v = 0;
        const auto digits = text.substr(2);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        // On overflow from_chars still moves past all the digits, so the end test separates a
        // number that is too large from one with stray characters.
        if (end != digits.data() + digits.size() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            throw notANumber();
        }
        if (rule.hexIsPattern) {
            // The 32-bit pattern: at most 8 digits, read as the field reads it.
            if (ec != std::errc() || v > 0xFFFFFFFFu) {
                throw InputError(std::string(what) + ": " + shown + " does not fit " +
                                 rule.description + " (hex takes at most 8 digits)");
            }
            // With a signed rule 0xffffffff becomes -1, while 0x7fffffff stays 2147483647.
            return rule.min < 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v))
                                : static_cast<std::int64_t>(v);
        }
        std::optional<std::int64_t> value;
        if (ec == std::errc() &&
            v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(v);
        }
        return CheckRange(what, shown, value, rule);
    }
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    // The plus is cut off by hand because from_chars accepts only a minus. Without this test "+-5"
    // would come out as -5.
    const bool signAfterPlus = digits.size() < text.size() && !digits.empty() && digits[0] == '-';
    if (digits.empty() || signAfterPlus || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        throw notANumber();
    }
    return CheckRange(what, shown,
                      ec == std::errc() ? std::optional<std::int64_t>(v) : std::nullopt, rule);
}

std::int64_t ParseSeconds(std::string_view what, std::string_view text, std::int64_t minMs,
                          std::int64_t maxMs, const char* range) {
    const std::string message = std::string(what) + ": " + Quoted(Shortened(text)) +
                                " is not a duration in seconds from " + range;
    // Digits, then optionally a point and more digits; nothing else.
    std::size_t i = 0;
    std::int64_t whole = 0;
    bool anyDigit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        anyDigit = true;
        // Capped above any range in milliseconds: no overflow, still out of range.
        whole = std::min<std::int64_t>(whole * 10 + (text[i] - '0'), maxMs + 1);
    }
    std::int64_t fractionMs = 0; // the first three fraction digits, in milliseconds
    bool belowMs = false;        // a non-zero digit after the third
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::int64_t scale = 100;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            anyDigit = true;
            if (scale > 0) {
                // For "1.2345" the digits add 200, 30 and 4; scale is then 0, so the 5 sets
                // belowMs and the result is 1235 ms.
                fractionMs += (text[i] - '0') * scale;
                scale /= 10;
            } else if (text[i] != '0') {
                belowMs = true;
            }
        }
    }
    // "5." and ".5" pass, a lone point and empty text do not. A sign or an exponent stops the
    // loops early and leaves i short of the end.
    if (!anyDigit || i != text.size()) throw InputError(message);
    // Parts of a millisecond round up: 0.0001 is not "no time at all".
    const std::int64_t ms =
        whole > maxMs ? maxMs + 1 : whole * 1000 + fractionMs + (belowMs ? 1 : 0);
    // Tested after rounding up, so even a trace above the maximum is refused: with maxMs 5000,
    // "5.0001" becomes 5001.
    if (ms < minMs || ms > maxMs) throw InputError(message);
    return ms;
}

} // namespace vekctl
