// format_iso_time: a file time as local RFC 3339 text with a numeric UTC offset.
// Invariant: the zone is found at the first call and reused; a run that never calls it reads
// no zone file.
#include "output/iso_time.hpp"

#include "output/iso_text.hpp"
#include "output/zone_lookup.hpp"

namespace mordavine {

namespace {

// Looked up once, on first use: a long list costs no file access, and a run without ISO times
// touches neither TZ nor any zone file.
const TimeZone& process_zone() {
    static const TimeZone zone = find_time_zone(system_zone_sources());
    return zone;
}

}  // namespace

void append_iso_time(std::string& out, SystemTime time) {
    append_iso_text(out, time, process_zone());
}

std::string format_iso_time(SystemTime time) {
    std::string text;
    append_iso_time(text, time);
    return text;
}

}  // namespace mordavine
