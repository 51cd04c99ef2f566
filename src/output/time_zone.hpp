// TimeZone: a zone's switch instants, its local time types and its rule for later instants.
// Invariant: types is never empty, every transition type indexes it, switch instants rise
// strictly, and every offset is less than one day.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "output/posix_tz.hpp"

namespace mordavine {

struct TimeZone {
    std::vector<std::int64_t> transition_times;  // UTC instants, strictly rising
    std::vector<std::uint8_t> transition_types;  // the type in force from each instant on
    std::vector<std::int32_t> type_offsets{0};   // UTC offset of each local time type
    std::optional<PosixTz> rule;                 // for instants from the last switch on

    // UTC itself.
    static TimeZone utc() { return {}; }
    static TimeZone from_rule(const PosixTz& rule) { return {{}, {}, {rule.std_offset}, rule}; }
};

// The UTC offset in force at a UTC instant: the last switch at or before it decides; before
// the first switch the first type applies; from the last switch on the rule decides when the
// zone has one.
std::int32_t utc_offset_at(const TimeZone& zone, std::int64_t utc_seconds);

}  // namespace mordavine
