// Lossy UTF-8 decoding: valid text passes unchanged, each maximal subpart becomes one U+FFFD.
#include "base/plain_text.hpp"

#include <gtest/gtest.h>

namespace mordavine {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(PlainText, ValidTextComesBackWithoutCopy) {
    std::string scratch = "untouched";
    const std::string input = "./src/ä/日本/\xF0\x9F\x98\x80";
    const std::string_view out = plain_text(input, scratch);
    EXPECT_EQ(out.data(), input.data());
    EXPECT_EQ(scratch, "untouched");
    EXPECT_TRUE(is_valid_utf8(input));
}

TEST(PlainText, MaximalSubpartsBecomeOneReplacementEach) {
    // Cases from the Unicode standard's discussion of U+FFFD substitution.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\x80", R},
        {"\xC0\xAF", R + R},                  // overlong lead byte: each byte alone
        {"\xE0\x80\xAF", R + R + R},          // E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // surrogates are not scalar values
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xE2\x82", R},                      // truncated three-byte sequence: one
        {"\xF0\x9F\x98", R},                  // truncated four-byte sequence: one
        {"\xE2\x82"
         "x",
         R + "x"},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xC2\xC2\xA9", R + "\xC2\xA9"},
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_text(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(is_valid_utf8(plain_text(c.in)));
    }
}

TEST(PlainText, DecodeAndEncodeRoundTrip) {
    for (char32_t c : {U'\0', U'A', U'\x7F', U'\x80', U'ä', U'\x7FF', U'\x800', U'\xFFFD',
                       U'\x10000', U'\x10FFFF'}) {
        std::string encoded;
        append_utf8(encoded, c);
        ASSERT_TRUE(is_valid_utf8(encoded));
        std::size_t at = 0;
        EXPECT_EQ(decode_utf8(encoded, at), c);
        EXPECT_EQ(at, encoded.size());
    }
}

}  // namespace
}  // namespace mordavine
