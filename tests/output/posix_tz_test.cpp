// POSIX TZ strings: what parses and to what, and the offset in force around each kind of rule,
// including the cases the C library cannot serve as a reference (switches that cross a year's
// end, permanent daylight-saving time, a daylight-saving zone without a rule).
#include "output/posix_tz.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "output/calendar.hpp"

namespace mordavine {
namespace {

std::int64_t utc(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                 int second = 0) {
    return days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
}

TEST(PosixTz, FieldsParse) {
    const RuleDate us_start{RuleDateKind::MonthWeekDay, 0, 2, 3, 7200};
    const RuleDate us_end{RuleDateKind::MonthWeekDay, 0, 1, 11, 7200};
    const struct {
        const char* text;
        PosixTz expected;
    } cases[] = {
        {"UTC0", {0, {}}},
        {"EST5", {-18000, {}}},
        {"<+0530>-5:30", {19800, {}}},
        {"<-03>+3", {-10800, {}}},
        {"ABC+23:59:59", {-86399, {}}},
        {"XYZ-0:0:1", {1, {}}},
        // A daylight-saving zone without offset is one hour ahead; without rule it takes the
        // rule of the United States.
        {"EST5EDT", {-18000, DaylightSaving{-14400, us_start, us_end}}},
        {"EST5EDT4:30", {-18000, DaylightSaving{-16200, us_start, us_end}}},
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
         {45900, DaylightSaving{49500,
                                {RuleDateKind::MonthWeekDay, 0, 5, 9, 9900},
                                {RuleDateKind::MonthWeekDay, 0, 1, 4, 13500}}}},
        {"ABC3DEF,J1/0,J365/-167",
         {-10800, DaylightSaving{-7200,
                                 {RuleDateKind::JulianNoLeap, 1, 1, 1, 0},
                                 {RuleDateKind::JulianNoLeap, 365, 1, 1, -601200}}}},
        {"ABC3DEF,0/+167:59:59,365/-1:30",
         {-10800, DaylightSaving{-7200,
                                 {RuleDateKind::ZeroBased, 0, 1, 1, 604799},
                                 {RuleDateKind::ZeroBased, 365, 1, 1, -5400}}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_posix_tz(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(PosixTz, MalformedStringsAreRefused) {
    // clang-format off
    for (const char* text : {
             "", "EST", "ES5", "5", "EST+", "EST5:", "EST5:60", "EST5:00:60", "EST5:1:2:3",
             "EST24", "EST-24", "EST25", "<EST5", "<ES>5", "<E$T>5", "EST5 ", " EST5",
             "EST5E", "EST5EDT,", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,", "EST5EDT,M3.2.0,M11.1.0,",
             "EST5EDT,M0.2.0,M11.1.0", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.0.0,M11.1.0",
             "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,M3.2,M11.1.0",
             "EST5EDT,J0,J365", "EST5EDT,J1,J366", "EST5EDT,0,366", "EST5EDT,M3.2.0/,M11.1.0",
             "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0/-168,M11.1.0",
             "EST5EDT,M3.2.0/1:60,M11.1.0", "EST5EDT24,M3.2.0,M11.1.0",
             // One hour ahead of 23:30 east is a day and a half hour.
             "<+2330>-23:30<+2430>",
         }) {
        // clang-format on
        EXPECT_FALSE(parse_posix_tz(text)) << '"' << text << '"';
    }
}

struct Expect {
    std::int64_t at;
    std::int32_t offset;
};

void expect_offsets(const char* text, std::initializer_list<Expect> expectations) {
    const auto tz = parse_posix_tz(text);
    ASSERT_TRUE(tz) << text;
    for (const auto& e : expectations)
        EXPECT_EQ(posix_utc_offset_at(*tz, e.at), e.offset) << text << " at " << e.at;
}

TEST(PosixTz, MonthWeekDayRules) {
    // The default rule: second Sunday of March, first Sunday of November, 02:00 local.
    expect_offsets("EST5EDT", {{utc(2024, 3, 10, 7) - 1, -18000},
                               {utc(2024, 3, 10, 7), -14400},
                               {utc(2024, 11, 3, 6) - 1, -14400},
                               {utc(2024, 11, 3, 6), -18000}});
    // Week 5 is the last: February 2024 has five Thursdays, February 2023 four.
    expect_offsets("ABC0DEF,M2.5.4/0,M9.1.0", {{utc(2024, 2, 29) - 1, 0},
                                               {utc(2024, 2, 29), 3600},
                                               {utc(2023, 2, 23) - 1, 0},
                                               {utc(2023, 2, 23), 3600}});
    // South of the equator daylight-saving time spans the new year.
    expect_offsets("<+13>-13<+14>,M9.5.0/3,M4.1.0/4", {{utc(2024, 1, 1), 50400},
                                                       {utc(2024, 4, 6, 14) - 1, 50400},
                                                       {utc(2024, 4, 6, 14), 46800},
                                                       {utc(2024, 7, 1), 46800},
                                                       {utc(2024, 9, 28, 14) - 1, 46800},
                                                       {utc(2024, 9, 28, 14), 50400}});
}

TEST(PosixTz, DayNumberRules) {
    // "J60" is the first of March in every year; "59" is the 29th of February in leap years.
    expect_offsets("XST3XDT,J60/0,J300", {{utc(2024, 3, 1, 3) - 1, -10800},
                                          {utc(2024, 3, 1, 3), -7200},
                                          {utc(2023, 3, 1, 3), -7200}});
    expect_offsets("XST3XDT,59/0,300", {{utc(2024, 2, 29, 3) - 1, -10800},
                                        {utc(2024, 2, 29, 3), -7200},
                                        {utc(2023, 3, 1, 3) - 1, -10800},
                                        {utc(2023, 3, 1, 3), -7200}});
    // "365" is the 31st of December in leap years and the next first of January otherwise.
    expect_offsets("XST0XDT,0/0,365/0", {{utc(2024, 12, 30, 23) - 1, 3600},
                                         {utc(2024, 12, 30, 23), 0},
                                         {utc(2023, 12, 31, 23) - 1, 3600},
                                         {utc(2023, 12, 31, 23), 0},
                                         {utc(2024, 1, 1), 3600}});
}

// Switch times are local: a start before midnight or after a full day moves across the date,
// and a switch near the new year can fall in the neighbouring UTC year.
TEST(PosixTz, SwitchTimesMoveAcrossDaysAndYears) {
    expect_offsets("AAA3BBB,M3.2.0/167,M11.1.0/-167",
                   {{utc(2024, 3, 17, 2) - 1, -10800},  // 10 March + 167 h, 23:00 local
                    {utc(2024, 3, 17, 2), -7200},
                    {utc(2024, 10, 27, 3) - 1, -7200},  // 3 November - 167 h, 01:00 local
                    {utc(2024, 10, 27, 3), -10800}});
    // Starts at the first moment of the local year, which is still December in UTC.
    expect_offsets("ABC-10DEF,0/0,J59", {{utc(2023, 12, 31, 14) - 1, 36000},
                                         {utc(2023, 12, 31, 14), 39600},
                                         {utc(2024, 1, 1, 12), 39600}});
    // Ends on the 31st of December at 30:00 local, in UTC the next year.
    expect_offsets("ABC10DEF,J100,J365/30", {{utc(2025, 1, 1, 15) - 1, -32400},
                                             {utc(2025, 1, 1, 15), -36000},
                                             {utc(2025, 2, 1), -36000}});
}

// The usual way to write all-year daylight-saving time: each year's end meets the next
// year's start, and daylight-saving time holds throughout, also across the new year.
TEST(PosixTz, PermanentDaylightSavingTime) {
    expect_offsets("EST5EDT,0/0,J365/25", {{utc(2023, 12, 31, 23), -14400},
                                           {utc(2024, 1, 1, 4) - 1, -14400},
                                           {utc(2024, 1, 1, 4), -14400},
                                           {utc(2024, 1, 1, 5), -14400},
                                           {utc(2024, 7, 1), -14400},
                                           {utc(2024, 12, 31, 23, 59, 59), -14400}});
}

TEST(PosixTz, EveryInstantHasAnOffset) {
    expect_offsets("EST5EDT", {{INT64_MIN, -18000}, {INT64_MAX, -18000}});
    expect_offsets("<+13>-13<+14>,M9.5.0/3,M4.1.0/4", {{INT64_MIN, 50400}, {INT64_MAX, 50400}});
    expect_offsets("<-12>12", {{INT64_MIN, -43200}, {INT64_MAX, -43200}});
}

// Random strings over the grammar's own characters: whatever parses keeps offsets below one
// day at every instant, including both ends of 64-bit time.
TEST(PosixTz, RandomStringsParseToUsableRulesOrNotAtAll) {
    const std::string alphabet = "<>+-:,./JM0123456789ABCDE";
    const std::string seeds[] = {"ABC", "ABC5DEF", "ABC-23:59DEF,", "<+0530>-5:30<X1X>,M",
                                 "A1B2C3"};
    std::mt19937_64 random(19700101);
    std::size_t parsed = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string text = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
        for (auto n = random() % 24; n > 0; --n)
            text.push_back(alphabet[random() % alphabet.size()]);
        const auto tz = parse_posix_tz(text);
        if (!tz) continue;
        ++parsed;
        for (const std::int64_t t : std::initializer_list<std::int64_t>{
                 INT64_MIN, INT64_MIN + 86400, -1, 0, utc(2024, 3, 10, 7), INT64_MAX}) {
            const std::int32_t offset = posix_utc_offset_at(*tz, t);
            ASSERT_LT(offset, 86400) << text;
            ASSERT_GT(offset, -86400) << text;
        }
    }
    EXPECT_GT(parsed, 100u);
}

}  // namespace
}  // namespace mordavine
