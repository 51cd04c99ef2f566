// The TZif reader: versions 1 to 4, the 64-bit data and the footer rule, and every kind of
// malformed file refused without a crash.
#include "output/tzif.hpp"

#include <random>

#include <gtest/gtest.h>

#include "output/calendar.hpp"
#include "support/tzif_builder.hpp"

namespace mordavine {
namespace {

using testing::build_tzif;
using testing::TzifCount;
using testing::TzifLayout;
using testing::TzifType;

std::int64_t utc(std::int64_t year, int month, int day, int hour = 0) {
    return days_from_civil(year, month, day) * seconds_per_day + hour * 3600;
}

// A zone with a local mean time, then standard and daylight-saving time: transitions before
// 1901 (64-bit only), in 1970 and in 2000.
TzifLayout sample(char version) {
    TzifLayout layout;
    layout.version = version;
    layout.times = {-3000000000, utc(1970, 4, 1), utc(2000, 10, 1)};
    layout.type_indices = {1, 2, 1};
    layout.types = {TzifType{3208, 0, 0}, TzifType{3600, 0, 4}, TzifType{7200, 1, 8}};
    layout.designations = std::string("LMT\0CET\0CEST\0", 13);
    return layout;
}

std::int32_t offset_at(const TimeZone& zone, std::int64_t t) {
    return utc_offset_at(zone, t);
}

TEST(Tzif, EachVersionReadsItsTransitionsAndTypes) {
    for (const char version : {'\0', '2', '3', '4'}) {
        SCOPED_TRACE(::testing::PrintToString(version));
        const auto zone = parse_tzif(build_tzif(sample(version)));
        ASSERT_TRUE(zone);
        const bool has_64_bit_data = version != '\0';
        // Before the first transition the first type applies, whatever version 1 lost.
        EXPECT_EQ(offset_at(*zone, INT64_MIN), 3208);
        EXPECT_EQ(offset_at(*zone, -3000000001), 3208);
        EXPECT_EQ(offset_at(*zone, -3000000000), has_64_bit_data ? 3600 : 3208);
        EXPECT_EQ(offset_at(*zone, utc(1970, 4, 1) - 1), has_64_bit_data ? 3600 : 3208);
        EXPECT_EQ(offset_at(*zone, utc(1970, 4, 1)), 7200);
        EXPECT_EQ(offset_at(*zone, utc(2000, 10, 1) - 1), 7200);
        // From the last transition on, without a rule, the last type stays.
        EXPECT_EQ(offset_at(*zone, utc(2000, 10, 1)), 3600);
        EXPECT_EQ(offset_at(*zone, INT64_MAX), 3600);
    }
}

TEST(Tzif, FooterRuleDecidesFromTheLastTransitionOn) {
    TzifLayout layout = sample('3');
    layout.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
    const auto zone = parse_tzif(build_tzif(layout));
    ASSERT_TRUE(zone);
    EXPECT_EQ(offset_at(*zone, utc(1985, 7, 1)), 7200);   // the table: still daylight-saving
    EXPECT_EQ(offset_at(*zone, utc(2001, 1, 15)), 3600);  // the rule: winter
    EXPECT_EQ(offset_at(*zone, utc(2001, 7, 1)), 7200);   // the rule: summer
    EXPECT_EQ(offset_at(*zone, utc(2024, 3, 31, 1) - 1), 3600);
    EXPECT_EQ(offset_at(*zone, utc(2024, 3, 31, 1)), 7200);
    EXPECT_EQ(offset_at(*zone, INT64_MAX), 3600);  // a 4th of December

    // Without transitions the rule decides everywhere, also long before 1970.
    layout.times.clear();
    layout.type_indices.clear();
    const auto rule_only = parse_tzif(build_tzif(layout));
    ASSERT_TRUE(rule_only);
    EXPECT_EQ(offset_at(*rule_only, utc(1900, 7, 1)), 7200);
    EXPECT_EQ(offset_at(*rule_only, utc(1900, 1, 1)), 3600);
}

TEST(Tzif, ExtensionsOfLaterVersionsAndSkippedRecordsAreRead) {
    TzifLayout layout = sample('3');
    // Version 3 allows switch times beyond 24 hours and below zero.
    layout.footer = "<-03>3<-02>,M3.5.0/-2,M10.5.0/25";
    layout.types = {TzifType{-10800, 0, 0}, TzifType{-10800, 0, 0}, TzifType{-7200, 1, 4}};
    layout.designations = std::string("-03\0-02\0", 8);
    layout.leap_seconds = {{78796800, 1}, {94694401, 2}};
    layout.indicators = true;
    const auto zone = parse_tzif(build_tzif(layout));
    ASSERT_TRUE(zone);
    // The last Sunday of March 2024 is the 31st; -2:00 local standard time is 22:00 on the
    // 30th, 01:00 on the 31st in UTC.
    EXPECT_EQ(offset_at(*zone, utc(2024, 3, 31, 1) - 1), -10800);
    EXPECT_EQ(offset_at(*zone, utc(2024, 3, 31, 1)), -7200);
    // The last Sunday of October 2024 is the 27th; 25:00 local daylight-saving time.
    EXPECT_EQ(offset_at(*zone, utc(2024, 10, 28, 3) - 1), -7200);
    EXPECT_EQ(offset_at(*zone, utc(2024, 10, 28, 3)), -10800);
    // Leap-second records change no offset.
    EXPECT_EQ(offset_at(*zone, utc(1975, 1, 1)), -7200);
}

// As the C library does: what follows the footer's closing line feed is not looked at.
TEST(Tzif, DataAfterTheFooterIsIgnored) {
    EXPECT_TRUE(parse_tzif(build_tzif(sample('2')) + "trailing"));
}

// Each malformation is made either in the description or in the bytes built from it.
TEST(Tzif, MalformedFilesAreRefused) {
    const struct {
        const char* what;
        void (*edit_layout)(TzifLayout&);
        void (*edit_bytes)(std::string&);
    } cases[] = {
        {"empty", nullptr, [](std::string& b) { b.clear(); }},
        {"magic only", nullptr, [](std::string& b) { b.resize(4); }},
        {"bad magic", nullptr, [](std::string& b) { b[0] = 't'; }},
        {"version 1 written as '1'", [](TzifLayout& s) { s.version = '1'; }, nullptr},
        {"unknown version 5", [](TzifLayout& s) { s.version = '5'; }, nullptr},
        {"second header with another version", nullptr,
         [](std::string& b) { b[testing::second_tzif_header(sample('2')) + 4] = '3'; }},
        {"second header with bad magic", nullptr,
         [](std::string& b) { b[testing::second_tzif_header(sample('2'))] = 'X'; }},
        {"type index out of range", [](TzifLayout& s) { s.type_indices[1] = 3; }, nullptr},
        {"transitions out of order", [](TzifLayout& s) { std::swap(s.times[1], s.times[2]); },
         nullptr},
        {"repeated transition", [](TzifLayout& s) { s.times[2] = s.times[1]; }, nullptr},
        {"daylight-saving flag 2", [](TzifLayout& s) { s.types[2].is_dst = 2; }, nullptr},
        {"designation out of range", [](TzifLayout& s) { s.types[1].designation = 13; }, nullptr},
        {"offset of one day", [](TzifLayout& s) { s.types[1].utc_offset = 86400; }, nullptr},
        {"offset of minus one day", [](TzifLayout& s) { s.types[0].utc_offset = -86400; }, nullptr},
        {"most negative offset", [](TzifLayout& s) { s.types[1].utc_offset = INT32_MIN; }, nullptr},
        {"footer missing", [](TzifLayout& s) { s.footer.reset(); }, nullptr},
        {"footer not a TZ string", [](TzifLayout& s) { s.footer = "CET"; }, nullptr},
        {"footer offset of a day", [](TzifLayout& s) { s.footer = "<+24>-24"; }, nullptr},
        {"footer unterminated", nullptr, [](std::string& b) { b.pop_back(); }},
        {"footer without its first line feed", nullptr,
         [](std::string& b) { b[b.rfind("\nCET")] = ' '; }},
    };
    for (const auto& c : cases) {
        TzifLayout layout = sample('2');
        layout.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
        if (c.edit_layout) c.edit_layout(layout);
        std::string bytes = build_tzif(layout);
        if (c.edit_bytes) c.edit_bytes(bytes);
        EXPECT_FALSE(parse_tzif(bytes)) << c.what;
    }
}

TEST(Tzif, CountsThatOverrunOrContradictTheDataAreRefused) {
    const TzifLayout layout = sample('2');
    const std::string good = build_tzif(layout);
    const std::size_t second = testing::second_tzif_header(layout);
    const struct {
        std::size_t header;
        TzifCount count;
        std::uint32_t value;
    } cases[] = {
        {0, TzifCount::Time, 0xFFFFFFFF},      {0, TzifCount::Leap, 0x10000000},
        {second, TzifCount::Time, 0xFFFFFFFF}, {second, TzifCount::Time, 4},
        {second, TzifCount::Type, 0x7FFFFFFF}, {second, TzifCount::Chars, 0xFFFFFFFF},
        {second, TzifCount::Leap, 1},          {second, TzifCount::IsStd, 2},
        {second, TzifCount::IsUt, 1},          {second, TzifCount::Type, 0},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        testing::set_tzif_count(bytes, c.header, c.count, c.value);
        EXPECT_FALSE(parse_tzif(bytes)) << "header at " << c.header << ", count "
                                        << static_cast<int>(c.count) << " = " << c.value;
    }
}

TEST(Tzif, EveryTruncationIsRefused) {
    for (const char version : {'\0', '2'}) {
        const std::string bytes = build_tzif(sample(version));
        ASSERT_TRUE(parse_tzif(bytes));
        for (std::size_t size = 0; size < bytes.size(); ++size)
            EXPECT_FALSE(parse_tzif(std::string_view(bytes).substr(0, size)))
                << "version " << static_cast<int>(version) << ", first " << size << " bytes";
    }
}

// Random damage to a valid file: whatever is accepted must still be a usable zone, with
// offsets below one day at every instant.
TEST(Tzif, RandomlyDamagedFilesAreRefusedOrUsable) {
    TzifLayout layout = sample('2');
    layout.footer = "<-03>3<-02>,M3.5.0/-2,J300/25";
    layout.leap_seconds = {{78796800, 1}};
    layout.indicators = true;
    const std::string good = build_tzif(layout);
    std::mt19937_64 random(20240305);
    std::uniform_int_distribution<std::size_t> position(0, good.size() - 1);
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = good;
        for (int flips = 1 + round % 4; flips > 0; --flips)
            bytes[position(random)] = static_cast<char>(random() & 0xFF);
        bytes.resize(bytes.size() - static_cast<std::size_t>(random() % 3));
        const auto zone = parse_tzif(bytes);
        if (!zone) continue;
        ++accepted;
        for (const std::int64_t t : std::initializer_list<std::int64_t>{
                 INT64_MIN, -3000000001, 0, utc(2024, 3, 31), INT64_MAX}) {
            const std::int32_t offset = offset_at(*zone, t);
            ASSERT_LT(offset, 86400) << "round " << round;
            ASSERT_GT(offset, -86400) << "round " << round;
        }
    }
    // Damage to designations, leap seconds and indicators goes unnoticed, so some survive.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace mordavine
