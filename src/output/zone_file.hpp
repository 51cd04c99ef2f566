// Reading the small system files that name or hold the time zone.
// Invariant: only regular files are read, never more than max_zone_file_size bytes, and no
// open or read can block (fifos, devices) or leak a descriptor into a child.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace mordavine {

inline constexpr std::size_t max_zone_file_size = std::size_t{1} << 20;

struct ZoneFileRead {
    bool opened = false;               // the path opened, whatever it turned out to be
    std::optional<std::string> bytes;  // the contents of a regular file small enough to use
};

ZoneFileRead read_zone_file(const std::string& path);

}  // namespace mordavine
