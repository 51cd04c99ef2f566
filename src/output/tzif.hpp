// The reader of TZif zone files (RFC 8536, versions 1 to 4).
// Invariant: bytes that are not a complete, consistent TZif file give nothing, never a crash
// and never an allocation larger than the bytes themselves justify.
#pragma once

#include <optional>
#include <string_view>

#include "output/time_zone.hpp"

namespace mordavine {

// The zone of a TZif file: 32-bit data for version 1, the 64-bit data and the footer rule for
// versions 2 to 4. Leap-second records are checked for size and skipped.
std::optional<TimeZone> parse_tzif(std::string_view bytes);

}  // namespace mordavine
