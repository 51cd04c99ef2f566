// The RFC 3339 text of an instant in a given zone, with a numeric offset and no "Z".
// Invariant: every SystemTime has a text: the true date at any year, the clock time from the
// exact offset, the offset itself rounded to whole minutes.
#pragma once

#include <string>

#include "base/system_time.hpp"
#include "output/time_zone.hpp"

namespace mordavine {

void append_iso_text(std::string& out, SystemTime time, const TimeZone& zone);

}  // namespace mordavine
