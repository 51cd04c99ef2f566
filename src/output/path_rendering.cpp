// Path rendering and the terminal's Unicode decision.
// Invariant: only control characters change; every other byte of the path is copied as it is.
#include "output/path_rendering.hpp"

#include <unistd.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/plain_text.hpp"

namespace mordavine {

namespace {

// How a control character is shown.
enum class Shape : std::uint8_t {
    Picture,    // its control picture: U+2400 + c for C0, U+2421 for DEL
    CEscape,    // a named escape (\t, \n, \r) where there is one, else \x and two hex digits
    Caret,      // caret notation: ^ and the character with bit 6 flipped (DEL gives ^?)
    BracedHex,  // \u{ hex }: the form for characters that neither of the other forms covers
};

struct ControlRange {
    char32_t first;
    char32_t last;
    Shape with_pictures;
    Shape with_escapes;
};

constexpr std::array<ControlRange, 3> control_ranges = {{
    {0x00, 0x1F, Shape::Picture, Shape::CEscape},
    {0x7F, 0x7F, Shape::Picture, Shape::Caret},
    // The C1 controls have no pictures, and U+009B is the one-byte CSI of 8-bit terminals:
    // passed on raw, a file name could still drive the terminal in either mode.
    {0x80, 0x9F, Shape::BracedHex, Shape::BracedHex},
}};

struct NamedEscape {
    char32_t c;
    std::string_view text;
};

constexpr std::array<NamedEscape, 3> named_escapes = {{
    {0x09, "\\t"},
    {0x0A, "\\n"},
    {0x0D, "\\r"},
}};

constexpr std::string_view hex_digits = "0123456789abcdef";

struct Control {
    char32_t code;
    std::size_t length;  // bytes in the text
    const ControlRange* range;
};

const ControlRange* range_of(char32_t code) {
    for (const ControlRange& range : control_ranges) {
        if (code >= range.first && code <= range.last) return &range;
    }
    return nullptr;
}

// The control character that starts at text[at], if any. In UTF-8 a byte below 0x80 is always
// a whole character and the C1 controls are exactly the pairs C2 80 to C2 9F (0xC2 is never a
// continuation byte), so the walk needs no full decoding and copies every other byte as it is.
std::optional<Control> control_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    char32_t code = byte;
    std::size_t length = 1;
    if (byte >= 0x80) {
        if (byte != 0xC2 || at + 1 >= text.size()) return std::nullopt;
        code = static_cast<unsigned char>(text[at + 1]);
        length = 2;
        if (code < 0x80 || code > 0xBF) return std::nullopt;
    }
    const ControlRange* range = range_of(code);
    if (range == nullptr) return std::nullopt;
    return Control{code, length, range};
}

void append_hex(std::string& out, char32_t code, int min_digits) {
    char digits[8];
    int count = 0;
    do {
        digits[count++] = hex_digits[code & 0xF];
        code >>= 4;
    } while (code != 0 || count < min_digits);
    while (count > 0) out.push_back(digits[--count]);
}

void append_shape(std::string& out, Shape shape, char32_t code) {
    switch (shape) {
        case Shape::Picture:
            // The picture block follows ASCII order and puts DEL's picture after the space's.
            append_utf8(out, 0x2400 + (code == 0x7F ? char32_t{0x21} : code));
            return;
        case Shape::CEscape:
            for (const NamedEscape& named : named_escapes) {
                if (named.c == code) {
                    out.append(named.text);
                    return;
                }
            }
            out.append("\\x");
            append_hex(out, code, 2);
            return;
        case Shape::Caret:
            out.push_back('^');
            out.push_back(static_cast<char>(code ^ 0x40));
            return;
        case Shape::BracedHex:
            out.append("\\u{");
            append_hex(out, code, 1);
            out.push_back('}');
            return;
    }
}

// A variable counts only when it exists and holds valid UTF-8; an empty value counts too.
std::optional<std::string_view> set_variable(const EnvironmentLookup& lookup, const char* name) {
    const char* value = lookup(name);
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool ends_with_ascii_ignoring_case(std::string_view text, std::string_view upper_suffix) {
    if (text.size() < upper_suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - upper_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper_suffix[i]) return false;
    }
    return true;
}

// Whether the full Unicode upper-casing of a locale value ends with "UTF8" or "UTF-8".
// Only the ending matters, and the Unicode case data leave just the ASCII letters themselves
// to produce it: "8" and "-" come only from themselves; U only from u or U; T from t, T and
// the ligatures U+FB05 and U+FB06 (both become "ST"); F from f, F and U+FB00 (becomes "FF").
// A ligature can never supply the T or F of the ending, since the letter it puts in front of
// its T or F is an S or an F where the ending needs a U or a T. No other character maps to a
// text that ends in one of these five. So the test is exactly an ASCII case-insensitive
// comparison of the last bytes: in UTF-8 an ASCII byte is always a whole ASCII character.
bool names_utf8_encoding(std::string_view value) {
    return ends_with_ascii_ignoring_case(value, "UTF8") ||
           ends_with_ascii_ignoring_case(value, "UTF-8");
}

constexpr std::array<const char*, 3> locale_variables = {"LC_ALL", "LC_CTYPE", "LANG"};

}  // namespace

bool decide_unicode_support(bool stdout_is_terminal, const EnvironmentLookup& lookup) {
    // Pictures are harmless in a file or a pipe; only a terminal can fail to show them.
    if (!stdout_is_terminal) return true;
    const auto term = set_variable(lookup, "TERM");
    if (term && *term == "linux") return false;  // the kernel console has no such glyphs
    for (const char* name : locale_variables) {
        // The first set variable decides, even when empty: that is how the locale is chosen.
        if (const auto value = set_variable(lookup, name)) return names_utf8_encoding(*value);
    }
    return false;
}

bool detect_unicode_support() {
    // A failing terminal test reads as "not a terminal", which is the safe answer here.
    const bool is_terminal = ::isatty(1) == 1;
    return decide_unicode_support(is_terminal, [](const char* name) { return std::getenv(name); });
}

void append_rendered_path(std::string& out, std::string_view text, bool unicode_supported) {
    out.reserve(out.size() + text.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<Control> control = control_at(text, at);
        if (!control) {
            ++at;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        const Shape shape =
            unicode_supported ? control->range->with_pictures : control->range->with_escapes;
        append_shape(out, shape, control->code);
        at += control->length;
        copied = at;
    }
    out.append(text.substr(copied));
}

std::string render_path(std::string_view text, bool unicode_supported) {
    std::string out;
    append_rendered_path(out, text, unicode_supported);
    return out;
}

}  // namespace mordavine
