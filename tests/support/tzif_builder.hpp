// Test support: TZif zone files built byte by byte from a description, and a way to corrupt
// one header count, so tests can feed the reader both good and broken files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mordavine::testing {

struct TzifType {
    std::int32_t utc_offset = 0;
    std::uint8_t is_dst = 0;
    std::uint8_t designation = 0;  // index into TzifLayout::designations
};

struct TzifLayout {
    char version = '2';                      // '\0' for version 1
    std::vector<std::int64_t> times;         // transition instants
    std::vector<std::uint8_t> type_indices;  // one per instant
    std::vector<TzifType> types{TzifType{}};
    std::string designations = std::string("UTC\0", 4);
    std::vector<std::pair<std::int64_t, std::int32_t>> leap_seconds;
    bool indicators = false;                 // write the standard/UT indicator arrays
    std::optional<std::string> footer = "";  // between the two line feeds; nothing: no footer
};

// A version 1 file holds the transitions that fit 32 bits; a later version holds them in its
// version 1 block too, then all of them in its 64-bit block, then the footer.
std::string build_tzif(const TzifLayout& layout);

enum class TzifCount : std::size_t { IsUt = 0, IsStd = 1, Leap = 2, Time = 3, Type = 4, Chars = 5 };

// Overwrites one count of the header at header_at (0 for the first header).
void set_tzif_count(std::string& bytes, std::size_t header_at, TzifCount count,
                    std::uint32_t value);

// Where the second header of a version 2 or later file built from layout begins.
std::size_t second_tzif_header(const TzifLayout& layout);

// A version 2 file with one local time type at offset and no transitions or rule.
std::string fixed_offset_tzif(std::int32_t offset);

}  // namespace mordavine::testing
