// The local ISO text: fractions, years of every width and sign, offsets rounded to minutes
// while the clock keeps the exact offset, and real zones' history.
#include "output/iso_text.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "output/calendar.hpp"
#include "output/tzif.hpp"

namespace mordavine {
namespace {

// Compares the text append_iso_text writes for a time and a zone with complete expected strings.
// Most inputs are built by utc, which turns a UTC date and clock time into epoch seconds, and go
// through text, which renders them in UTC unless a zone is passed. Zones come from fixed, which
// holds a single offset, or from system_zone, which parses an installed zone file.
TimeZone fixed(std::int32_t offset) {
    return {{}, {}, {offset}, {}};
}

// Starts from a non-empty string so that a renderer that clears or overwrites its output is
// caught, then cuts off the five characters of the prefix so callers compare the time text alone.
std::string text(SystemTime time, const TimeZone& zone = TimeZone::utc()) {
    std::string out = "kept:";
    append_iso_text(out, time, zone);
    EXPECT_TRUE(out.starts_with("kept:")) << "append must not replace";
    return out.substr(5);
}

// Whole days times the day length plus the clock time: 1970-01-02 01:00 gives 86400 + 3600 =
// 90000. Before 1970 the day count is negative, but the clock time is still added forward from
// midnight.
std::int64_t utc(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                 int second = 0) {
    return days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
}

// The fraction takes the shortest of zero, three, six or nine digits that loses nothing: 120000000
// prints .120, 1000 prints .000001 and 5 needs all nine.
TEST(IsoText, FractionWidthFollowsTheNanoseconds) {
    const std::int64_t t = utc(2024, 3, 5, 14, 7, 9);
    const struct {
        std::uint32_t nanoseconds;
        const char* expected;
    } cases[] = {
        {0, "2024-03-05T14:07:09+00:00"},
        {120000000, "2024-03-05T14:07:09.120+00:00"},
        {1000000, "2024-03-05T14:07:09.001+00:00"},
        {123456000, "2024-03-05T14:07:09.123456+00:00"},
        {1000, "2024-03-05T14:07:09.000001+00:00"},
        {123456789, "2024-03-05T14:07:09.123456789+00:00"},
        {5, "2024-03-05T14:07:09.000000005+00:00"},
        {999999999, "2024-03-05T14:07:09.999999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(text({t, c.nanoseconds}), c.expected);
    // The fraction counts forward from the whole second, also before the epoch.
    EXPECT_EQ(text({-1, 500000000}), "1969-12-31T23:59:59.500+00:00");
}

TEST(IsoText, YearsOutsideFourDigitsCarryASign) {
    const struct {
        std::int64_t year;
        const char* expected;
    } cases[] = {
        {0, "0000-06-15T00:00:00+00:00"},        {1, "0001-06-15T00:00:00+00:00"},
        {999, "0999-06-15T00:00:00+00:00"},      {9999, "9999-06-15T00:00:00+00:00"},
        {10000, "+10000-06-15T00:00:00+00:00"},  {123456, "+123456-06-15T00:00:00+00:00"},
        {-1, "-0001-06-15T00:00:00+00:00"},      {-999, "-0999-06-15T00:00:00+00:00"},
        {-10000, "-10000-06-15T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(text({utc(c.year, 6, 15), 0}), c.expected);
}

// Adding +14:00 to INT64_MAX seconds does not fit in 64 bits, yet the clock must still move from
// 15:30:07 to 05:30:07 on the next day.
TEST(IsoText, TheEndsOfSixtyFourBitTime) {
    EXPECT_EQ(text({INT64_MAX, 999999999}), "+292277026596-12-04T15:30:07.999999999+00:00");
    EXPECT_EQ(text({INT64_MIN, 0}), "-292277022657-01-27T08:29:52+00:00");
    EXPECT_EQ(text({INT64_MAX, 0}, fixed(50400)), "+292277026596-12-05T05:30:07+14:00");
    EXPECT_EQ(text({INT64_MIN, 1}, fixed(-43200)), "-292277022657-01-26T20:29:52.000000001-12:00");
}

// The offset prints rounded to the nearest minute, half a minute up, its sign from the exact
// offset; the clock shows the exact offset.
TEST(IsoText, OffsetsRoundToMinutesWhileTheClockKeepsSeconds) {
    // 3599 seconds is 59 min 59 s, so the suffix rounds to +01:00 while the clock shows 00:59:59.
    // Half minutes round away from zero on both sides: 30 gives +00:01 and -2670, which is -44.5
    // minutes, gives -00:45.
    const struct {
        std::int32_t offset;
        const char* expected;
    } cases[] = {
        {0, "2000-01-01T00:00:00+00:00"},     {3208, "2000-01-01T00:53:28+00:53"},
        {3599, "2000-01-01T00:59:59+01:00"},  {29, "2000-01-01T00:00:29+00:00"},
        {30, "2000-01-01T00:00:30+00:01"},    {-2670, "1999-12-31T23:15:30-00:45"},
        {-2588, "1999-12-31T23:16:52-00:43"}, {-20, "1999-12-31T23:59:40-00:00"},
        {19800, "2000-01-01T05:30:00+05:30"}, {-34200, "1999-12-31T14:30:00-09:30"},
        {86399, "2000-01-01T23:59:59+24:00"}, {-86399, "1999-12-31T00:00:01-24:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(text({utc(2000, 1, 1), 0}, fixed(c.offset)), c.expected);
}

std::optional<TimeZone> system_zone(const char* name) {
    std::ifstream in(std::filesystem::path("/usr/share/zoneinfo") / name, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. Stream buffer iterators copy the bytes as they are, including zeros and
    // whitespace.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_tzif(bytes);
}

// Historic offsets from the system's zone files: local mean times with seconds, and dates
// before 1970 shown with the offset of their day.
TEST(IsoText, RealZonesBeforeNineteenSeventy) {
    const struct {
        const char* zone;
        std::int64_t at;
        const char* expected;
    } cases[] = {
        {"Europe/Berlin", utc(1890, 1, 1), "1890-01-01T00:53:28+00:53"},
        {"Africa/Monrovia", utc(1960, 1, 1), "1959-12-31T23:15:30-00:45"},
        {"Africa/Monrovia", utc(1900, 1, 1), "1899-12-31T23:16:52-00:43"},
        {"America/New_York", utc(1969, 7, 20, 20, 17, 40), "1969-07-20T16:17:40-04:00"},
        {"America/New_York", utc(1969, 12, 31, 23, 59, 59), "1969-12-31T18:59:59-05:00"},
        {"Asia/Kolkata", utc(1943, 6, 1), "1943-06-01T06:30:00+06:30"},
    };
    for (const auto& c : cases) {
        const auto zone = system_zone(c.zone);
        // Skipping returns from the test, so the zones listed after the first unreadable one are
        // not checked either.
        if (!zone) GTEST_SKIP() << "no readable zone file " << c.zone;
        EXPECT_EQ(text({c.at, 0}, *zone), c.expected) << c.zone;
    }
}

}  // namespace
}  // namespace mordavine
