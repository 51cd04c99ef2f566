// Debug text of quoted values and the record builder.
// Invariant: anything that could break the line, hide, or join its neighbour is escaped.
#include "base/debug_text.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/plain_text.hpp"
#include "base/unicode_tables.hpp"

namespace mordavine {

namespace {

enum class Quoting : bool { Text, Path };

// The backslash escape of a character with one, or nullptr.
const char* short_escape(char32_t c, Quoting quoting) {
    switch (c) {
        case U'"':
            return "\\\"";
        case U'\\':
            return "\\\\";
        case U'\t':
            return "\\t";
        case U'\r':
            return "\\r";
        case U'\n':
            return "\\n";
        case U'\0':
            return "\\0";
        case U'\'':
            return quoting == Quoting::Path ? "\\'" : nullptr;
        default:
            return nullptr;
    }
}

void append_char(std::string& out, char32_t c, Quoting quoting) {
    if (const char* escape = short_escape(c, quoting)) {
        out += escape;
    } else if (c >= U' ' && c < U'\x7F') {
        out += static_cast<char>(c);  // printable ASCII, the common case, needs no table
    } else if (!is_printable(c) || is_grapheme_extend(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
        append_utf8(out, c);
    }
}

void append_quoted(std::string& out, std::string_view bytes, Quoting quoting) {
    out += '"';
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (utf8_sequence_length(bytes, at) == 0) {
            // Byte by byte: the rest of an invalid sequence never starts a valid one.
            fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                           static_cast<unsigned char>(bytes[at]));
            ++at;
            continue;
        }
        append_char(out, decode_utf8(bytes, at), quoting);
    }
    out += '"';
}

}  // namespace

void append_debug_text(std::string& out, std::string_view text) {
    append_quoted(out, text, Quoting::Text);
}

void append_debug_path(std::string& out, std::string_view bytes) {
    append_quoted(out, bytes, Quoting::Path);
}

std::string debug_text(std::string_view text) {
    std::string out;
    append_debug_text(out, text);
    return out;
}

std::string debug_path(std::string_view bytes) {
    std::string out;
    append_debug_path(out, bytes);
    return out;
}

DebugRecord::DebugRecord(std::string& out, std::string_view type_name) : out_(out) {
    out_ += type_name;
    out_ += " { ";
}

std::string& DebugRecord::field(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
}

void DebugRecord::close() {
    out_ += " }";
}

}  // namespace mordavine
