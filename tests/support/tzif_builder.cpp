// Test support: TZif zone files built byte by byte from a description, and a way to corrupt
// one header count, so tests can feed the reader both good and broken files.
#include "support/tzif_builder.hpp"

#include <limits>

namespace mordavine::testing {

namespace {

// Writes the low width bytes of value, most significant first: 0x0102 at width 4 becomes 00 00 01
// 02. Callers cast signed numbers to unsigned first, so -1 at width 4 comes out as FF FF FF FF.
void put_be(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

bool fits_32(std::int64_t t) {
    return t >= std::numeric_limits<std::int32_t>::min() &&
           t <= std::numeric_limits<std::int32_t>::max();
}

// One header and its data block, with times of the given width.
void put_block(std::string& out, const TzifLayout& layout, std::size_t width) {
    // Indices are kept rather than times, so that an instant dropped from the 32-bit block takes
    // its type index with it.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < layout.times.size(); ++i)
        if (width == 8 || fits_32(layout.times[i])) kept.push_back(i);
    const auto indicators = layout.indicators ? layout.types.size() : 0;
    out += "TZif";
    out.push_back(layout.version);
    out.append(15, '\0');
    // The order must match TzifCount, whose values set_tzif_count uses as positions in this list.
    for (const std::size_t count : {indicators, indicators, layout.leap_seconds.size(), kept.size(),
                                    layout.types.size(), layout.designations.size()})
        put_be(out, count, 4);
    for (const std::size_t i : kept)
        put_be(out, static_cast<std::uint64_t>(layout.times[i]), width);
    // Needs an entry in type_indices for every kept instant; nothing here checks the lengths.
    for (const std::size_t i : kept) out.push_back(static_cast<char>(layout.type_indices[i]));
    for (const auto& type : layout.types) {
        put_be(out, static_cast<std::uint32_t>(type.utc_offset), 4);
        out.push_back(static_cast<char>(type.is_dst));
        out.push_back(static_cast<char>(type.designation));
    }
    out += layout.designations;
    for (const auto& [when, correction] : layout.leap_seconds) {
        put_be(out, static_cast<std::uint64_t>(when), width);
        put_be(out, static_cast<std::uint32_t>(correction), 4);
    }
    out.append(2 * indicators, '\0');
}

}  // namespace

std::string build_tzif(const TzifLayout& layout) {
    std::string out;
    put_block(out, layout, 4);
    if (layout.version == '\0') return out;
    put_block(out, layout, 8);
    if (layout.footer) out += "\n" + *layout.footer + "\n";
    return out;
}

void set_tzif_count(std::string& bytes, std::size_t header_at, TzifCount count,
                    std::uint32_t value) {
    std::string encoded;
    put_be(encoded, value, 4);
    // Magic, version and padding take 4 + 1 + 15 = 20 bytes, so Time (3) lies at header_at + 32.
    // Four bytes replace four, so nothing after them moves and the data block keeps its real size.
    bytes.replace(header_at + 20 + 4 * static_cast<std::size_t>(count), 4, encoded);
}

// Measures a freshly built first block; for a default layout that is 44 header bytes, 6 for the
// type and 4 for the designations, so 54.
std::size_t second_tzif_header(const TzifLayout& layout) {
    std::string first;
    put_block(first, layout, 4);
    return first.size();
}

std::string fixed_offset_tzif(std::int32_t offset) {
    TzifLayout layout;
    layout.types = {TzifType{offset, 0, 0}};
    // The explicit length keeps the closing NUL, which the plain C string constructor would drop.
    layout.designations = std::string("FIX\0", 4);
    return build_tzif(layout);
}

}  // namespace mordavine::testing
