// The zone lookup in scratch directories: every form of TZ, the order of the zone directories,
// the fallback chain to the system's zone and on to UTC, and zone sources that must not be
// read (devices, fifos, oversized files).
#include "output/zone_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "output/zone_file.hpp"
#include "support/process.hpp"
#include "support/tzif_builder.hpp"

namespace mordavine {
namespace {

using testing::fixed_offset_tzif;

// ":" and a path, built by appending (g++ 12 warns falsely on prepending to a string).
std::string colon(const std::string& path) {
    std::string tz = ":";
    tz += path;
    return tz;
}

// Each zone file of the scratch tree has its own offset, so the offset in force tells which
// source the lookup took.
constexpr std::int32_t localtime_offset = 100;
constexpr std::int32_t fallback_offset = 300;
constexpr std::int32_t linked_offset = 400;
constexpr std::int32_t config_offset = 500;

class ZoneLookup : public ::testing::Test {
  protected:
    ZoneLookup() {
        for (const char* d : {"z1", "z2", "z3", "z4", "etc/config"}) scratch.dir(d);
        zone("etc/localtime", localtime_offset);
        zone("z1/A", 1);
        zone("z2/A", 2);
        zone("z4/B", 4);
        scratch.file("z1/Bad", "not a zone file");
        zone("z2/Bad", 22);
        zone("sys/Fallback", fallback_offset);
        zone("sys/Test/Linked", linked_offset);
        zone("sys/Config/Zone", config_offset);
        scratch.file("etc/timezone", "Fallback\n");
    }

    void zone(const std::string& relative, std::int32_t offset) const {
        scratch.file(relative, fixed_offset_tzif(offset));
    }

    ZoneSources sources(std::optional<std::string> tz) const {
        return {std::move(tz),
                {scratch.at("z1"), scratch.at("z2"), scratch.at("z3"), scratch.at("z4")},
                scratch.at("etc/localtime"),
                scratch.at("etc/timezone"),
                scratch.at("etc/config/system"),
                scratch.at("sys")};
    }

    std::int32_t offset_for(std::optional<std::string> tz) const {
        return utc_offset_at(find_time_zone(sources(std::move(tz))), 0);
    }

    testing::TempDir scratch;
};

TEST_F(ZoneLookup, FormsOfTz) {
    const struct {
        std::optional<std::string> tz;
        std::int32_t expected;
    } cases[] = {
        {std::nullopt, localtime_offset},
        {"", 0},
        {"localtime", localtime_offset},
        // Relative names: the first directory where the file opens, with or without colon.
        {":A", 1},
        {"A", 1},
        {":B", 4},
        {"B", 4},
        // A file that opens but is no zone ends the search there: no later directory, no
        // reading as a rule, but the system's zone.
        {":Bad", fallback_offset},
        {"Bad", fallback_offset},
        {":", fallback_offset},  // names the first directory itself
        {":Missing", fallback_offset},
        // Absolute names.
        {colon(scratch.at("z2/A")), 2},
        {scratch.at("z2/A"), 2},
        {"/dev/null", fallback_offset},
        {":/dev/zero", fallback_offset},
        // Rules: only without colon, after ASCII white space is trimmed.
        {"<+0530>-5:30", 19800},
        {" \t\n\f\r<+0530>-5:30 \t\n\f\r", 19800},
        {":<+0530>-5:30", fallback_offset},
        {"EST5EDT,M3.2.0,M11.1.0", -18000},
        {"Not/A/Zone", fallback_offset},
        {"EST", fallback_offset},
    };
    for (const auto& c : cases)
        EXPECT_EQ(offset_for(c.tz), c.expected) << ::testing::PrintToString(c.tz);
}

TEST_F(ZoneLookup, UnreadableLocaltimeFallsBack) {
    ::unlink(scratch.at("etc/localtime").c_str());
    EXPECT_EQ(offset_for(std::nullopt), fallback_offset);
    EXPECT_EQ(offset_for("localtime"), fallback_offset);
    scratch.file("etc/localtime", "TZif but not really");
    EXPECT_EQ(offset_for(std::nullopt), fallback_offset);
    EXPECT_EQ(offset_for("localtime"), fallback_offset);
}

// /etc/localtime as a link whose target cannot be read: its name under one of the zone
// prefixes is looked up in the system's zone directory.
TEST_F(ZoneLookup, FallbackNameFromTheLocaltimeLink) {
    const std::string link = scratch.at("etc/localtime");
    const struct {
        std::string target;
        std::int32_t expected;
    } cases[] = {
        {"/usr/share/zoneinfo/Test/Linked", linked_offset},
        {"../usr/share/zoneinfo/Test/Linked", linked_offset},
        {"/etc/zoneinfo/Test/Linked", linked_offset},
        {"../etc/zoneinfo/Test/Linked", linked_offset},
        // No known prefix, or not valid UTF-8: no name here, so /etc/timezone names the zone.
        {"/opt/zoneinfo/Test/Linked", fallback_offset},
        {"usr/share/zoneinfo/Test/Linked", fallback_offset},
        {"/usr/share/zoneinfo/Test/Link\xFF", fallback_offset},
        // A name found here is the one used: when its file is missing the zone is UTC, even
        // though /etc/timezone names a good zone.
        {"/usr/share/zoneinfo/Test/Missing", 0},
    };
    for (const auto& c : cases) {
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        EXPECT_EQ(offset_for(std::nullopt), c.expected) << c.target;
        EXPECT_EQ(offset_for("Not a zone"), c.expected) << c.target;
    }
}

TEST_F(ZoneLookup, FallbackNameFromTimezoneThenConfigSystemThenUtc) {
    ::unlink(scratch.at("etc/localtime").c_str());
    const auto with = [&](const std::string& timezone, const std::string& config) {
        scratch.file("etc/timezone", timezone);
        scratch.file("etc/config/system", config);
        return offset_for(std::nullopt);
    };
    const std::string config = "config system\n\toption zonename 'Config/Zone'\n";
    EXPECT_EQ(with("Fallback", config), fallback_offset);
    EXPECT_EQ(with("Fallback \t\r\n\n", config), fallback_offset);
    EXPECT_EQ(with("Fallback\nsecond line", config), 0);  // the whole text is the name
    EXPECT_EQ(with(" \n", config), config_offset);
    EXPECT_EQ(with("", config), config_offset);
    EXPECT_EQ(with("Fall\xFF", config), config_offset);
    EXPECT_EQ(with("", "config system\n\toption zonename 'Config/Missing'\n"), 0);
    EXPECT_EQ(with("", "config system\n\toption hostname 'box'\n"), 0);
    ::unlink(scratch.at("etc/timezone").c_str());
    ::unlink(scratch.at("etc/config/system").c_str());
    EXPECT_EQ(offset_for(std::nullopt), 0);
}

TEST(ConfigSystemZoneName, SectionsOptionsAndQuotes) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"config system\n\toption zonename 'Europe/Berlin'\n\toption timezone 'CET-1CEST'\n",
         "Europe/Berlin"},
        {"config system\n\toption timezone 'CET-1CEST'\n\toption zonename 'Europe/Berlin'\n",
         "Europe/Berlin"},
        {"config system\n\toption zonename \"Europe/Berlin\"\n", "Europe/Berlin"},
        {"config system\n\toption zonename Europe/Berlin\n", "Europe/Berlin"},
        {"config system\n  option   timezone   'UTC'  \r\n", "UTC"},
        {"config system 'main'\n\toption zonename 'America/Sao Paulo'\n", "America/Sao Paulo"},
        {"config system\n\toption zonename ''\n\toption timezone 'UTC'\n", "UTC"},
        {"config timeserver 'ntp'\n\toption zonename 'Wrong'\nconfig system\n\toption timezone "
         "'Right'\n",
         "Right"},
        {"config system\n\toption timezone 'First'\nconfig system\n\toption zonename 'Second'\n",
         "First"},
        {"config system\n#\toption zonename 'Commented'\n\toption timezone 'UTC' # comment\n",
         "UTC"},
        {"option zonename 'Outside'\nconfig system\n", std::nullopt},
        {"config system\n\toption zonename 'Unterminated\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(config_system_zone_name(c.text), c.expected) << c.text;
}

// Sources that could block or exhaust memory are refused at once. An alarm turns a hang into
// a failure instead of a stuck test run.
TEST_F(ZoneLookup, FifosDevicesAndHugeFilesAreNotRead) {
    ::alarm(20);
    const std::string fifo = scratch.at("z1/Fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(offset_for(colon(fifo)), fallback_offset);
    EXPECT_EQ(offset_for("Fifo"), fallback_offset);
    EXPECT_EQ(offset_for(":/dev/zero"), fallback_offset);
    EXPECT_EQ(offset_for(":/dev/urandom"), fallback_offset);
    EXPECT_EQ(offset_for(colon(scratch.at("z1"))), fallback_offset);

    // Data after the footer is allowed, so a zone file can be padded to any size: up to the
    // limit it is read, one byte more and it is refused.
    std::string padded = fixed_offset_tzif(7);
    padded.resize(max_zone_file_size, 'x');
    scratch.file("z1/Limit", padded);
    EXPECT_EQ(offset_for(":Limit"), 7);
    padded.push_back('x');
    scratch.file("z1/Huge", padded);
    EXPECT_EQ(offset_for(":Huge"), fallback_offset);
    EXPECT_FALSE(read_zone_file(scratch.at("z1/Huge")).bytes);
    EXPECT_TRUE(read_zone_file(scratch.at("z1/Huge")).opened);

    // A sparse file of a terabyte is refused by its size, before any read.
    const std::string sparse = scratch.file("z1/Sparse");
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 40), 0);
    EXPECT_EQ(offset_for(":Sparse"), fallback_offset);
    ::alarm(0);
}

// The production sources: TZ from the environment, counted as unset when not UTF-8, and the
// system's own paths.
TEST(SystemZoneSources, TzFromTheEnvironment) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    const ZoneSources set = system_zone_sources();
    EXPECT_EQ(set.tz, "Europe/Berlin");
    EXPECT_EQ(set.zone_directories,
              (std::vector<std::string>{"/usr/share/zoneinfo", "/share/zoneinfo", "/etc/zoneinfo",
                                        "/usr/share/lib/zoneinfo"}));
    EXPECT_EQ(set.localtime_path, "/etc/localtime");
    EXPECT_EQ(set.timezone_path, "/etc/timezone");
    EXPECT_EQ(set.config_system_path, "/etc/config/system");
    EXPECT_EQ(set.system_zone_directory, "/usr/share/zoneinfo");
    ::setenv("TZ", "", 1);
    EXPECT_EQ(system_zone_sources().tz, "");
    ::setenv("TZ", "Europe/Berl\xFF", 1);
    EXPECT_EQ(system_zone_sources().tz, std::nullopt);
    ::unsetenv("TZ");
    EXPECT_EQ(system_zone_sources().tz, std::nullopt);
    if (old) ::setenv("TZ", old->c_str(), 1);
}

}  // namespace
}  // namespace mordavine
