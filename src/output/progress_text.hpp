// The text of the progress line: how far a walk has got, and the directory it is listing.
// Invariant: the text holds no control character and takes fewer columns than it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mordavine {

struct ProgressFigures {
    std::uint64_t entries = 0;
    std::uint64_t directories = 0;
    std::int64_t elapsed_ns = 0;
};

// "1,234,567 entries, 45,678 directories in 12.3 s (100,354 entries/s): " and the directory
// rendered as result paths are, its start cut off (marked by an ellipsis) where the whole would
// not fit in columns - 1: the last column stays free, since some terminals wrap on it.
std::string progress_text(const ProgressFigures& figures, std::string_view directory,
                          std::size_t columns, bool unicode_supported);

// The columns a text can take at most: one per ASCII character and two per other character.
// No width table is kept, so a wide character or one of ambiguous width never wraps the line;
// the price is a line that may end a little early.
std::size_t columns_at_most(std::string_view text);

// A count with its thousands grouped by commas: 1234567 gives "1,234,567".
std::string grouped(std::uint64_t count);

// "12.3 s" below a minute, "2 min 05 s" below an hour, "1 h 02 min" from there.
std::string elapsed_text(std::int64_t elapsed_ns);

}  // namespace mordavine
