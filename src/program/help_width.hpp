// The output width of the help screen: a terminal's column count, else COLUMNS, else 100.
// Invariant: the width is always between 1 and 65535.
#pragma once

#include <cstddef>
#include <optional>

namespace mordavine {

inline constexpr std::size_t kDefaultHelpWidth = 100;

// The width a COLUMNS value gives: a decimal number from 1 to 65535, nothing otherwise.
std::optional<std::size_t> width_from_columns(const char* value);

// The column count of the first of standard output, standard error and standard input that is a
// terminal with a non-zero size; else the width from COLUMNS; else 100.
std::size_t help_width();

}  // namespace mordavine
