// Unsigned decimal conversion read left to right, stopping at the first fault.
// Invariant: never overflows; the result is exact or the text is refused.
#include "program/decimal_number.hpp"

#include <limits>

namespace mordavine {

std::variant<std::uint64_t, std::string_view> parse_unsigned_decimal(std::string_view text) {
    if (text.empty()) return std::string_view("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // A sign alone is no number; it counts as a bad digit, not as an empty text.
    if (digits.empty()) return std::string_view("invalid digit found in string");
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10)
            return std::string_view("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace mordavine
