// Plain text: path bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
// Invariant: the result is valid UTF-8; valid input comes back unchanged and without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mordavine {

// Length of the valid UTF-8 sequence that starts at bytes[at], or 0 when the bytes there do
// not start one. On 0, *invalid_length (when given) receives the length of the maximal
// subpart to replace by one U+FFFD (at least 1).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at,
                                 std::size_t* invalid_length = nullptr);

bool is_valid_utf8(std::string_view bytes);

// The plain text of bytes: a view of bytes itself when they are valid UTF-8, otherwise a view
// of scratch, which receives the decoded text.
std::string_view plain_text(std::string_view bytes, std::string& scratch);

// The plain text as an owned string.
std::string plain_text(std::string_view bytes);

// Appends the plain text of bytes to out.
void append_plain_text(std::string& out, std::string_view bytes);

// Decodes the UTF-8 sequence at text[at] (which must be valid) and returns its code point;
// advances at past it.
char32_t decode_utf8(std::string_view text, std::size_t& at);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace mordavine
