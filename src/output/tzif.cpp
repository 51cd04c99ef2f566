// The reader of TZif zone files (RFC 8536, versions 1 to 4).
// Invariant: bytes that are not a complete, consistent TZif file give nothing, never a crash
// and never an allocation larger than the bytes themselves justify.
#include "output/tzif.hpp"

#include <cstdint>
#include <utility>

namespace mordavine {

namespace {

constexpr std::size_t header_size = 44;
constexpr std::size_t counts_at = 20;
constexpr std::size_t type_record_size = 6;
constexpr std::int32_t max_offset = 86399;

// The header's six counts, in file order.
struct Counts {
    std::uint32_t isut = 0;
    std::uint32_t isstd = 0;
    std::uint32_t leap = 0;
    std::uint32_t time = 0;
    std::uint32_t type = 0;
    std::uint32_t chars = 0;
};

struct Reader {
    std::string_view bytes;
    std::size_t at = 0;

    std::size_t left() const { return bytes.size() - at; }
    std::uint64_t read_be(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        at += width;
        return value;
    }
};

std::int64_t to_signed(std::uint64_t value, std::size_t width) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<std::int64_t>(value << shift) >> shift;
}

// Reads a header; nothing for a bad magic, an unknown version or inconsistent counts.
std::optional<std::pair<char, Counts>> read_header(Reader& r) {
    if (r.left() < header_size || r.bytes.substr(r.at, 4) != "TZif") return std::nullopt;
    const char version = r.bytes[r.at + 4];
    if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
    r.at += counts_at;
    Counts c;
    for (std::uint32_t* field : {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars})
        *field = static_cast<std::uint32_t>(r.read_be(4));
    const bool consistent = c.type != 0 && c.chars != 0 && (c.isut == 0 || c.isut == c.type) &&
                            (c.isstd == 0 || c.isstd == c.type);
    if (!consistent) return std::nullopt;
    return std::pair{version, c};
}

// The size of a data block; 64-bit arithmetic on 32-bit counts cannot overflow.
std::uint64_t block_size(const Counts& c, std::size_t time_width) {
    return std::uint64_t{c.time} * (time_width + 1) + std::uint64_t{c.type} * type_record_size +
           c.chars + std::uint64_t{c.leap} * (time_width + 4) + c.isstd + c.isut;
}

// Reads a data block whose size has been checked against the bytes left.
std::optional<TimeZone> read_block(Reader& r, const Counts& c, std::size_t time_width) {
    TimeZone zone;
    zone.transition_times.reserve(c.time);
    for (std::uint32_t i = 0; i < c.time; ++i) {
        const std::int64_t t = to_signed(r.read_be(time_width), time_width);
        if (!zone.transition_times.empty() && t <= zone.transition_times.back())
            return std::nullopt;
        zone.transition_times.push_back(t);
    }
    zone.transition_types.reserve(c.time);
    for (std::uint32_t i = 0; i < c.time; ++i) {
        const auto type = static_cast<std::uint8_t>(r.read_be(1));
        if (type >= c.type) return std::nullopt;
        zone.transition_types.push_back(type);
    }
    zone.type_offsets.clear();
    zone.type_offsets.reserve(c.type);
    for (std::uint32_t i = 0; i < c.type; ++i) {
        const auto offset = static_cast<std::int32_t>(to_signed(r.read_be(4), 4));
        const auto is_dst = r.read_be(1);
        const auto designation = r.read_be(1);
        if (offset > max_offset || offset < -max_offset || is_dst > 1 || designation >= c.chars)
            return std::nullopt;
        zone.type_offsets.push_back(offset);
    }
    // Designations, leap seconds and the standard/UT indicators play no part in local time.
    r.at += c.chars + std::size_t{c.leap} * (time_width + 4) + c.isstd + c.isut;
    return zone;
}

// The footer: a TZ string between two line feeds, empty when the zone has no rule.
bool read_footer(Reader& r, TimeZone& zone) {
    if (r.left() == 0 || r.bytes[r.at] != '\n') return false;
    const std::size_t end = r.bytes.find('\n', r.at + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view text = r.bytes.substr(r.at + 1, end - r.at - 1);
    r.at = end + 1;
    if (text.empty()) return true;
    zone.rule = parse_posix_tz(text);
    return zone.rule.has_value();
}

}  // namespace

std::optional<TimeZone> parse_tzif(std::string_view bytes) {
    Reader r{bytes};
    const auto first = read_header(r);
    if (!first || block_size(first->second, 4) > r.left()) return std::nullopt;
    if (first->first == '\0') return read_block(r, first->second, 4);

    r.at += block_size(first->second, 4);  // version 1 data, superseded by the 64-bit data
    const auto second = read_header(r);
    if (!second || second->first != first->first || block_size(second->second, 8) > r.left())
        return std::nullopt;
    auto zone = read_block(r, second->second, 8);
    if (!zone || !read_footer(r, *zone)) return std::nullopt;
    return zone;
}

}  // namespace mordavine
