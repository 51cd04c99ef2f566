// Proleptic Gregorian calendar arithmetic on signed 64-bit day and second counts.
// Invariant: every int64 count of seconds maps to its true date without overflow or year limit.
#pragma once

#include <cstdint>

namespace mordavine {

inline constexpr std::int64_t seconds_per_day = 86400;

struct CivilDate {
    std::int64_t year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31

    friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};

// A wall-clock reading: a date and the seconds since its midnight.
struct CivilTime {
    CivilDate date;
    int hour = 0;
    int minute = 0;
    int second = 0;

    friend constexpr bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Division rounding towards negative infinity, and the matching non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;  // not a - floor_div(a, b) * b, which overflows near INT64_MIN
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

bool is_leap_year(std::int64_t year);
int days_in_month(std::int64_t year, int month);

// Days since 1970-01-01 of a date; the year must lie within about ±2.5e16 (any year a 64-bit
// second count reaches, and far more).
std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t days);

// 0 for Sunday to 6 for Saturday.
int weekday_from_days(std::int64_t days);

// The wall-clock reading of a UTC instant under a UTC offset of less than one day. Works for
// every int64 instant, including the ends, because the offset is applied to the time of day.
CivilTime civil_time(std::int64_t utc_seconds, std::int32_t utc_offset);

}  // namespace mordavine
