// The unsigned 64-bit decimal conversion of option values, with its three failure reasons.
// Invariant: accepts exactly an optional "+" and one or more ASCII digits up to 2^64-1.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace mordavine {

// The number, or the reason it is not one: "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type". Characters
// are read from the left and the first fault found names the reason.
std::variant<std::uint64_t, std::string_view> parse_unsigned_decimal(std::string_view text);

}  // namespace mordavine
