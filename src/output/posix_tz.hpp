// POSIX TZ strings: "std offset [dst [offset] [,start[/time],end[/time]]]" and their evaluation.
// Invariant: a parsed rule has offsets of less than one day, so every instant has a local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mordavine {

enum class RuleDateKind : std::uint8_t {
    JulianNoLeap,  // "Jn": day 1 to 365, February 29 never counted
    ZeroBased,     // "n": day 0 to 365, February 29 counted in leap years
    MonthWeekDay,  // "Mm.w.d": weekday d of week w (5 = last) of month m
};

// The day and local time of one yearly switch.
struct RuleDate {
    RuleDateKind kind = RuleDateKind::MonthWeekDay;
    int day = 0;    // n for the day-number kinds, the weekday (0 = Sunday) for MonthWeekDay
    int week = 1;   // 1 to 5
    int month = 1;  // 1 to 12
    std::int32_t time = 7200;  // seconds after local midnight; may be negative or beyond a day

    friend bool operator==(const RuleDate&, const RuleDate&) = default;
};

struct DaylightSaving {
    std::int32_t utc_offset = 0;  // seconds east of UTC
    RuleDate start;               // in local standard time
    RuleDate end;                 // in local daylight-saving time

    friend bool operator==(const DaylightSaving&, const DaylightSaving&) = default;
};

struct PosixTz {
    std::int32_t std_offset = 0;  // seconds east of UTC (the string writes west as positive)
    std::optional<DaylightSaving> dst;

    friend bool operator==(const PosixTz&, const PosixTz&) = default;
};

// Parses a whole TZ string; a daylight-saving zone without a rule switches on M3.2.0 and
// M11.1.0 at 02:00. Nothing when any part is malformed or an offset is a day or more.
std::optional<PosixTz> parse_posix_tz(std::string_view text);

// The UTC offset in force at a UTC instant, for every int64 instant.
std::int32_t posix_utc_offset_at(const PosixTz& tz, std::int64_t utc_seconds);

}  // namespace mordavine
