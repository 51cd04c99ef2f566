// The JSON document of the ranked list, written by hand in one pass.
// Invariant: compact output with fixed member order; control characters are always escaped.
#include "output/json_record.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace mordavine {

namespace {

struct JsonEscape {
    char c;
    std::string_view text;
};

// Characters with a short escape; the other controls below U+0020 take \u00xx.
constexpr std::array<JsonEscape, 7> short_escapes = {{
    {'"', "\\\""},
    {'\\', "\\\\"},
    {'\b', "\\b"},
    {'\t', "\\t"},
    {'\n', "\\n"},
    {'\f', "\\f"},
    {'\r', "\\r"},
}};

constexpr std::string_view hex_digits = "0123456789abcdef";

bool needs_escape(unsigned char byte) {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

void append_escape(std::string& out, unsigned char byte) {
    for (const JsonEscape& escape : short_escapes) {
        if (static_cast<unsigned char>(escape.c) == byte) {
            out.append(escape.text);
            return;
        }
    }
    out.append("\\u00");
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0xF]);
}

void append_number(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Writes text as a JSON string: quotes around, the escapes a JSON string needs inside.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (!needs_escape(byte)) continue;
        out.append(text.substr(copied, at - copied));
        append_escape(out, byte);
        copied = at + 1;
    }
    out.append(text.substr(copied));
    out.push_back('"');
}

void append_entry(std::string& out, const ResultEntry& entry) {
    out.append(R"({"timeattr":{"secs_since_epoch":)");
    append_number(out, static_cast<std::uint64_t>(entry.timeattr.tv_sec));
    out.append(R"(,"nanos_since_epoch":)");
    append_number(out, entry.timeattr.tv_nsec);
    out.append(R"(},"path":)");
    append_json_string(out, entry.path);
    out.append(R"(,"size_b":)");
    append_number(out, entry.size_b);
    out.push_back('}');
}

}  // namespace

Result<std::string> write_json_document(std::span<const ResultEntry> entries) {
    // The seconds are unsigned in the document, so a time before the epoch (negative seconds;
    // the nanoseconds count forward) has no value there and the whole document fails.
    for (const ResultEntry& entry : entries) {
        if (entry.timeattr.tv_sec < 0)
            return RunError::from_message("SystemTime must be later than UNIX_EPOCH");
    }
    std::string out;
    out.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_entry(out, entries[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace mordavine
