// Finding the local time zone: the TZ variable and its forms, then the system's zone, then UTC.
// Invariant: the lookup never fails and never blocks; every source it consults is named in
// ZoneSources, so tests can point it at scratch files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output/time_zone.hpp"

namespace mordavine {

struct ZoneSources {
    std::optional<std::string> tz;              // TZ; nothing when unset or not valid UTF-8
    std::vector<std::string> zone_directories;  // where relative names are looked up, in order
    std::string localtime_path;                 // the system's zone file (or link to it)
    std::string timezone_path;                  // a file holding the system's zone name
    std::string config_system_path;             // a configuration file naming the zone
    std::string system_zone_directory;          // where a name found by the fallback is read
};

// The real sources: the process's TZ and the system paths.
ZoneSources system_zone_sources();

TimeZone find_time_zone(const ZoneSources& sources);

// The zone name in a system configuration file: of its first "config system" section the
// value of "option zonename", else of "option timezone"; quoted or bare.
std::optional<std::string> config_system_zone_name(std::string_view text);

}  // namespace mordavine
