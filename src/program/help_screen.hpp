// The help screen, laid out from the option table for a given output width.
// Invariant: plain text only; every line fits the width except one holding a single word that
// is longer than the room it has, or an entry's left column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mordavine {

// The whole help screen, ending with one line feed. usage_name is the name the usage line shows.
std::string render_help(std::string_view usage_name, std::size_t width);

// Appends text (which may hold line breaks) broken between words so that no line passes width.
// Every line starts at column indent; the caller has already placed the cursor there for the
// first one. A word longer than the room stays whole on a line of its own. Ends with a line feed.
void append_wrapped(std::string& out, std::string_view text, std::size_t indent, std::size_t width);

// The number of columns a text takes: its count of Unicode characters.
std::size_t text_columns(std::string_view text);

}  // namespace mordavine
