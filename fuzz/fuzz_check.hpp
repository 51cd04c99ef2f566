// Helpers shared by the fuzz targets: a check that crashes with its reason, and a UTF-8
// validator and lossy decoder written apart from the program's own, to judge it by.
// Invariant: nothing here calls the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A failed property is a crash, which libFuzzer reports with the input that made it.
#define FUZZ_CHECK(condition, what)                                                           \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (false)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The well-formed byte sequences of UTF-8, as a table of ranges per byte position.
struct Utf8Form {
    unsigned char ranges[4][2];
    std::size_t length;
};

inline constexpr Utf8Form kUtf8Forms[] = {
    {{{0x00, 0x7F}}, 1},
    {{{0xC2, 0xDF}, {0x80, 0xBF}}, 2},
    {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}, 3},
    {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}, 3},
    {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
};

// How many bytes at s[at] match a prefix of a well-formed sequence (at least 1 for an
// ill-formed start), and whether they are a whole one.
struct Utf8Match {
    std::size_t length;
    bool whole;
};

inline Utf8Match match_utf8(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    for (const Utf8Form& form : kUtf8Forms) {
        if (byte(0) < form.ranges[0][0] || byte(0) > form.ranges[0][1]) continue;
        std::size_t k = 1;
        while (k < form.length && at + k < s.size() && byte(k) >= form.ranges[k][0] &&
               byte(k) <= form.ranges[k][1])
            ++k;
        return {k, k == form.length};
    }
    return {1, false};
}

inline bool valid_utf8(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const Utf8Match m = match_utf8(s, at);
        if (!m.whole) return false;
        at += m.length;
    }
    return true;
}

// One U+FFFD for each maximal subpart of an ill-formed sequence.
inline std::string lossy_utf8(std::string_view s) {
    std::string out;
    for (std::size_t at = 0; at < s.size();) {
        const Utf8Match m = match_utf8(s, at);
        if (m.whole) {
            out.append(s.substr(at, m.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += m.length;
    }
    return out;
}

// The code points of valid UTF-8 text.
template <class Visit>
void for_each_code_point(std::string_view s, Visit visit) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t length = match_utf8(s, at).length;
        const auto lead = static_cast<char32_t>(static_cast<unsigned char>(s[at]));
        char32_t c = length == 1 ? lead : lead & (char32_t{0x7F} >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<char32_t>(static_cast<unsigned char>(s[at + k])) & 0x3F);
        visit(c);
        at += length;
    }
}

// C0 controls, DEL and the C1 controls: what must never reach a line of output raw.
inline bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace fuzz
