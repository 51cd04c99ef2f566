// format_iso_time: a file time as local RFC 3339 text with a numeric UTC offset.
// Invariant: the zone is found at the first call and reused; a run that never calls it reads
// no zone file.
#pragma once

#include <string>

#include "base/system_time.hpp"

namespace mordavine {

// Appends the local ISO text of time, for example 2024-03-05T14:07:09.120+01:00.
void append_iso_time(std::string& out, SystemTime time);

std::string format_iso_time(SystemTime time);

}  // namespace mordavine
