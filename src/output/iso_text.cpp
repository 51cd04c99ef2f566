// The RFC 3339 text of an instant in a given zone, with a numeric offset and no "Z".
// Invariant: every SystemTime has a text: the true date at any year, the clock time from the
// exact offset, the offset itself rounded to whole minutes.
#include "output/iso_text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "output/calendar.hpp"

namespace mordavine {

namespace {

// The shortest exact fraction among milliseconds, microseconds and nanoseconds.
void append_fraction(std::string& out, std::uint32_t nanoseconds) {
    if (nanoseconds == 0) return;
    if (nanoseconds % 1'000'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", nanoseconds / 1'000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", nanoseconds);
    }
}

// The sign follows the exact offset; half a minute rounds away from zero.
void append_offset(std::string& out, std::int32_t offset) {
    const std::int32_t minutes = ((offset < 0 ? -offset : offset) + 30) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
}

}  // namespace

void append_iso_text(std::string& out, SystemTime time, const TimeZone& zone) {
    const std::int32_t offset = utc_offset_at(zone, time.tv_sec);
    const CivilTime local = civil_time(time.tv_sec, offset);
    const std::int64_t year = local.date.year;
    if (year >= 0 && year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", year);
    } else {
        fmt::format_to(std::back_inserter(out), "{:+05}", year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", local.date.month,
                   local.date.day, local.hour, local.minute, local.second);
    append_fraction(out, time.tv_nsec);
    append_offset(out, offset);
}

}  // namespace mordavine
