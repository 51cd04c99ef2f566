// TimeZone: a zone's switch instants, its local time types and its rule for later instants.
// Invariant: types is never empty, every transition type indexes it, switch instants rise
// strictly, and every offset is less than one day.
#include "output/time_zone.hpp"

#include <algorithm>

namespace mordavine {

std::int32_t utc_offset_at(const TimeZone& zone, std::int64_t utc_seconds) {
    const auto& times = zone.transition_times;
    if (times.empty() || utc_seconds >= times.back()) {
        if (zone.rule) return posix_utc_offset_at(*zone.rule, utc_seconds);
        if (times.empty()) return zone.type_offsets.front();
        return zone.type_offsets[zone.transition_types.back()];
    }
    const auto after = std::upper_bound(times.begin(), times.end(), utc_seconds);
    if (after == times.begin()) return zone.type_offsets.front();
    const auto index = static_cast<std::size_t>(after - times.begin()) - 1;
    return zone.type_offsets[zone.transition_types[index]];
}

}  // namespace mordavine
