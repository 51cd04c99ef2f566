// POSIX TZ strings: "std offset [dst [offset] [,start[/time],end[/time]]]" and their evaluation.
// Invariant: a parsed rule has offsets of less than one day, so every instant has a local time.
#include "output/posix_tz.hpp"

#include "output/calendar.hpp"

namespace mordavine {

namespace {

constexpr std::int32_t seconds_per_hour = 3600;
// Offsets must stay below one day; switch times may reach a week either way.
constexpr std::int32_t max_offset = 86399;
constexpr std::int32_t max_switch_hours = 167;

// A cursor over the string being parsed.
struct Scanner {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    bool accept(char c) {
        if (peek() != c) return false;
        ++at;
        return true;
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A zone name: three or more letters, or "<" three or more of letters, digits, "+" and "-" ">".
bool scan_name(Scanner& s) {
    const std::size_t start = s.at;
    if (s.accept('<')) {
        while (is_alpha(s.peek()) || is_digit(s.peek()) || s.peek() == '+' || s.peek() == '-')
            ++s.at;
        const std::size_t length = s.at - start - 1;
        return s.accept('>') && length >= 3;
    }
    while (is_alpha(s.peek())) ++s.at;
    return s.at - start >= 3;
}

// An unsigned decimal number of at most max; nothing when there is no digit or it is larger.
std::optional<std::int32_t> scan_number(Scanner& s, std::int32_t max) {
    if (!is_digit(s.peek())) return std::nullopt;
    std::int32_t value = 0;
    while (is_digit(s.peek())) {
        value = value * 10 + (s.peek() - '0');
        if (value > max) return std::nullopt;
        ++s.at;
    }
    return value;
}

// "[+-]hh[:mm[:ss]]" in seconds, with hours up to max_hours.
std::optional<std::int32_t> scan_signed_hms(Scanner& s, std::int32_t max_hours) {
    const bool negative = s.accept('-');
    if (!negative) s.accept('+');
    const auto hours = scan_number(s, max_hours);
    if (!hours) return std::nullopt;
    std::int32_t seconds = *hours * seconds_per_hour;
    for (const std::int32_t unit : {60, 1}) {
        if (!s.accept(':')) break;
        const auto part = scan_number(s, 59);
        if (!part) return std::nullopt;
        seconds += *part * unit;
    }
    return negative ? -seconds : seconds;
}

// A zone offset as written (west positive), returned east positive.
std::optional<std::int32_t> scan_offset(Scanner& s) {
    const auto west = scan_signed_hms(s, 24);
    if (!west || *west > max_offset || *west < -max_offset) return std::nullopt;
    return -*west;
}

std::optional<RuleDate> scan_rule_date(Scanner& s) {
    RuleDate date;
    if (s.accept('J')) {
        date.kind = RuleDateKind::JulianNoLeap;
        const auto n = scan_number(s, 365);
        if (!n || *n < 1) return std::nullopt;
        date.day = *n;
    } else if (s.accept('M')) {
        date.kind = RuleDateKind::MonthWeekDay;
        const auto month = scan_number(s, 12);
        if (!month || *month < 1 || !s.accept('.')) return std::nullopt;
        const auto week = scan_number(s, 5);
        if (!week || *week < 1 || !s.accept('.')) return std::nullopt;
        const auto weekday = scan_number(s, 6);
        if (!weekday) return std::nullopt;
        date.month = *month;
        date.week = *week;
        date.day = *weekday;
    } else {
        date.kind = RuleDateKind::ZeroBased;
        const auto n = scan_number(s, 365);
        if (!n) return std::nullopt;
        date.day = *n;
    }
    if (s.accept('/')) {
        const auto time = scan_signed_hms(s, max_switch_hours);
        if (!time) return std::nullopt;
        date.time = *time;
    }
    return date;
}

// The United States rule since 2007, taken by a daylight-saving zone that names no rule.
constexpr RuleDate default_start{RuleDateKind::MonthWeekDay, 0, 2, 3, 7200};
constexpr RuleDate default_end{RuleDateKind::MonthWeekDay, 0, 1, 11, 7200};

// Days since the epoch of the day a rule date names in a year.
std::int64_t rule_day(const RuleDate& date, std::int64_t year) {
    switch (date.kind) {
        case RuleDateKind::JulianNoLeap: {
            const bool after_leap_day = is_leap_year(year) && date.day >= 60;
            return days_from_civil(year, 1, 1) + date.day - 1 + (after_leap_day ? 1 : 0);
        }
        case RuleDateKind::ZeroBased:
            return days_from_civil(year, 1, 1) + date.day;
        case RuleDateKind::MonthWeekDay: {
            const std::int64_t first = days_from_civil(year, date.month, 1);
            const int to_weekday = (date.day - weekday_from_days(first) + 7) % 7;
            std::int64_t day = first + to_weekday + (date.week - 1) * 7;
            if (day >= first + days_in_month(year, date.month)) day -= 7;
            return day;
        }
    }
    return 0;
}

}  // namespace

std::optional<PosixTz> parse_posix_tz(std::string_view text) {
    Scanner s{text};
    PosixTz tz;
    if (!scan_name(s)) return std::nullopt;
    const auto std_offset = scan_offset(s);
    if (!std_offset) return std::nullopt;
    tz.std_offset = *std_offset;
    if (s.done()) return tz;

    if (!scan_name(s)) return std::nullopt;
    DaylightSaving dst{tz.std_offset + seconds_per_hour, default_start, default_end};
    if (!s.done() && s.peek() != ',') {
        const auto dst_offset = scan_offset(s);
        if (!dst_offset) return std::nullopt;
        dst.utc_offset = *dst_offset;
    }
    if (dst.utc_offset > max_offset || dst.utc_offset < -max_offset) return std::nullopt;
    if (s.accept(',')) {
        const auto start = scan_rule_date(s);
        if (!start || !s.accept(',')) return std::nullopt;
        const auto end = scan_rule_date(s);
        if (!end) return std::nullopt;
        dst.start = *start;
        dst.end = *end;
    }
    if (!s.done()) return std::nullopt;
    tz.dst = dst;
    return tz;
}

// The switches of the years around the instant's UTC year are compared by their distance
// before the instant, which stays small, so no instant near the int64 ends overflows. Two
// years back and one ahead cover every switch that a time of up to a week can move across
// a year's end; of switches at the same instant the later in the sequence wins, so a rule
// that ends at the very instant the next year's starts keeps daylight-saving time.
std::int32_t posix_utc_offset_at(const PosixTz& tz, std::int64_t utc_seconds) {
    if (!tz.dst) return tz.std_offset;
    const DaylightSaving& dst = *tz.dst;
    const std::int64_t days = floor_div(utc_seconds, seconds_per_day);
    const std::int64_t second_of_day = floor_mod(utc_seconds, seconds_per_day);
    const std::int64_t year = civil_from_days(days).year;

    std::int32_t offset = tz.std_offset;
    std::int64_t closest = -1;  // seconds from the latest switch at or before the instant
    for (std::int64_t y = year - 2; y <= year + 1; ++y) {
        const struct {
            const RuleDate& date;
            std::int32_t offset_before;
            std::int32_t offset_after;
        } switches[] = {{dst.start, tz.std_offset, dst.utc_offset},
                        {dst.end, dst.utc_offset, tz.std_offset}};
        for (const auto& sw : switches) {
            const std::int64_t since = (days - rule_day(sw.date, y)) * seconds_per_day +
                                       second_of_day - sw.date.time + sw.offset_before;
            if (since >= 0 && (closest < 0 || since <= closest)) {
                closest = since;
                offset = sw.offset_after;
            }
        }
    }
    return offset;
}

}  // namespace mordavine
