// Debug text: the one-line rendering of values inside log lines (quoted texts and paths).
// Invariant: the result is one line of valid UTF-8 whatever the input bytes.
#pragma once

#include <string>
#include <string_view>

namespace mordavine {

// A text value in double quotes: \" \\ \t \r \n \0 escaped, other unprintable and combining
// characters as \u{hex}; a single quote is not escaped.
void append_debug_text(std::string& out, std::string_view text);

// A path value: as a text value, but a single quote is written \' and each byte that is not
// part of valid UTF-8 as \x and two upper-case hexadecimal digits.
void append_debug_path(std::string& out, std::string_view bytes);

std::string debug_text(std::string_view text);
std::string debug_path(std::string_view bytes);

}  // namespace mordavine
