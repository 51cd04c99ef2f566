// Fuzz target: lossy UTF-8 decoding, debug-text quoting and path rendering on arbitrary bytes.
// Invariant: every output is valid UTF-8 and one line; quoting can be undone to the exact bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/debug_text.hpp"
#include "base/plain_text.hpp"
#include "fuzz_check.hpp"
#include "output/path_rendering.hpp"

namespace {

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    FUZZ_CHECK(false, "a hexadecimal digit in an escape");
    return 0;
}

// Undoes the debug quoting: the bytes that a quoted text or path stands for.
std::string unquote(std::string_view quoted, bool path) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
               "quotes around");
    const std::string_view inside = quoted.substr(1, quoted.size() - 2);
    std::string bytes;
    for (std::size_t at = 0; at < inside.size(); ++at) {
        const char c = inside[at];
        FUZZ_CHECK(c != '"', "a double quote inside is escaped");
        if (c != '\\') {
            // Paths and texts differ in this one character: a path must escape a single quote, and
            // a text must not, which the case for \' below enforces.
            FUZZ_CHECK(!path || c != '\'', "a single quote in a path is escaped");
            bytes += c;
            continue;
        }
        FUZZ_CHECK(at + 1 < inside.size(), "an escape is complete");
        // From here on, at stands on the letter after the backslash. Each longer case leaves it on
        // the last character of its escape, and the loop's ++at then steps past that.
        const char kind = inside[++at];
        switch (kind) {
            case '"':
                bytes += '"';
                break;
            case '\\':
                bytes += '\\';
                break;
            case 't':
                bytes += '\t';
                break;
            case 'r':
                bytes += '\r';
                break;
            case 'n':
                bytes += '\n';
                break;
            case '0':
                bytes += '\0';
                break;
            case '\'':
                FUZZ_CHECK(path, "a single quote is escaped only in a path");
                bytes += '\'';
                break;
            case 'x': {
                // The digits sit at at + 1 and at + 2, so both must lie inside the closing quote.
                FUZZ_CHECK(at + 2 < inside.size(), "\\x has two digits");
                const char high = inside[at + 1];
                const char low = inside[at + 2];
                // Only lower-case hex letters are refused here. Anything that is no digit at all
                // fails in hex_value.
                FUZZ_CHECK(!(high >= 'a' && high <= 'f') && !(low >= 'a' && low <= 'f'),
                           "\\x digits are upper case");
                // Appends one raw byte, not a code point: \xFF gives 15 * 16 + 15 = 255. This lets
                // bytes that are not valid UTF-8 come back exactly.
                bytes += static_cast<char>(hex_value(high) * 16 + hex_value(low));
                at += 2;
                break;
            }
            case 'u': {
                FUZZ_CHECK(at + 1 < inside.size() && inside[at + 1] == '{', "\\u{");
                const std::size_t close = inside.find('}', at + 2);
                FUZZ_CHECK(close != std::string_view::npos && close > at + 2, "\\u{...}");
                char32_t c32 = 0;
                for (std::size_t k = at + 2; k < close; ++k) {
                    FUZZ_CHECK(!(inside[k] >= 'A' && inside[k] <= 'F'),
                               "\\u digits are lower case");
                    c32 = c32 * 16 + hex_value(inside[k]);
                    // Checking after each digit also prevents overflow: from at most 0x10FFFF, one
                    // more digit gives at most 0x10FFFFF, which fits in 32 bits.
                    FUZZ_CHECK(c32 <= 0x10FFFF, "\\u names a code point");
                }
                mordavine::append_utf8(bytes, c32);
                at = close;
                break;
            }
            default:
                FUZZ_CHECK(false, "a known escape");
        }
    }
    return bytes;
}

// Validity has to be checked first, since for_each_code_point expects valid UTF-8. Line feed
// counts as a control, so passing also means the text is one line.
void check_line_text(std::string_view text, const char* what) {
    FUZZ_CHECK(fuzz::valid_utf8(text), what);
    fuzz::for_each_code_point(text, [&](char32_t c) { FUZZ_CHECK(!fuzz::is_control(c), what); });
}

void check_plain_text(std::string_view bytes) {
    const std::string plain = mordavine::plain_text(bytes);
    // Two separately written decoders must agree, on the text here and on the verdict of validity
    // next.
    FUZZ_CHECK(plain == fuzz::lossy_utf8(bytes), "plain text replaces each maximal subpart");
    FUZZ_CHECK(mordavine::is_valid_utf8(bytes) == fuzz::valid_utf8(bytes), "validity agrees");
    if (fuzz::valid_utf8(bytes)) FUZZ_CHECK(plain == bytes, "valid UTF-8 decodes unchanged");
    std::string scratch;
    FUZZ_CHECK(mordavine::plain_text(bytes, scratch) == plain, "the view form agrees");

    // decode_utf8 and append_utf8 walk the text and rebuild it.
    std::string rebuilt;
    // The loop has no step of its own: decode_utf8 moves at past the code point it reads. It walks
    // plain rather than bytes, so it meets only valid sequences.
    for (std::size_t at = 0; at < plain.size();)
        mordavine::append_utf8(rebuilt, mordavine::decode_utf8(plain, at));
    FUZZ_CHECK(rebuilt == plain, "decoding and encoding give the text back");
}

void check_debug_text(std::string_view bytes) {
    const std::string text = mordavine::debug_text(bytes);
    const std::string path = mordavine::debug_path(bytes);
    check_line_text(text, "debug text is one line of printable UTF-8");
    check_line_text(path, "debug path is one line of printable UTF-8");
    // The comparison is with the original bytes, not with their decoded form, so a quoting that
    // replaced an invalid byte would fail.
    FUZZ_CHECK(unquote(text, false) == bytes, "debug text stands for exactly its bytes");
    FUZZ_CHECK(unquote(path, true) == bytes, "debug path stands for exactly its bytes");
}

void check_rendering(std::string_view bytes) {
    // The output renders plain text, never raw bytes.
    const std::string plain = mordavine::plain_text(bytes);
    // Decides how much can be demanded below: without controls the rendering must equal its input,
    // with them only the one-line rule and the agreement of both functions are tested.
    bool has_control = false;
    fuzz::for_each_code_point(plain, [&](char32_t c) { has_control |= fuzz::is_control(c); });
    for (const bool unicode : {true, false}) {
        const std::string rendered = mordavine::render_path(plain, unicode);
        check_line_text(rendered, "a rendered path is one line without controls");
        if (!has_control) FUZZ_CHECK(rendered == plain, "a path without controls is unchanged");
        // Starting from a non-empty string shows that appending keeps what is already there.
        std::string appended = "prefix";
        mordavine::append_rendered_path(appended, plain, unicode);
        FUZZ_CHECK(appended == "prefix" + rendered, "append and render agree");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    check_plain_text(bytes);
    check_debug_text(bytes);
    check_rendering(bytes);
    return 0;
}
