// Finding the local time zone: the TZ variable and its forms, then the system's zone, then UTC.
// Invariant: the lookup never fails and never blocks; every source it consults is named in
// ZoneSources, so tests can point it at scratch files.
#include "output/zone_lookup.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "base/plain_text.hpp"
#include "output/tzif.hpp"
#include "output/zone_file.hpp"

namespace mordavine {

namespace {

constexpr std::string_view ascii_space = " \t\n\f\r";
constexpr std::string_view system_zone_directory = "/usr/share/zoneinfo";

// Link targets under which /etc/localtime names its zone; the rest of the target is the name.
constexpr std::array<std::string_view, 4> zone_link_prefixes = {
    "/usr/share/zoneinfo/", "../usr/share/zoneinfo/", "/etc/zoneinfo/", "../etc/zoneinfo/"};

std::optional<TimeZone> zone_of_file(const ZoneFileRead& file) {
    if (!file.bytes) return std::nullopt;
    return parse_tzif(*file.bytes);
}

std::optional<TimeZone> load_zone(const std::string& path) {
    return zone_of_file(read_zone_file(path));
}

// An absolute name opens directly; a relative one in the first zone directory where it opens.
ZoneFileRead open_named_zone(const ZoneSources& sources, const std::string& name) {
    if (name.starts_with('/')) return read_zone_file(name);
    for (const auto& dir : sources.zone_directories) {
        auto file = read_zone_file(dir + "/" + name);
        if (file.opened) return file;
    }
    return {};
}

std::string_view trim(std::string_view text, bool leading) {
    const auto last = text.find_last_not_of(ascii_space);
    if (last == std::string_view::npos) return {};
    text = text.substr(0, last + 1);
    return leading ? text.substr(text.find_first_not_of(ascii_space)) : text;
}

// The zone TZ selects; nothing sends the lookup on to the system's zone.
std::optional<TimeZone> zone_from_tz(const ZoneSources& sources) {
    if (!sources.tz) return load_zone(sources.localtime_path);
    const std::string& tz = *sources.tz;
    if (tz.empty()) return TimeZone::utc();
    if (tz == "localtime") return load_zone(sources.localtime_path);
    if (tz.starts_with(':')) return zone_of_file(open_named_zone(sources, tz.substr(1)));
    const auto file = open_named_zone(sources, tz);
    if (file.opened) return zone_of_file(file);
    const auto rule = parse_posix_tz(trim(tz, true));
    if (!rule) return std::nullopt;
    return TimeZone::from_rule(*rule);
}

std::optional<std::string> name_from_link(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (!is_valid_utf8(target)) return std::nullopt;
    for (const auto prefix : zone_link_prefixes)
        if (target.starts_with(prefix)) return target.substr(prefix.size());
    return std::nullopt;
}

std::optional<std::string> name_from_text_file(const std::string& path) {
    const auto file = read_zone_file(path);
    if (!file.bytes || !is_valid_utf8(*file.bytes)) return std::nullopt;
    const std::string_view name = trim(*file.bytes, false);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> name_from_config_system(const std::string& path) {
    const auto file = read_zone_file(path);
    if (!file.bytes) return std::nullopt;
    return config_system_zone_name(*file.bytes);
}

// The system's zone by name, in the order of its sources; UTC when none names a usable zone.
TimeZone system_zone(const ZoneSources& sources) {
    auto name = name_from_link(sources.localtime_path);
    if (!name) name = name_from_text_file(sources.timezone_path);
    if (!name) name = name_from_config_system(sources.config_system_path);
    if (!name) return TimeZone::utc();
    auto zone = load_zone(sources.system_zone_directory + "/" + *name);
    return zone ? *std::move(zone) : TimeZone::utc();
}

// Splits a configuration line into words; a word in single or double quotes may hold spaces,
// and a "#" that starts a word starts a comment.
std::vector<std::string_view> config_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(ascii_space, at)) != std::string_view::npos) {
        const char first = line[at];
        if (first == '#') break;
        if (first == '\'' || first == '"') {
            const std::size_t close = line.find(first, at + 1);
            if (close == std::string_view::npos) break;
            words.push_back(line.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            const std::size_t end = std::min(line.find_first_of(ascii_space, at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return words;
}

}  // namespace

std::optional<std::string> config_system_zone_name(std::string_view text) {
    bool in_system = false;
    bool seen_system = false;
    std::optional<std::string> zonename;
    std::optional<std::string> timezone;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const auto words = config_words(text.substr(line_start, line_end - line_start));
        line_start = line_end + 1;
        if (words.empty()) continue;
        if (words[0] == "config") {
            if (seen_system) break;  // only the first system section counts
            in_system = words.size() >= 2 && words[1] == "system";
            seen_system = in_system;
        } else if (in_system && words[0] == "option" && words.size() >= 3 && !words[2].empty()) {
            if (words[1] == "zonename") zonename = std::string(words[2]);
            if (words[1] == "timezone") timezone = std::string(words[2]);
        }
    }
    return zonename ? zonename : timezone;
}

ZoneSources system_zone_sources() {
    ZoneSources sources;
    if (const char* tz = std::getenv("TZ"); tz != nullptr && is_valid_utf8(tz)) sources.tz = tz;
    sources.zone_directories = {std::string(system_zone_directory), "/share/zoneinfo",
                                "/etc/zoneinfo", "/usr/share/lib/zoneinfo"};
    sources.localtime_path = "/etc/localtime";
    sources.timezone_path = "/etc/timezone";
    sources.config_system_path = "/etc/config/system";
    sources.system_zone_directory = system_zone_directory;
    return sources;
}

TimeZone find_time_zone(const ZoneSources& sources) {
    if (auto zone = zone_from_tz(sources)) return *std::move(zone);
    return system_zone(sources);
}

}  // namespace mordavine
