// Differential test of the time-zone facility against the C library's localtime_r: every TZif
// file of the system's zone directory and TZ rule strings the files never use, over a spread
// of instants, must give the same offset, the same local date and time, and the same text.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "output/calendar.hpp"
#include "output/iso_text.hpp"
#include "output/posix_tz.hpp"
#include "output/tzif.hpp"

namespace mordavine {
namespace {

namespace fs = std::filesystem;

const fs::path zone_root = "/usr/share/zoneinfo";

constexpr std::int64_t day = 86400;
constexpr std::int64_t year_1900 = -2208988800;
constexpr std::int64_t year_2100 = 4102444800;

std::int64_t start_of_year(std::int64_t year) {
    return days_from_civil(year, 1, 1) * day;
}

// Switches the C library to a zone for the lifetime of the object, then restores TZ.
class CLibraryZone {
  public:
    explicit CLibraryZone(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    ~CLibraryZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    CLibraryZone(const CLibraryZone&) = delete;
    CLibraryZone& operator=(const CLibraryZone&) = delete;

  private:
    std::optional<std::string> saved_;
};

struct Local {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long offset = 0;

    bool operator==(const Local&) const = default;
};

std::string describe(const Local& l) {
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} offset {}", l.year, l.month, l.day, l.hour,
                       l.minute, l.second, l.offset);
}

Local c_library_local(std::int64_t t) {
    const time_t tt = t;
    struct tm tm {};
    if (::localtime_r(&tt, &tm) == nullptr) ADD_FAILURE() << "localtime_r failed for " << t;
    return {tm.tm_year + std::int64_t{1900},
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            tm.tm_gmtoff};
}

Local facility_local(const TimeZone& zone, std::int64_t t) {
    const std::int32_t offset = utc_offset_at(zone, t);
    const CivilTime c = civil_time(t, offset);
    return {c.date.year, c.date.month, c.date.day, c.hour, c.minute, c.second, offset};
}

// The text form written out from the C library's reading, independently of the facility.
std::string expected_text(const Local& l, std::uint32_t nanoseconds) {
    std::string text = l.year >= 0 && l.year <= 9999 ? fmt::format("{:04}", l.year)
                                                     : fmt::format("{:+05}", l.year);
    text +=
        fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", l.month, l.day, l.hour, l.minute, l.second);
    if (nanoseconds % 1000000 == 0 && nanoseconds != 0)
        text += fmt::format(".{:03}", nanoseconds / 1000000);
    else if (nanoseconds % 1000 == 0 && nanoseconds != 0)
        text += fmt::format(".{:06}", nanoseconds / 1000);
    else if (nanoseconds != 0)
        text += fmt::format(".{:09}", nanoseconds);
    const long rounded = (std::labs(l.offset) + 30) / 60;
    text += fmt::format("{}{:02}:{:02}", l.offset < 0 ? '-' : '+', rounded / 60, rounded % 60);
    return text;
}

// Compares one zone at chosen instants; records mismatches, at most a screenful of them.
class Comparison {
  public:
    Comparison(std::string name, const TimeZone& zone) : name_(std::move(name)), zone_(zone) {}

    void at(std::int64_t t) {
        ++instants_;
        const Local expected = c_library_local(t);
        const Local actual = facility_local(zone_, t);
        if (expected != actual) {
            report(fmt::format("{} at {}: C library {}, facility {}", name_, t, describe(expected),
                               describe(actual)));
            return;
        }
        static constexpr std::uint32_t fractions[] = {0,         120000000, 123456000,
                                                      123456789, 5,         500000000};
        const std::uint32_t ns = fractions[instants_ % std::size(fractions)];
        std::string text;
        append_iso_text(text, SystemTime{t, ns}, zone_);
        if (text != expected_text(expected, ns))
            report(fmt::format("{} at {}: text {}, expected {}", name_, t, text,
                               expected_text(expected, ns)));
    }

    void around(std::int64_t t) {
        for (const std::int64_t d : {-1, 0, 1}) at(t + d);
    }

    // Walks [from, to) in steps and compares at each; where either side's offset changes
    // between two steps, the exact second of the change is found by bisection on that side
    // and compared on both sides around it.
    void scan(std::int64_t from, std::int64_t to, std::int64_t step) {
        const auto c_offset = [](std::int64_t u) { return c_library_local(u).offset; };
        const auto our_offset = [this](std::int64_t u) { return long{utc_offset_at(zone_, u)}; };
        std::int64_t prev = from;
        long prev_c = c_offset(prev);
        long prev_ours = our_offset(prev);
        at(prev);
        for (std::int64_t t = from + step; t < to; t += step) {
            at(t);
            const long now_c = c_offset(t);
            const long now_ours = our_offset(t);
            std::optional<std::int64_t> c_change;
            if (now_c != prev_c) around(*(c_change = first_change(prev, t, c_offset)));
            if (now_ours != prev_ours) {
                const std::int64_t our_change = first_change(prev, t, our_offset);
                if (our_change != c_change) around(our_change);
            }
            prev = t;
            prev_c = now_c;
            prev_ours = now_ours;
        }
    }

    std::size_t instants() const { return instants_; }

  private:
    template <class OffsetAt>
    static std::int64_t first_change(std::int64_t lo, std::int64_t hi, OffsetAt offset_at) {
        const long before = offset_at(lo);
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (offset_at(mid) == before ? lo : hi) = mid;
        }
        return hi;
    }

    void report(const std::string& message) {
        if (++mismatches_ <= 20) ADD_FAILURE() << message;
    }

    std::string name_;
    const TimeZone& zone_;
    std::size_t instants_ = 0;
    std::size_t mismatches_ = 0;
};

// Instants that every zone is compared at: negative times long before any zone's first
// switch, the ends of 32-bit time, the epoch.
const std::int64_t fixed_instants[] = {
    -100000000000,         // the year -1199
    start_of_year(1) - 1,  // the last second of year 0
    start_of_year(1),
    -17179869184,  // -2^34, the year 1425
    std::int64_t{INT32_MIN} - 1,
    INT32_MIN,
    -1,
    0,
    1,
    INT32_MAX,
    std::int64_t{INT32_MAX} + 1,
};

// Years in which the rule beyond the last switch decides in every zone that has one. The C
// library computes a rule's switches with the year in a 32-bit int times 365, which overflows
// beyond the year 5,885,000; the list stays well below.
const std::int64_t far_years[] = {2038, 2039, 2040,  2100,  2400,   2500,
                                  3000, 9999, 10000, 12345, 100000, 2000000};

struct ZoneFile {
    std::string path;
    std::string bytes;
};

// Every distinct TZif file below the zone directory, outside right/ (its leap-second records
// move every reading of the C library's, while local time here ignores leap seconds). Links
// (posix/ is nothing but links into the main tree on Debian) are read once, through their
// target; files that are not TZif (zone.tab, tzdata.zi, leapseconds, ...) are left out.
std::vector<ZoneFile> system_zone_files(std::size_t& not_tzif) {
    std::vector<ZoneFile> files;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (auto it = fs::recursive_directory_iterator(zone_root);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it.depth() == 0 && it->path().filename() == "right") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.starts_with("TZif")) {
            ++not_tzif;
            continue;
        }
        files.push_back({it->path().string(), std::move(bytes)});
    }
    return files;
}

// The zone files in four parts, one test each, so that each stays well inside its time limit
// under a sanitizer on a busy machine; together they compare every file.
constexpr std::size_t kZoneParts = 4;
class TzDifferentialPart : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TzDifferentialPart, EverySystemZoneFileMatchesTheCLibrary) {
    if (!fs::is_directory(zone_root)) GTEST_SKIP() << "no " << zone_root << " on this machine";
    const auto started = std::chrono::steady_clock::now();
    std::size_t not_tzif = 0;
    const auto files = system_zone_files(not_tzif);
    ASSERT_GT(files.size(), 300u) << "the tzdata package seems incomplete";

    std::size_t instants = 0;
    std::size_t compared = 0;
    for (std::size_t i = GetParam(); i < files.size(); i += kZoneParts) {
        const ZoneFile& file = files[i];
        ++compared;
        const auto zone = parse_tzif(file.bytes);
        if (!zone) {
            ADD_FAILURE() << file.path << " was not accepted as a TZif file";
            continue;
        }
        CLibraryZone c_zone(":" + file.path);
        Comparison compare(file.path, *zone);
        for (const std::int64_t t : fixed_instants) compare.at(t);
        for (const std::int64_t t : zone->transition_times) compare.around(t);
        if (!zone->transition_times.empty()) compare.at(zone->transition_times.front() - 365 * day);
        compare.scan(year_1900, year_2100, 11 * day + 3661);
        for (const std::int64_t y : far_years)
            compare.scan(start_of_year(y), start_of_year(y + 1), 2 * day + 7);
        instants += compare.instants();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::cout << fmt::format(
        "compared {} of {} zone files ({} non-TZif files skipped) at {} instants in {:.1f} s\n",
        compared, files.size(), not_tzif, instants, took.count());
}

INSTANTIATE_TEST_SUITE_P(Zones, TzDifferentialPart, ::testing::Range<std::size_t>(0, kZoneParts),
                         [](const ::testing::TestParamInfo<std::size_t>& part) {
                             return "part" + std::to_string(part.param + 1) + "of" +
                                    std::to_string(kZoneParts);
                         });

// Rule strings with what the zone files never use: "Jn" and "n" days, angle-bracket names with
// digits and signs, switch times below zero and beyond 24 hours up to the 167-hour limit,
// offsets with minutes and seconds, daylight-saving offsets other than one hour ahead (also
// behind), weeks that are the fifth in some months and not in others, and a zone south of
// the equator. Left out: a daylight-saving zone without a rule (the C library then borrows the
// rules of its "posixrules" file, not M3.2.0,M11.1.0), and rules whose switches cross the end
// of a UTC year (the C library takes the switches of the instant's UTC year only, so it reads
// an hour or so around the new year in the wrong type; the unit tests cover those).
const char* const rule_strings[] = {
    "<+0330>-3:30<+0430>,J79/24,J263/24",
    "XST3XDT,J60/2,J300/2",
    "XST3XDT,J59/23:59:59,J61/0",
    "ABC-2DEF,59,300",
    "ABC-2DEF,0/5,365/-3",
    "ABC-2DEF,60/1:30:15,364",
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
    "<-05>5<-04>,M3.2.0/-25,M11.1.0/49",
    "AAA3BBB,M3.2.0/167,M11.1.0/-167",
    "<+13>-13<+14>,M9.5.0/3,M4.1.0/4",
    "<+0545>-5:45",
    "ABC-14",
    "ABC+23:59:59",
    "<-1159>11:59",
    "LMT-0:19:32NST-1:19:32,M3.5.0,M10.5.0/3",
    "ABC+1:02:03DEF+0:02:03,M4.1.0/1:02:03,M10.1.0/-0:30",
    "ABC5DEF3,M3.2.0,M11.1.0",
    "ABC-1DEF-0:30,M3.5.0,M10.5.0",
    "ABC4DEF,M2.5.6,M10.5.6",
    "ABC4DEF,M1.5.3/12,M12.5.3/12",
    "<A+1>-1<A-1>,M5.1.1,M8.4.2",
};

// The C library computes a rule's switches from the first of January of the year only for
// years after 1970 (earlier years take 1970's), so rules are compared from 1970 on.
TEST(TzDifferential, RuleStringsMatchTheCLibrary) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t instants = 0;
    for (const char* text : rule_strings) {
        const auto rule = parse_posix_tz(text);
        if (!rule) {
            ADD_FAILURE() << text << " was not accepted";
            continue;
        }
        const TimeZone zone = TimeZone::from_rule(*rule);
        CLibraryZone c_zone(text);
        Comparison compare(text, zone);
        compare.scan(start_of_year(1970), year_2100, 2 * day + 3661);
        for (const std::int64_t y : far_years)
            compare.scan(start_of_year(y), start_of_year(y + 1), 2 * day + 7);
        instants += compare.instants();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::cout << fmt::format("compared {} rule strings at {} instants in {:.1f} s\n",
                             std::size(rule_strings), instants, took.count());
}

}  // namespace
}  // namespace mordavine
