// Scaffolding of the debug text until the Unicode tables land: escapes the ASCII controls only.
#include "driver/debug_text.hpp"

#include <fmt/format.h>

#include "driver/plain_text.hpp"

namespace mordavine {

namespace {
// Puts a text or path in double quotes and backslash-escapes quotes, backslashes and the common
// control characters. The append functions share this one routine and differ only in the path
// flag, which decides whether a single quote is escaped: it's stays as it is in a text and becomes
// it\'s in a path. The string-returning forms call them on an empty buffer.
void append_quoted(std::string& out, std::string_view bytes, bool path) {
    out.push_back('"');
    for (char c : bytes) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case '\'': out += path ? "\\'" : "'"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}
}  // namespace

void append_debug_text(std::string& out, std::string_view text) { append_quoted(out, text, false); }
void append_debug_path(std::string& out, std::string_view bytes) { append_quoted(out, bytes, true); }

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

}  // namespace mordavine
