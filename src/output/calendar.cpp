// Proleptic Gregorian calendar arithmetic on signed 64-bit day and second counts.
// Invariant: every int64 count of seconds maps to its true date without overflow or year limit.
#include "output/calendar.hpp"

namespace mordavine {

namespace {
constexpr std::int64_t days_per_era = 146097;  // 400 Gregorian years
constexpr std::int64_t epoch_shift = 719468;   // days from 0000-03-01 to 1970-01-01
}  // namespace

bool is_leap_year(std::int64_t year) {
    return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

int days_in_month(std::int64_t year, int month) {
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Years run from March so that the leap day ends a year; an era is one 400-year cycle.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
    const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * days_per_era + day_of_era - epoch_shift;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + epoch_shift;
    const std::int64_t era = floor_div(z, days_per_era);
    const std::int64_t day_of_era = z - era * days_per_era;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    date.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

int weekday_from_days(std::int64_t days) {
    return static_cast<int>(floor_mod(floor_mod(days, 7) + 4, 7));  // 1970-01-01 was a Thursday
}

CivilTime civil_time(std::int64_t utc_seconds, std::int32_t utc_offset) {
    std::int64_t days = floor_div(utc_seconds, seconds_per_day);
    std::int64_t second_of_day = floor_mod(utc_seconds, seconds_per_day) + utc_offset;
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        --days;
    } else if (second_of_day >= seconds_per_day) {
        second_of_day -= seconds_per_day;
        ++days;
    }
    CivilTime time;
    time.date = civil_from_days(days);
    time.hour = static_cast<int>(second_of_day / 3600);
    time.minute = static_cast<int>(second_of_day / 60 % 60);
    time.second = static_cast<int>(second_of_day % 60);
    return time;
}

}  // namespace mordavine
