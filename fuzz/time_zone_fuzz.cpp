// Fuzz target: arbitrary bytes as a TZif zone file and as a POSIX TZ string, each followed by
// the local readings and ISO texts of a few instants.
// Invariant: no input crashes, overflows or hangs; a zone that is accepted has offsets of less
// than a day, and the local reading minus the offset is the instant itself.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "output/calendar.hpp"
#include "output/iso_text.hpp"
#include "output/posix_tz.hpp"
#include "output/time_zone.hpp"
#include "output/tzif.hpp"

namespace {

using mordavine::TimeZone;

// Takes a few instants and a nanosecond count from the front of the input and offers the remaining
// bytes to both parse_tzif and parse_posix_tz. A zone read from a file first passes check_zone, so
// that its tables are known to be consistent before they are used. instants_for then picks the
// moments to try, and check_instant holds the offset, the calendar reading and the ISO text of
// each against one another. check_posix tests a rule by itself. Input that both parsers reject is
// a normal end.
constexpr std::int32_t kDay = 86400;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// [+-]YYYY(Y...)-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff](+|-)hh:mm
void check_iso_shape(std::string_view text, std::uint32_t nanoseconds) {
    std::size_t at = 0;
    const bool signed_year = !text.empty() && (text[0] == '+' || text[0] == '-');
    if (signed_year) ++at;
    std::size_t digits = 0;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
    // An unsigned year has exactly four digits, and longer ones need a sign: "2025" and "+12025"
    // pass, "12025" does not.
    FUZZ_CHECK(signed_year ? digits >= 4 : digits == 4, "the year's digits");
    constexpr std::string_view kRest = "-00-00T00:00:00";
    // kRest is 15 characters long. The check comes before the loop because that reads text[at]
    // without testing the end.
    FUZZ_CHECK(text.size() >= at + kRest.size(), "the date and time");
    for (const char shape : kRest) {
        const char c = text[at++];
        FUZZ_CHECK(shape == '0' ? is_digit(c) : c == shape, "the date and time");
    }
    // The length includes the point: 500,000,000 ns takes 4 characters (".500"), 250,000 ns takes
    // 7 and 1,500 ns takes 10. The larger unit must be tested first, since a multiple of 1,000,000
    // is also one of 1,000.
    const std::size_t fraction = nanoseconds == 0               ? 0
                                 : nanoseconds % 1'000'000 == 0 ? 4
                                 : nanoseconds % 1'000 == 0     ? 7
                                                                : 10;
    // The 6 is an offset such as "+05:30". Requiring the exact length also keeps the reads up to
    // text[at + 5] within the text.
    FUZZ_CHECK(text.size() == at + fraction + 6, "the fraction and the offset");
    if (fraction != 0) FUZZ_CHECK(text[at] == '.', "the point");
    at += fraction;
    FUZZ_CHECK(text[at] == '+' || text[at] == '-', "the offset's sign");
    FUZZ_CHECK(is_digit(text[at + 1]) && is_digit(text[at + 2]) && text[at + 3] == ':' &&
                   is_digit(text[at + 4]) && is_digit(text[at + 5]),
               "the offset");
}

void check_instant(const TimeZone& zone, std::int64_t instant, std::uint32_t nanoseconds) {
    const std::int32_t offset = mordavine::utc_offset_at(zone, instant);
    FUZZ_CHECK(offset > -kDay && offset < kDay, "an offset of less than a day");
    const mordavine::CivilTime local = mordavine::civil_time(instant, offset);
    // The month's range is tested before days_in_month is called with it; && stops at the first
    // failure.
    FUZZ_CHECK(local.date.month >= 1 && local.date.month <= 12 && local.date.day >= 1 &&
                   local.date.day <= mordavine::days_in_month(local.date.year, local.date.month),
               "a real date");
    FUZZ_CHECK(local.hour >= 0 && local.hour < 24 && local.minute >= 0 && local.minute < 60 &&
                   local.second >= 0 && local.second < 60,
               "a real clock time");
    std::int64_t local_seconds = 0;
    // Near the ends of the range the sum does not fit, for example INT64_MAX with an offset of
    // 3600. The two comparisons are skipped then, but the range checks above and the text check
    // below still apply.
    if (!__builtin_add_overflow(instant, std::int64_t{offset}, &local_seconds)) {
        // Division has to round down for times before the epoch: local second -1 belongs to day -1
        // and reads 23:59:59, which is 86399. Rounding toward zero would put it on day 0.
        FUZZ_CHECK(mordavine::days_from_civil(local.date.year, local.date.month, local.date.day) ==
                       mordavine::floor_div(local_seconds, kDay),
                   "the local day is the instant's day under the offset");
        FUZZ_CHECK(local.hour * 3600 + local.minute * 60 + local.second ==
                       mordavine::floor_mod(local_seconds, kDay),
                   "the clock time is the instant's under the offset");
    }
    std::string text;
    mordavine::append_iso_text(text, {instant, nanoseconds}, zone);
    check_iso_shape(text, nanoseconds);
}

void check_zone(const TimeZone& zone) {
    FUZZ_CHECK(!zone.type_offsets.empty(), "a zone has a local time type");
    for (const std::int32_t offset : zone.type_offsets)
        FUZZ_CHECK(offset > -kDay && offset < kDay, "type offsets of less than a day");
    // Times and types are parallel lists, so the loop below may use one index for both.
    FUZZ_CHECK(zone.transition_times.size() == zone.transition_types.size(), "a type per switch");
    for (std::size_t i = 0; i < zone.transition_times.size(); ++i) {
        // A switch stores an index into type_offsets, so an index equal to the size is already out
        // of range.
        FUZZ_CHECK(zone.transition_types[i] < zone.type_offsets.size(), "a switch names a type");
        // Equal neighbours fail too: no two switches may share an instant.
        if (i > 0)
            FUZZ_CHECK(zone.transition_times[i - 1] < zone.transition_times[i], "rising switches");
    }
}

// The instants worth trying: the ends of time, the epoch, around the first and last switches,
// and those the input names.
std::vector<std::int64_t> instants_for(const TimeZone& zone, const std::vector<std::int64_t>& own) {
    std::vector<std::int64_t> instants = {INT64_MIN, INT64_MIN + 1, -1,
                                          0,         INT64_MAX - 1, INT64_MAX};
    instants.insert(instants.end(), own.begin(), own.end());
    const auto& times = zone.transition_times;
    // With no switches, size() - 1 wraps to a huge index, and the test below skips all three. Five
    // switches give the indexes 0, 2 and 4; a single one gives 0 three times, which only repeats
    // instants.
    for (const std::size_t i : {std::size_t{0}, times.size() / 2, times.size() - 1}) {
        if (i >= times.size()) continue;
        for (const std::int64_t delta : {-1, 0, 1}) {
            std::int64_t t = 0;
            // A neighbour beyond the range of 64 bits is left out.
            if (!__builtin_add_overflow(times[i], delta, &t)) instants.push_back(t);
        }
    }
    return instants;
}

void check_posix(const mordavine::PosixTz& tz, const std::vector<std::int64_t>& instants) {
    FUZZ_CHECK(tz.std_offset > -kDay && tz.std_offset < kDay, "the standard offset");
    // A rule without daylight saving has no dst part, so this must be tested before its offset is
    // read, here and in the loop.
    if (tz.dst)
        FUZZ_CHECK(tz.dst->utc_offset > -kDay && tz.dst->utc_offset < kDay, "the dst offset");
    for (const std::int64_t instant : instants) {
        const std::int32_t offset = mordavine::posix_utc_offset_at(tz, instant);
        // The result must be exactly one of the rule's own offsets; a value in between fails even
        // if it is less than a day.
        FUZZ_CHECK(offset == tz.std_offset || (tz.dst && offset == tz.dst->utc_offset),
                   "the offset is the standard or the daylight-saving one");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says how many 8-byte instants follow (at most 7, fewer if the input is
    // short) and the nanoseconds of each; the rest is the zone file or the TZ string, so that a
    // real zone file after that prefix makes a seed.
    if (size < 1) return 0;
    // The low three bits ask for 0 to 7 instants, and the division limits that to the whole 8-byte
    // groups present: with 20 bytes, 19 / 8 allows 2.
    const std::size_t count = std::min<std::size_t>(data[0] & 7, (size - 1) / 8);
    // The upper five bits count steps of 31,250,000 ns, and an odd first byte adds 7, so all
    // fraction lengths occur. Byte 0x0B gives 31,250,007, byte 0x08 gives 31,250,000 and byte 0x20
    // gives 125,000,000. The maximum is 968,750,007, below one second.
    const std::uint32_t nanoseconds =
        static_cast<std::uint32_t>(data[0] >> 3) * 31'250'000u + 7u * (data[0] & 1u);
    std::vector<std::int64_t> own(count);
    // memcpy works at any alignment, which a cast pointer into data would not. The values take the
    // machine's byte order.
    if (count != 0) std::memcpy(own.data(), data + 1, count * 8);
    const std::string_view bytes = fuzz::as_text(data + 1 + count * 8, size - 1 - count * 8);

    if (const std::optional<TimeZone> zone = mordavine::parse_tzif(bytes)) {
        check_zone(*zone);
        if (zone->rule) check_posix(*zone->rule, own);
        for (const std::int64_t instant : instants_for(*zone, own))
            check_instant(*zone, instant, nanoseconds);
    }
    if (const std::optional<mordavine::PosixTz> rule = mordavine::parse_posix_tz(bytes)) {
        // Wrapping the rule as a TimeZone lets the same instant checks run on it as on a zone from
        // a file.
        const TimeZone zone = TimeZone::from_rule(*rule);
        check_posix(*rule, instants_for(zone, own));
        for (const std::int64_t instant : instants_for(zone, own))
            check_instant(zone, instant, nanoseconds);
    }
    return 0;
}
