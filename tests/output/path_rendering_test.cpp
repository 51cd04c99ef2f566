// Path rendering in both modes, and the decision between them from terminal and environment.
#include "output/path_rendering.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/plain_text.hpp"
#include "support/child.hpp"

namespace mordavine {
namespace {

// Checks how a path is shown with its control characters made visible, and how the choice between
// the two display modes is made. A RenderCase pairs an input with its text in pictures mode
// (render_path with true) and in escapes mode (false); a sweep over the code points backs up the
// tables. The choice is tested through decide, which feeds decide_unicode_support a made-up
// environment, and against a reference built from the Unicode data files. Child processes finally
// run detect_unicode_support on a real terminal descriptor and environment.
struct RenderCase {
    std::string in;
    std::string pictures;
    std::string escapes;
};

// Every C0 control and DEL, with what each mode shows for it.
const std::vector<RenderCase> control_table = {
    {std::string(1, '\0'), "\u2400", "\\x00"},
    {"\x01", "\u2401", "\\x01"},
    {"\x02", "\u2402", "\\x02"},
    {"\x03", "\u2403", "\\x03"},
    {"\x04", "\u2404", "\\x04"},
    {"\x05", "\u2405", "\\x05"},
    {"\x06", "\u2406", "\\x06"},
    {"\x07", "\u2407", "\\x07"},
    {"\x08", "\u2408", "\\x08"},
    {"\x09", "\u2409", "\\t"},
    {"\x0A", "\u240A", "\\n"},
    {"\x0B", "\u240B", "\\x0b"},
    {"\x0C", "\u240C", "\\x0c"},
    {"\x0D", "\u240D", "\\r"},
    {"\x0E", "\u240E", "\\x0e"},
    {"\x0F", "\u240F", "\\x0f"},
    {"\x10", "\u2410", "\\x10"},
    {"\x11", "\u2411", "\\x11"},
    {"\x12", "\u2412", "\\x12"},
    {"\x13", "\u2413", "\\x13"},
    {"\x14", "\u2414", "\\x14"},
    {"\x15", "\u2415", "\\x15"},
    {"\x16", "\u2416", "\\x16"},
    {"\x17", "\u2417", "\\x17"},
    {"\x18", "\u2418", "\\x18"},
    {"\x19", "\u2419", "\\x19"},
    {"\x1A", "\u241A", "\\x1a"},
    {"\x1B", "\u241B", "\\x1b"},
    {"\x1C", "\u241C", "\\x1c"},
    {"\x1D", "\u241D", "\\x1d"},
    {"\x1E", "\u241E", "\\x1e"},
    {"\x1F", "\u241F", "\\x1f"},
    {"\x7F", "\u2421", "^?"},
};

// In pictures mode a C0 control maps to U+2400 plus its code, so 0x1B becomes U+241B, while DEL
// has its own picture at U+2421. In escapes mode tab, line feed and carriage return get their
// letter, DEL gets a caret form and the rest two lower-case hex digits.
TEST(RenderPath, EveryControlCharacterInBothModes) {
    for (const RenderCase& c : control_table) {
        EXPECT_EQ(render_path(c.in, true), c.pictures) << ::testing::PrintToString(c.in);
        EXPECT_EQ(render_path(c.in, false), c.escapes) << ::testing::PrintToString(c.in);
        // Inside a name, between ordinary characters, nothing else around it changes.
        EXPECT_EQ(render_path("a" + c.in + "b", true), "a" + c.pictures + "b");
        EXPECT_EQ(render_path("a" + c.in + "b", false), "a" + c.escapes + "b");
    }
}

// The expected columns are equal because these controls are written as hex in both modes. Only the
// control itself changes: the "[31m" after U+009B stays, but without its introducer it is plain
// text to a terminal.
TEST(RenderPath, C1ControlsBecomeBracedHexInBothModes) {
    const RenderCase cases[] = {
        {"\u0080", "\\u{80}", "\\u{80}"},
        {"\u0085", "\\u{85}", "\\u{85}"},
        {"\u009B[31m", "\\u{9b}[31m", "\\u{9b}[31m"},  // the 8-bit CSI
        {"\u009F", "\\u{9f}", "\\u{9f}"},
        {"x\u0090y", "x\\u{90}y", "x\\u{90}y"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(render_path(c.in, true), c.pictures) << ::testing::PrintToString(c.in);
        EXPECT_EQ(render_path(c.in, false), c.escapes) << ::testing::PrintToString(c.in);
    }
}

TEST(RenderPath, EverythingElsePassesUnchanged) {
    // Space, backslash and caret stay, so a typed "\n" looks like a rendered line feed; the
    // neighbours of the C1 block, U+FFFD and the pictures themselves stay too.
    const std::string texts[] = {
        "",
        "plain/path with spaces.txt",
        "back\\nslash and ^? caret",
        "\u007E\u00A0\u00A9\u00BF\u0100",
        "\uFFFD\u2400\u2421\U0001F600",
        "\u0180\u0280\u0880\u8080",  // C2-free sequences whose second byte is 0x80
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(render_path(text, true), text) << ::testing::PrintToString(text);
        EXPECT_EQ(render_path(text, false), text) << ::testing::PrintToString(text);
    }
    // A typed backslash and n gives the same text as a real line feed, so escapes mode cannot be
    // turned back into the original name.
    EXPECT_EQ(render_path("back\\nslash", false), render_path("back\nslash", false));
}

// The size-like prefix must survive, and out is set again before the second call because the
// function appends. The name mixes C0, C1 and DEL with characters that pass through, so a
// replacement must not disturb what follows it.
TEST(RenderPath, MixedNameAppendsToExistingText) {
    const std::string name = "./a\tb\nc\x1b[0m\u009B2J\x7F\uFFFD.txt";
    std::string out = "1234 ";
    append_rendered_path(out, name, true);
    EXPECT_EQ(out, "1234 ./a\u2409b\u240Ac\u241B[0m\\u{9b}2J\u2421\uFFFD.txt");
    out = "1234 ";
    append_rendered_path(out, name, false);
    EXPECT_EQ(out, "1234 ./a\\tb\\nc\\x1b[0m\\u{9b}2J^?\uFFFD.txt");
}

TEST(RenderPath, NoCodePointLeavesAControlOrInvalidText) {
    for (const bool pictures : {true, false}) {
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            // Surrogates have no valid UTF-8 form, so feeding them in would break the validity
            // check for a reason unrelated to rendering.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            std::string in = "a";
            append_utf8(in, c);
            const std::string out = render_path(in, pictures);
            // Validity is checked first because the loop below decodes the same text.
            ASSERT_TRUE(is_valid_utf8(out)) << std::hex << static_cast<unsigned>(c);
            // There is no increment here since decode_utf8 moves the position past the character
            // it reads. Looking at whole characters finds a C1 control without mistaking a
            // continuation byte such as 0x80 for one.
            for (std::size_t at = 0; at < out.size();) {
                const char32_t shown = decode_utf8(out, at);
                ASSERT_FALSE(shown < 0x20 || (shown >= 0x7F && shown <= 0x9F))
                    << std::hex << static_cast<unsigned>(c) << " mode " << pictures;
            }
        }
    }
}

TEST(RenderPath, StrayLeadByteDoesNotHideTheControlAfterIt) {
    // Not produced by the search (paths are plain text), but a lone C2 must not swallow a
    // following line feed and let it through raw.
    EXPECT_EQ(render_path("a\xC2\nb", false), "a\xC2\\nb");
    // The lead byte is the last one, so the renderer has to copy it without expecting a second
    // byte.
    EXPECT_EQ(render_path("a\xC2", true), "a\xC2");
}

using Environment = std::map<std::string, std::string>;

// Stands in for getenv: a missing name gives a null pointer and a variable set to nothing gives an
// empty string, a difference the rules depend on. The returned pointers refer to strings in env,
// which outlives the call.
bool decide(bool terminal, const Environment& env) {
    return decide_unicode_support(terminal, [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

struct DetectCase {
    const char* what;
    bool terminal;
    Environment env;
    bool expected;
};

TEST(DetectUnicodeSupport, RulesInOrder) {
    // The order these cases pin: output that is not a terminal gives true whatever the environment
    // says; then a TERM of exactly "linux" gives false; then the first of LC_ALL, LC_CTYPE and
    // LANG that is set decides by its ending, and with none the answer is false. An empty value
    // counts as set and so blocks LANG, while a value that is not UTF-8 counts as unset and passes
    // the decision on.
    const DetectCase cases[] = {
        {"not a terminal, console, no locale", false, {{"TERM", "linux"}}, true},
        {"not a terminal, C locale", false, {{"LANG", "C"}}, true},
        {"console wins over a UTF-8 locale",
         true,
         {{"TERM", "linux"}, {"LANG", "en_US.UTF-8"}},
         false},
        {"console name is case-sensitive", true, {{"TERM", "Linux"}, {"LANG", "C.UTF-8"}}, true},
        {"console name is exact", true, {{"TERM", "linux-16color"}, {"LANG", "C.UTF-8"}}, true},
        {"non-UTF-8 TERM is unset", true, {{"TERM", "linux\xFF"}, {"LANG", "C.UTF-8"}}, true},
        {"UTF-8 locale on a terminal", true, {{"TERM", "xterm"}, {"LANG", "en_US.UTF-8"}}, true},
        {"empty LC_ALL is taken", true, {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, false},
        {"empty LC_CTYPE is taken", true, {{"LC_CTYPE", ""}, {"LANG", "en_US.UTF-8"}}, false},
        {"non-UTF-8 LC_CTYPE is skipped",
         true,
         {{"LC_CTYPE", "\xFF\xFE.UTF-8"}, {"LANG", "en_US.utf-8"}},
         true},
        {"LC_ALL before LC_CTYPE", true, {{"LC_ALL", "C.UTF-8"}, {"LC_CTYPE", "C"}}, true},
        {"LC_ALL before LANG", true, {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, false},
        {"LC_CTYPE before LANG", true, {{"LC_CTYPE", "C.utf8"}, {"LANG", "C"}}, true},
        {"no locale variable", true, {{"TERM", "xterm"}}, false},
        {"empty TERM is not the console", true, {{"TERM", ""}, {"LANG", "C.UTF-8"}}, true},
    };
    for (const DetectCase& c : cases) EXPECT_EQ(decide(c.terminal, c.env), c.expected) << c.what;
}

TEST(DetectUnicodeSupport, LocaleValueEndings) {
    // The value is judged by its ending once upper-cased: "x.uTf-8" becomes "X.UTF-8" and matches,
    // while anything after the ending, even a space, spoils it.
    const std::pair<std::string, bool> values[] = {
        {"en_US.utf8", true},
        {"C.UTF-8", true},
        {"UTF-8", true},
        {"utf8", true},
        {"x.uTf-8", true},
        {"\u00E4\u00F6.Utf8", true},  // whatever comes before the ending does not matter
        {"C", false},
        {"POSIX", false},
        {"en_US.ISO-8859-1", false},
        {"de_DE.UTF-8@euro", false},  // a modifier hides the ending
        {"en_US.UTF-8 ", false},
        {"UTF_8", false},
        {"TF8", false},
        {"UTF-", false},
        {"", false},
        // Letters that are not ASCII but upper-case to ASCII or to several letters.
        {"\u0131tf8", false},                 // dotless i: I
        {"u\uFB05f8", false},                 // long s t ligature: ST, so "USTF8"
        {"u\uFB06-8", false},                 // st ligature: "UST-8"
        {"ut\uFB008", false},                 // ff ligature: "UTFF8"
        {"\uFF55\uFF54\uFF46\uFF18", false},  // full-width letters stay full-width
    };
    for (const auto& [value, expected] : values) {
        // LANG is the only variable and TERM is unset, so no earlier rule can decide in place of
        // the ending.
        EXPECT_EQ(decide(true, {{"LANG", value}}), expected) << ::testing::PrintToString(value);
    }
}

// The full upper-casing of Unicode, read from the Unicode data files: the simple mappings of
// UnicodeData.txt, replaced by the unconditional ones of SpecialCasing.txt.
std::optional<std::map<char32_t, std::u32string>> read_upper_case_mappings() {
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    std::ifstream special("/usr/share/unicode/SpecialCasing.txt");
    // Both files are needed: with the simple mappings alone, ligatures such as U+FB00 would lack
    // their several-letter upper case and the reference would be wrong.
    if (!data || !special) return std::nullopt;
    std::map<char32_t, std::u32string> upper;
    std::string line;
    while (std::getline(data, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
        // Field 12, counted from zero, is the simple upper-case mapping; for 0061 it is 0041.
        // Characters without one are left out, so absence from the map means the character maps to
        // itself.
        if (fields.size() > 12 && !fields[12].empty()) {
            upper[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] =
                std::u32string(1, static_cast<char32_t>(std::stoul(fields[12], nullptr, 16)));
        }
    }
    while (std::getline(special, line)) {
        // Cuts the trailing comment. Lines that held only a comment, and blank lines, then have
        // too few fields and are dropped below.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
        if (fields.size() < 4) continue;
        // A fifth field with text in it is a condition, such as a language or a position in the
        // word. Those mappings do not belong to plain upper-casing, so they are skipped.
        if (fields.size() > 4 && fields[4].find_first_not_of(' ') != std::string::npos) continue;
        std::u32string mapped;
        // The upper-case field can list several codes separated by spaces: 0046 0046 for U+FB00
        // gives two letters F.
        std::stringstream codes(fields[3]);
        for (std::string code; codes >> code;)
            mapped.push_back(static_cast<char32_t>(std::stoul(code, nullptr, 16)));
        // Replaces a simple mapping read earlier, which is why this file has to be processed
        // second.
        upper[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] = mapped;
    }
    return upper;
}

TEST(DetectUnicodeSupport, MatchesFullUpperCasingForEveryMappedCharacter) {
    const auto upper = read_upper_case_mappings();
    if (!upper) GTEST_SKIP() << "the Unicode data files are not installed";
    // Guards against an empty or cut-off data file, with which the comparison below would prove
    // little.
    ASSERT_GT(upper->size(), 1000u);
    ASSERT_EQ(upper->at(0xFB00), U"FF");  // the special casings were read too
    // Computes the expected answer the long way: it upper-cases the whole value, expansions
    // included, and only then looks at the ending.
    const auto reference = [&](const std::u32string& value) {
        std::string shouted;
        for (const char32_t c : value) {
            const auto it = upper->find(c);
            if (it == upper->end()) {
                append_utf8(shouted, c);
            } else {
                for (const char32_t m : it->second) append_utf8(shouted, m);
            }
        }
        const auto ends = [&](std::string_view tail) {
            // The length test must come first; for a shorter value the subtraction would wrap
            // around and substr would throw.
            return shouted.size() >= tail.size() &&
                   std::string_view(shouted).substr(shouted.size() - tail.size()) == tail;
        };
        return ends("UTF8") || ends("UTF-8");
    };
    // Put every character that has a mapping, and each ASCII character, in place of one to
    // three letters of each ending, and in front of and behind it.
    std::vector<char32_t> candidates;
    for (const auto& entry : *upper) candidates.push_back(entry.first);
    // Adds printable ASCII, including digits, the hyphen and capitals, which have no mapping.
    // Lower-case letters are in the list twice, which only repeats their checks.
    for (char32_t c = 0x20; c < 0x7F; ++c) candidates.push_back(c);
    int checked = 0;
    for (const std::u32string& pattern : {std::u32string(U"utf8"), std::u32string(U"utf-8")}) {
        for (const char32_t c : candidates) {
            std::vector<std::u32string> values = {c + pattern, pattern + c};
            for (std::size_t at = 0; at < pattern.size(); ++at) {
                // One character replaces up to three letters, since an upper-case form can itself
                // be several letters long and might fill the gap. The bound on at + width keeps
                // the replaced span inside the pattern.
                for (std::size_t width = 1; width <= 3 && at + width <= pattern.size(); ++width) {
                    std::u32string value = pattern;
                    value.replace(at, width, 1, c);
                    values.push_back(value);
                }
            }
            for (const std::u32string& value : values) {
                std::string bytes;
                for (const char32_t v : value) append_utf8(bytes, v);
                ASSERT_EQ(decide(true, {{"LANG", bytes}}), reference(value))
                    << ::testing::PrintToString(bytes);
                ++checked;
            }
        }
    }
    // Shows that the loops really ran. "utf8" yields 2 + 9 values and "utf-8" 2 + 12, so 25 per
    // candidate; more than 1000 mapped characters plus 95 ASCII ones give over 27,000.
    EXPECT_GT(checked, 10000);
}

// Runs detect_unicode_support in a child whose standard output is the given descriptor and
// whose environment is exactly env; returns its answer.
bool detect_in_child(int stdout_fd, const Environment& env) {
    testing::ChildSetup setup;
    setup.stdout_fd = stdout_fd;
    // The work is done in a child because clearing the environment and replacing standard output
    // would otherwise affect the test process itself. The answer travels back as the exit status,
    // 1 for true.
    const testing::ChildEnd end = testing::wait_for_child(testing::start_child(setup, [&] {
        ::clearenv();
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        return detect_unicode_support() ? 1 : 0;
    }));
    // A child ended by a signal would otherwise look like a plain answer of false.
    EXPECT_EQ(end.signal, 0);
    return end.status == 1;
}

TEST(DetectUnicodeSupport, ReadsTheRealTerminalAndEnvironment) {
    // A pseudo-terminal gives the child a real terminal even when the tests run without one.
    // O_NOCTTY keeps it from becoming the controlling terminal of this process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // The terminal side can be opened only after grantpt and unlockpt. The master stays open until
    // the last child has ended, since closing it would hang up the terminal.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The null device is a character device but not a terminal, so it shows that the check asks
    // for a terminal in particular.
    const int null_device = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null_device, 0);

    // These four calls repeat one case per rule with the real sources: the console name, a UTF-8
    // locale, no locale, and output that is not a terminal, where even TERM=linux gives true.
    EXPECT_FALSE(detect_in_child(terminal, {{"TERM", "linux"}, {"LANG", "C.UTF-8"}}));
    EXPECT_TRUE(detect_in_child(terminal, {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}}));
    EXPECT_FALSE(detect_in_child(terminal, {{"TERM", "xterm"}}));
    EXPECT_TRUE(detect_in_child(null_device, {{"TERM", "linux"}}));

    ::close(null_device);
    ::close(terminal);
    ::close(master);
}

}  // namespace
}  // namespace mordavine
