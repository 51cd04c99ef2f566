// Debug text: the escapes of quoted texts and paths, the Unicode tables behind them, and the
// list, set, optional and record forms.
#include "base/debug_text.hpp"

#include <unistd.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode_tables.hpp"
#include "support/process.hpp"

namespace mordavine {
namespace {

// Compares the debug helpers with exact expected strings, from single characters up to nested
// records. The escape table drives debug_text and debug_path side by side, and the UnicodeTables
// tests check the lookups is_printable and is_grapheme_extend at the edges of their ranges. The
// remaining tests cover the append forms, which add to a string owned by the caller, and the list,
// set, optional and record forms built around quoted values.
TEST(DebugText, EscapesOfTextsAndPaths) {
    const struct {
        std::string in;
        std::string text;  // inside the quotes, as a text value
        std::string path;  // inside the quotes, as a path value
    } cases[] = {
        {"plain/ä/日本/😀", "plain/ä/日本/😀", "plain/ä/日本/😀"},
        {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {std::string("\t\r\n\0", 4), "\\t\\r\\n\\0", "\\t\\r\\n\\0"},
        {"it's", "it's", "it\\'s"},
        {"a\\.b", "a\\\\.b", "a\\\\.b"},
        {"\x1B[0m\x7F\x01", "\\u{1b}[0m\\u{7f}\\u{1}", "\\u{1b}[0m\\u{7f}\\u{1}"},  // Cc
        {"e\u0301", "e\\u{301}", "e\\u{301}"},  // combining acute (Mn)
        {"\u0301e", "\\u{301}e", "\\u{301}e"},  // also at the start
        {"\uFF9E", "\\u{ff9e}", "\\u{ff9e}"},   // Lm, but Grapheme_Extend
        {"\u0378\U0001FFFF", "\\u{378}\\u{1ffff}", "\\u{378}\\u{1ffff}"},      // unassigned (Cn)
        {"a\u200Bb\u00AD", "a\\u{200b}b\\u{ad}", "a\\u{200b}b\\u{ad}"},        // Cf
        {"a b\u00A0c\u3000", "a b\\u{a0}c\\u{3000}", "a b\\u{a0}c\\u{3000}"},  // Zs but U+0020
        {"\u2028\u2029", "\\u{2028}\\u{2029}", "\\u{2028}\\u{2029}"},          // Zl, Zp
        {"\uE000\U0010FFFD", "\\u{e000}\\u{10fffd}", "\\u{e000}\\u{10fffd}"},  // Co
        {"\u00A1\u037A~", "\u00A1\u037A~", "\u00A1\u037A~"},  // neighbours of escaped ones
        {"a\xFF"
         "b",
         "a\\xFFb", "a\\xFFb"},
        {"\xfe\xE2\x82", "\\xFE\\xE2\\x82", "\\xFE\\xE2\\x82"},  // truncated sequence
        {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},                // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},  // encoded surrogate
        {"\xC3\xA4\xC3", "ä\\xC3", "ä\\xC3"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The table holds only the inside of the quotes, so they are added here. PrintToString
        // keeps control and invalid bytes readable in a failure message.
        EXPECT_EQ(debug_text(c.in), "\"" + c.text + "\"") << ::testing::PrintToString(c.in);
        EXPECT_EQ(debug_path(c.in), "\"" + c.path + "\"") << ::testing::PrintToString(c.in);
    }
}

TEST(DebugText, AppendsToWhatIsThere) {
    std::string out = "startdirs: ";
    append_debug_path(out, "new\nline");
    out += ' ';
    append_debug_text(out, "x");
    EXPECT_EQ(out, "startdirs: \"new\\nline\" \"x\"");
}

TEST(UnicodeTables, BoundariesOfTheRanges) {
    // Many rows sit on both sides of a range's edge, such as D7A3 and D7A4, to catch an off-by-one
    // in the lookup. The two properties are independent: U+0300 and U+036F are printable and
    // extending, while U+200C is extending only. As the escape test expects U+0301 escaped, being
    // printable is not enough for a character to be shown as it is.
    const struct {
        char32_t c;
        bool printable;
        bool extend;
    } cases[] = {
        {0x00, false, false},     {0x1F, false, false},   {0x20, true, false},
        {0x7E, true, false},      {0x7F, false, false},   {0x9F, false, false},
        {0xA0, false, false},     {0xA1, true, false},    {0x2FF, true, false},
        {0x300, true, true},      {0x36F, true, true},    {0x370, true, false},
        {0x378, false, false},    {0x379, false, false},  {0x37A, true, false},
        {0x200B, false, false},   {0x200C, false, true},  {0x2028, false, false},
        {0x4E00, true, false},    {0x9FFF, true, false},  {0xAC00, true, false},
        {0xD7A3, true, false},    {0xD7A4, false, false}, {0xD800, false, false},
        {0xDFFF, false, false},   {0xE000, false, false}, {0xF8FF, false, false},
        {0xFEFF, false, false},   {0xFFFD, true, false},  {0xFFFF, false, false},
        {0x1F600, true, false},   {0x20000, true, false}, {0xE0001, false, false},
        {0xE0100, true, true},    {0xE01EF, true, true},  {0xE01F0, false, false},
        {0x10FFFF, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_printable(c.c), c.printable) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(is_grapheme_extend(c.c), c.extend) << std::hex << static_cast<unsigned>(c.c);
    }
}

// The committed tables are exactly what the generator makes from the installed database.
TEST(UnicodeTables, GeneratedSourceIsCurrent) {
    // The skip returns from the test, so the version check below does not run either.
    if (::access("/usr/share/unicode/UnicodeData.txt", R_OK) != 0)
        GTEST_SKIP() << "the unicode-data package is not installed";
    const auto result = testing::run_program(
        {"/usr/bin/python3", MORDAVINE_SOURCE_DIR "/scripts/gen_unicode_tables.py", "--check"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Regenerating the tables from another database version means changing this string too.
    EXPECT_EQ(unicode_tables_version(), "15.0.0");
}

TEST(DebugText, ListsSetsOptionalsAndRecords) {
    EXPECT_EQ(debug_path_list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(debug_path_list(std::vector<std::string>{"b", "a'", "c\td"}),
              "[\"b\", \"a\\'\", \"c\\td\"]");
    // std::string compares bytes as unsigned, so "/x/y" (0x78) comes before "/\xFF" in the set and
    // in the text.
    EXPECT_EQ(debug_path_set(std::set<std::string>{"/x/y", "/\xFF"}), "{\"/x/y\", \"/\\xFF\"}");
    EXPECT_EQ(debug_path_set(std::set<std::string>{}), "{}");

    std::string out;
    // The callback writes only the value; None and the Some( ) around it come from
    // append_debug_optional.
    const auto append_number = [](std::string& o, int v) { o += std::to_string(v); };
    append_debug_optional(out, std::optional<int>(), append_number);
    out += ' ';
    append_debug_optional(out, std::optional<int>(-3), append_number);
    EXPECT_EQ(out, "None Some(-3)");

    out.clear();
    DebugRecord outer(out, "TimeOrderedScoreBoardEntry");
    // The inner record writes into the string that outer.field returned, so it must be closed
    // before the next outer.field call. Otherwise its closing brace would land after the path
    // field.
    DebugRecord inner(outer.field("timeattr"), "SystemTime");
    inner.field("tv_sec") += "-1";
    inner.field("tv_nsec") += "5";
    inner.close();
    append_debug_path(outer.field("path"), "a'b");
    outer.field("size_b") += "0";
    outer.close();
    EXPECT_EQ(out,
              "TimeOrderedScoreBoardEntry { timeattr: SystemTime { tv_sec: -1, tv_nsec: 5 }, "
              "path: \"a\\'b\", size_b: 0 }");
}

}  // namespace
}  // namespace mordavine
