// Calendar arithmetic: known dates, day-by-day succession across every kind of month and year
// end, and the two ends of 64-bit time.
#include "output/calendar.hpp"

#include <gtest/gtest.h>

namespace mordavine {
namespace {

TEST(Calendar, KnownDays) {
    const struct {
        std::int64_t days;
        CivilDate date;
    } cases[] = {
        {0, {1970, 1, 1}},         {-1, {1969, 12, 31}},     {11016, {2000, 2, 29}},
        {-25508, {1900, 3, 1}},    {-719162, {1, 1, 1}},     {-719468, {0, 3, 1}},
        {-719469, {0, 2, 29}},     {-719528, {0, 1, 1}},     {-719893, {-1, 1, 1}},
        {2932896, {9999, 12, 31}}, {2932897, {10000, 1, 1}}, {-4371953, {-10000, 1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
        EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    }
}

// The day after each date is the next day of its month, or the first of the next month, or
// the first of January of the next year, with month lengths and leap years as the Gregorian
// rules say; checked over 2,000 years around the epoch and near both ends of 64-bit time.
TEST(Calendar, EachDayFollowsThePrevious) {
    const std::int64_t min_day = floor_div(INT64_MIN, seconds_per_day);
    const std::int64_t max_day = floor_div(INT64_MAX, seconds_per_day);
    const struct {
        std::int64_t from;
        std::int64_t to;
    } ranges[] = {
        {-1100000, 1100000}, {min_day - 2, min_day + 1500}, {max_day - 1500, max_day + 2}};
    for (const auto& range : ranges) {
        CivilDate previous = civil_from_days(range.from);
        for (std::int64_t d = range.from + 1; d <= range.to; ++d) {
            const CivilDate date = civil_from_days(d);
            const bool leap =
                (previous.year % 4 == 0 && previous.year % 100 != 0) || previous.year % 400 == 0;
            const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            CivilDate expected = previous;
            if (previous.day < lengths[previous.month - 1]) {
                ++expected.day;
            } else if (previous.month < 12) {
                expected = {previous.year, previous.month + 1, 1};
            } else {
                expected = {previous.year + 1, 1, 1};
            }
            ASSERT_EQ(date, expected) << "day " << d;
            ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
            previous = date;
        }
    }
}

TEST(Calendar, Weekdays) {
    EXPECT_EQ(weekday_from_days(0), 4);                                      // Thursday
    EXPECT_EQ(weekday_from_days(days_from_civil(2024, 3, 10)), 0);           // Sunday
    EXPECT_EQ(weekday_from_days(days_from_civil(1900, 1, 1)), 1);            // Monday
    EXPECT_EQ(weekday_from_days(days_from_civil(-1, 12, 31)), 5);            // Friday
    EXPECT_EQ(weekday_from_days(floor_div(INT64_MIN, seconds_per_day)), 0);  // Sunday
}

TEST(Calendar, ClockTimeCarriesTheOffsetIntoNeighbouringDays) {
    const struct {
        std::int64_t seconds;
        std::int32_t offset;
        CivilTime expected;
    } cases[] = {
        {0, 0, {{1970, 1, 1}, 0, 0, 0}},
        {-1, 0, {{1969, 12, 31}, 23, 59, 59}},
        {0, -1, {{1969, 12, 31}, 23, 59, 59}},
        {86399, 1, {{1970, 1, 2}, 0, 0, 0}},
        {0, 3208, {{1970, 1, 1}, 0, 53, 28}},
        {1709600829, -86399, {{2024, 3, 4}, 1, 7, 10}},
        {INT64_MAX, 0, {{292277026596, 12, 4}, 15, 30, 7}},
        {INT64_MAX, 50400, {{292277026596, 12, 5}, 5, 30, 7}},
        {INT64_MAX, 86399, {{292277026596, 12, 5}, 15, 30, 6}},
        {INT64_MIN, 0, {{-292277022657, 1, 27}, 8, 29, 52}},
        {INT64_MIN, -43200, {{-292277022657, 1, 26}, 20, 29, 52}},
        {INT64_MIN, -86399, {{-292277022657, 1, 26}, 8, 29, 53}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(civil_time(c.seconds, c.offset), c.expected) << c.seconds << " at " << c.offset;
}

}  // namespace
}  // namespace mordavine
