// Test support: TZif zone files built byte by byte from a description, and a way to corrupt
// one header count, so tests can feed the reader both good and broken files.
#include "support/tzif_builder.hpp"

#include <limits>

namespace mordavine::testing {

namespace {

void put_be(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

bool fits_32(std::int64_t t) {
    return t >= std::numeric_limits<std::int32_t>::min() &&
           t <= std::numeric_limits<std::int32_t>::max();
}

// One header and its data block, with times of the given width.
void put_block(std::string& out, const TzifSpec& spec, std::size_t width) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < spec.times.size(); ++i)
        if (width == 8 || fits_32(spec.times[i])) kept.push_back(i);
    const auto indicators = spec.indicators ? spec.types.size() : 0;
    out += "TZif";
    out.push_back(spec.version);
    out.append(15, '\0');
    for (const std::size_t count : {indicators, indicators, spec.leap_seconds.size(), kept.size(),
                                    spec.types.size(), spec.designations.size()})
        put_be(out, count, 4);
    for (const std::size_t i : kept) put_be(out, static_cast<std::uint64_t>(spec.times[i]), width);
    for (const std::size_t i : kept) out.push_back(static_cast<char>(spec.type_indices[i]));
    for (const auto& type : spec.types) {
        put_be(out, static_cast<std::uint32_t>(type.utc_offset), 4);
        out.push_back(static_cast<char>(type.is_dst));
        out.push_back(static_cast<char>(type.designation));
    }
    out += spec.designations;
    for (const auto& [when, correction] : spec.leap_seconds) {
        put_be(out, static_cast<std::uint64_t>(when), width);
        put_be(out, static_cast<std::uint32_t>(correction), 4);
    }
    out.append(2 * indicators, '\0');
}

}  // namespace

std::string build_tzif(const TzifSpec& spec) {
    std::string out;
    put_block(out, spec, 4);
    if (spec.version == '\0') return out;
    put_block(out, spec, 8);
    if (spec.footer) out += "\n" + *spec.footer + "\n";
    return out;
}

void set_tzif_count(std::string& bytes, std::size_t header_at, TzifCount count,
                    std::uint32_t value) {
    std::string encoded;
    put_be(encoded, value, 4);
    bytes.replace(header_at + 20 + 4 * static_cast<std::size_t>(count), 4, encoded);
}

std::size_t second_tzif_header(const TzifSpec& spec) {
    std::string first;
    put_block(first, spec, 4);
    return first.size();
}

std::string fixed_offset_tzif(std::int32_t offset) {
    TzifSpec spec;
    spec.types = {TzifType{offset, 0, 0}};
    spec.designations = std::string("FIX\0", 4);
    return build_tzif(spec);
}

}  // namespace mordavine::testing
