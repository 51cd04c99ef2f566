// Reading the command line: accepted command lines and their values, every refusal form with its
// exact text, tips, the order in which words end the reading, and the help screen layout.
#include "program/command_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

#include "program/decimal_number.hpp"
#include "program/help_goldens.hpp"
#include "program/help_screen.hpp"
#include "program/help_width.hpp"
#include "program/jaro.hpp"
#include "support/sanitized.hpp"

namespace mordavine {
namespace {

using Words = std::vector<std::string>;

// Puts the invocation name in front of the words, because parse_command_line takes the whole
// argument list and finds the name for its usage line in the first element. The default width of
// 100 is the one goldens::kHelp100 is laid out for.
std::variant<ParsedOptions, CommandLineEnding> parse(const Words& words, int width = 100,
                                                     const std::string& name = "mordavine") {
    Words args{name};
    args.insert(args.end(), words.begin(), words.end());
    return parse_command_line(args, width);
}

// Unwraps a command line that must be accepted. A refusal is recorded as a non-fatal failure with
// its text and a default-constructed ParsedOptions comes back, so the caller keeps running. A
// caller that relies on the contents, such as back() on startdirs, must therefore assert on them
// first.
ParsedOptions accepted(const Words& words) {
    auto outcome = parse(words);
    if (auto* ending = std::get_if<CommandLineEnding>(&outcome)) {
        ADD_FAILURE() << "refused: " << ending->text;
        return {};
    }
    return std::get<ParsedOptions>(outcome);
}

// The counterpart of accepted(): it expects the reading to end with a text and status, whether by
// refusal or by help or version. An accepted command line is recorded as a failure and yields an
// empty ending, which then fails the caller's text comparison too.
CommandLineEnding ended(const Words& words, int width = 100,
                        const std::string& name = "mordavine") {
    auto outcome = parse(words, width, name);
    if (!std::holds_alternative<CommandLineEnding>(outcome)) {
        ADD_FAILURE() << "accepted: " << testing::PrintToString(words);
        return {};
    }
    return std::get<CommandLineEnding>(outcome);
}

// Says whether a refusal carries the usage line. The expected texts show it for unknown words,
// repeated options, values given to flags, invalid UTF-8 and missing start directories, but not
// for a missing or bad option value.
constexpr bool kUsage = true;
constexpr bool kNoUsage = false;

// Builds the expected text in its fixed order: message, tip, usage, closing hint. Each optional
// part brings its own leading newline, so leaving one out leaves no double blank line. The usage
// line names "mordavine", so the result only matches endings produced with parse()'s default name.
std::string refusal(const std::string& message, const std::optional<std::string>& tip, bool usage) {
    std::string text = "error: " + message + "\n";
    if (tip) text += "\n  tip: " + *tip + "\n";
    if (usage) text += "\nUsage: mordavine [OPTIONS] <startdirs>...\n";
    text += "\nFor more information, try '--help'.\n";
    return text;
}

std::string pass_tip(const std::string& word) {
    return "to pass '" + word + "' as a value, use '-- " + word + "'";
}

// Leaving out the tip does not mean a refusal without one: it falls back to pass_tip(). The word
// is the part that was refused and not always the word as typed: "-dqx" is reported as '-q' and
// "--numbr=3" as '--numbr'.
std::string unexpected(const std::string& word,
                       const std::optional<std::string>& tip = std::nullopt) {
    return refusal("unexpected argument '" + word + "' found", tip ? tip : pass_tip(word), kUsage);
}

// These lists are appended to the message itself, so they come before any tip.
const std::string kReturnValues = "\n  [possible values: largest, oldest, smallest, youngest]";
// The empty text is itself a possible value and is listed first, which is why a comma directly
// follows the colon and space.
const std::string kAttributeValues = "\n  [possible values: , accessed, created, modified]";

// The long form includes its placeholder, as in "--number <number>", even when the short form was
// typed. The list of values is passed only for options that have a closed set of them.
std::string missing_value(const std::string& long_form, const std::string& values = "") {
    return refusal("a value is required for '" + long_form + "' but none was supplied" + values,
                   std::nullopt, kNoUsage);
}

// The reason is the text that parse_unsigned_decimal gives for the same value, so a change of
// wording there must be made here as well.
std::string bad_number(const std::string& value, const std::string& reason) {
    return refusal("invalid value '" + value + "' for '--number <number>': " + reason, std::nullopt,
                   kNoUsage);
}

// Takes the long form because the message names it whichever spelling was repeated: "-xx" and "-x
// -x" both report '--xdev'. Options with a value keep their placeholder here, flags have none.
std::string used_twice(const std::string& long_form) {
    return refusal("the argument '" + long_form + "' cannot be used multiple times", std::nullopt,
                   kUsage);
}

std::string flag_value(const std::string& value, const std::string& long_form) {
    return refusal(
        "unexpected value '" + value + "' for '" + long_form + "' found; no more were expected",
        std::nullopt, kUsage);
}

const std::string kInvalidUtf8 =
    refusal("invalid UTF-8 was detected in one or more arguments", std::nullopt, kUsage);
const std::string kNoStartDir = refusal(
    "the following required arguments were not provided:\n  <startdirs>...", std::nullopt, kUsage);

TEST(CommandLine, RefusalTextIsExact) {
    const CommandLineEnding ending = ended({"--xdv", "."});
    // Spelled out in full and not built with refusal(), so that one expectation checks the layout
    // independently of the helper the other tests share.
    EXPECT_EQ(ending.text,
              "error: unexpected argument '--xdv' found\n"
              "\n"
              "  tip: a similar argument exists: '--xdev'\n"
              "\n"
              "Usage: mordavine [OPTIONS] <startdirs>...\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_TRUE(ending.to_stderr);
    EXPECT_EQ(ending.status, 2);
}

TEST(CommandLine, EveryRefusalForm) {
    // Some rows differ only in how the value is attached. In "-n -1" the separate dash word is
    // refused as an unknown argument, while "-n-1" and "--number=-1" take "-1" as the value and
    // fail on its digits. After "-n", a known option such as "-x" gives a missing value instead.
    // An empty value counts as missing for --return, is a bad number for --number, and is valid
    // for --attribute. In "-n 3 --number=x" the repetition is reported, not the bad number, so it
    // has to be noticed before the second value is converted.
    const struct {
        Words words;
        std::string text;
    } cases[] = {
        // No start directory.
        {{}, kNoStartDir},
        {{"-d", "-x", "-n", "3"}, kNoStartDir},
        {{"--"}, kNoStartDir},
        // Unknown words: long names get a similar long option when there is one.
        {{"--foo", "."}, unexpected("--foo")},
        {{"--foo=bar", "."}, unexpected("--foo")},
        {{"--xdv", "."}, unexpected("--xdv", "a similar argument exists: '--xdev'")},
        {{"--numbr=3", "."}, unexpected("--numbr", "a similar argument exists: '--number'")},
        {{"--hlep"}, unexpected("--hlep", "a similar argument exists: '--help'")},
        {{"--vers"}, unexpected("--vers", "a similar argument exists: '--version'")},
        {{"--Xdev", "."}, unexpected("--Xdev", "a similar argument exists: '--xdev'")},
        {{"-q"}, unexpected("-q")},
        {{"-dq", "."}, unexpected("-q")},
        {{"-dqx", "."}, unexpected("-q")},
        {{"-1"}, unexpected("-1")},
        {{"-ä", "."}, unexpected("-ä")},
        {{"-=x", "."}, unexpected("-=")},
        // A value-taking option never takes a dash word as its value.
        {{"-n", "-1", "."}, unexpected("-1")},
        {{"-n", "--foo", "."}, unexpected("--foo")},
        {{"-e", "--excluded", "."},
         unexpected("--excluded", "a similar argument exists: '--exclude'")},
        {{"-n", "-qx", "."}, unexpected("-q")},
        {{"-n", "-x", "."}, missing_value("--number <number>")},
        {{"-n", "--xdev", "."}, missing_value("--number <number>")},
        {{"-n", "--xdev=yes", "."}, missing_value("--number <number>")},
        {{"-e", "--", "."}, missing_value("--exclude <exclude>")},
        {{"-dn", "-h", "."}, missing_value("--number <number>")},
        {{"--include", "-V"}, missing_value("--include <include>")},
        // Missing values at the end, and an empty value where the empty text is no possible value.
        {{".", "-n"}, missing_value("--number <number>")},
        {{".", "--output"}, missing_value("--output <output>")},
        {{".", "-a"}, missing_value("--attribute <attribute>", kAttributeValues)},
        {{".", "-r"}, missing_value("--return <return>", kReturnValues)},
        {{"-r", "", "."}, missing_value("--return <return>", kReturnValues)},
        {{"--return=", "."}, missing_value("--return <return>", kReturnValues)},
        {{"-r=", "."}, missing_value("--return <return>", kReturnValues)},
        // Values outside the possible values, with a tip when one is similar.
        {{"-r", "young", "."},
         refusal("invalid value 'young' for '--return <return>'" + kReturnValues,
                 "a similar value exists: 'youngest'", kNoUsage)},
        {{"-r", "x", "."},
         refusal("invalid value 'x' for '--return <return>'" + kReturnValues, std::nullopt,
                 kNoUsage)},
        {{"--return=OLDEST", "."},
         refusal("invalid value 'OLDEST' for '--return <return>'" + kReturnValues, std::nullopt,
                 kNoUsage)},
        {{"-a", "modifed", "."},
         refusal("invalid value 'modifed' for '--attribute <attribute>'" + kAttributeValues,
                 "a similar value exists: 'modified'", kNoUsage)},
        {{"-acreate", "."},
         refusal("invalid value 'create' for '--attribute <attribute>'" + kAttributeValues,
                 "a similar value exists: 'created'", kNoUsage)},
        {{"-a", " ", "."},
         refusal("invalid value ' ' for '--attribute <attribute>'" + kAttributeValues, std::nullopt,
                 kNoUsage)},
        // Numbers.
        {{"-n", "", "."}, bad_number("", "cannot parse integer from empty string")},
        {{"--number=", "."}, bad_number("", "cannot parse integer from empty string")},
        {{"--number=-1", "."}, bad_number("-1", "invalid digit found in string")},
        {{"-n-1", "."}, bad_number("-1", "invalid digit found in string")},
        {{"-n", "+", "."}, bad_number("+", "invalid digit found in string")},
        {{"-n", "++1", "."}, bad_number("++1", "invalid digit found in string")},
        {{"-n", "x", "."}, bad_number("x", "invalid digit found in string")},
        {{"-n", " 5", "."}, bad_number(" 5", "invalid digit found in string")},
        {{"-n", "1.5", "."}, bad_number("1.5", "invalid digit found in string")},
        {{"-n", "0x10", "."}, bad_number("0x10", "invalid digit found in string")},
        {{"-n", "١", "."}, bad_number("١", "invalid digit found in string")},
        {{"-n", "18446744073709551616", "."},
         bad_number("18446744073709551616", "number too large to fit in target type")},
        {{"-n", "99999999999999999999999", "."},
         bad_number("99999999999999999999999", "number too large to fit in target type")},
        // Options given twice, flags included.
        {{"-x", "-x", "."}, used_twice("--xdev")},
        {{"-xx", "."}, used_twice("--xdev")},
        {{"--weird", "-w", "."}, used_twice("--weird")},
        {{"-n", "3", "-n", "4", "."}, used_twice("--number <number>")},
        {{"-n", "3", "--number=x", "."}, used_twice("--number <number>")},
        {{"-a", "", "-a", "", "."}, used_twice("--attribute <attribute>")},
        {{"-e", "a", "-e", "a", "."}, used_twice("--exclude <exclude>")},
        // Values given to flags.
        {{"--xdev=yes", "."}, flag_value("yes", "--xdev")},
        {{"--xdev=", "."}, flag_value("", "--xdev")},
        {{"-x=yes", "."}, flag_value("yes", "--xdev")},
        {{"-dw=1", "."}, flag_value("1", "--weird")},
        {{"--help=me"}, flag_value("me", "--help")},
        {{"-V=1"}, flag_value("1", "--version")},
        // Invalid UTF-8 anywhere it is read.
        {{"\xFF"}, kInvalidUtf8},
        {{".", "a\xC3"}, kInvalidUtf8},
        {{"-e", "\xE2\x82", "."}, kInvalidUtf8},
        {{"--exclude=\xED\xA0\x80", "."}, kInvalidUtf8},
        {{"-o\xFF", "."}, kInvalidUtf8},
        {{"--\xC0\xAF", "."}, kInvalidUtf8},
        {{"--", "\xFF"}, kInvalidUtf8},
    };
    // Every refusal goes to stderr with status 2, so only the text varies between rows. The trace
    // names the failing command line, which the shared expectations would not show.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const CommandLineEnding ending = ended(c.words);
        EXPECT_EQ(ending.text, c.text);
        EXPECT_TRUE(ending.to_stderr);
        EXPECT_EQ(ending.status, 2);
    }
}

TEST(CommandLine, AmongEquallySimilarOptionsTheEarlierIsNamed) {
    // "clude" is exactly as similar to "exclude" as to "include"; exclude comes first.
    EXPECT_DOUBLE_EQ(jaro_similarity("clude", "exclude"), jaro_similarity("clude", "include"));
    // With five matching characters in order, both score (5/5 + 5/7 + 1) / 3, about 0.905, so only
    // the order of the options decides the tip.
    EXPECT_EQ(ended({"--clude", "."}).text,
              unexpected("--clude", "a similar argument exists: '--exclude'"));
    // The most similar wins even when an earlier one also passes the threshold.
    EXPECT_GT(jaro_similarity("e", "exclude"), 0.7);
    // Here "e" scores (1 + 1/7 + 1) / 3, about 0.714, against "exclude", but (1 + 1/4 + 1) / 3 =
    // 0.75 against "help". Taking the first option above the threshold would name the wrong one.
    EXPECT_EQ(ended({"--e", "."}).text, unexpected("--e", "a similar argument exists: '--help'"));
}

TEST(CommandLine, WordsAreReadInOrderAndTheFirstEndingWins) {
    const std::string help = std::string(goldens::kHelp100);
    // Nothing after the ending word may influence the result: "-h" followed by invalid UTF-8 still
    // prints help, and in "-xh -x" the repeated flag is not reached. The reverse holds too, since
    // "--foo --help" is refused. The same order applies inside a cluster, so "-hV" prints help and
    // "-Vh" the version.
    const struct {
        Words words;
        std::string text;
        int status;
    } cases[] = {
        {{"-h"}, help, 0},
        {{"--help"}, help, 0},
        {{"--help", "--foo"}, help, 0},
        {{"-x", "-n", "3", "-h"}, help, 0},
        {{"-hV"}, help, 0},
        {{"-xh", "-x"}, help, 0},
        {{"-h", "\xFF"}, help, 0},
        {{"-V"}, "mordavine 4.1.9\n", 0},
        {{"--version", "-h"}, "mordavine 4.1.9\n", 0},
        {{"-Vh"}, "mordavine 4.1.9\n", 0},
        {{"--foo", "--help"}, unexpected("--foo"), 2},
        {{"-x", "-x", "-h"}, used_twice("--xdev"), 2},
        {{"\xFF", "-V"}, kInvalidUtf8, 2},
        {{"-n", "x", "-n", "y"}, bad_number("x", "invalid digit found in string"), 2},
        {{"-r", "bad", "-e"},
         refusal("invalid value 'bad' for '--return <return>'" + kReturnValues, std::nullopt,
                 kNoUsage),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const CommandLineEnding ending = ended(c.words);
        EXPECT_EQ(ending.text, c.text);
        EXPECT_EQ(ending.status, c.status);
        // Ties the stream to the status: help and version end with 0 on standard output, refusals
        // with 2 on stderr.
        EXPECT_EQ(ending.to_stderr, c.status != 0);
    }
}

TEST(CommandLine, DefaultsFillWhatIsNotGiven) {
    const ParsedOptions p = accepted({"."});
    // The parser leaves the attribute empty when it is not given; it does not fill in the
    // 'modified' that the help text mentions. The other defaults are the ones the help screen
    // prints: 10, ip and youngest.
    EXPECT_EQ(p.attribute, "");
    EXPECT_FALSE(p.directories);
    EXPECT_EQ(p.number, 10u);
    EXPECT_FALSE(p.exclude.has_value());
    EXPECT_FALSE(p.include.has_value());
    EXPECT_EQ(p.output, "ip");
    EXPECT_EQ(p.return_order, "youngest");
    EXPECT_FALSE(p.weird);
    EXPECT_FALSE(p.xdev);
    EXPECT_EQ(p.startdirs, Words{"."});
}

TEST(CommandLine, EveryWayOfGivingAValue) {
    // In a cluster the first value-taking letter claims the rest of the word, or the next word if
    // nothing is left: "-dwxn3" and "-dwxn 3" both set three flags and the number 3. One '='
    // directly after the option is a separator and not part of the value. The last row is the
    // largest 64-bit value; one more is refused in EveryRefusalForm.
    const struct {
        Words words;
        std::uint64_t number;
    } numbers[] = {
        {{"-n", "5", "."}, 5},
        {{"-n5", "."}, 5},
        {{"-n=5", "."}, 5},
        {{"--number", "5", "."}, 5},
        {{"--number=5", "."}, 5},
        {{"-n", "+7", "."}, 7},
        {{"-n", "0", "."}, 0},
        {{"-n", "007", "."}, 7},
        {{"-dwxn", "3", "."}, 3},
        {{"-dwxn3", "."}, 3},
        {{"-n", "18446744073709551615", "."}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(accepted(c.words).number, c.number);
    }

    // The result equals the default, so what this line proves is that an explicit empty attribute
    // is accepted.
    EXPECT_EQ(accepted({"-a", "", "."}).attribute, "");
    EXPECT_EQ(accepted({"--attribute=created", "."}).attribute, "created");
    EXPECT_EQ(accepted({"-aaccessed", "."}).attribute, "accessed");
    EXPECT_EQ(accepted({"-r", "largest", "."}).return_order, "largest");
    // An empty output replaces the default "ip" rather than falling back to it.
    EXPECT_EQ(accepted({"-o", "", "."}).output, "");
    EXPECT_EQ(accepted({"-o", "iP ä", "."}).output, "iP ä");  // letters are judged later
    // A lone dash is an ordinary value, unlike longer words that begin with a dash.
    EXPECT_EQ(accepted({"-e", "-", "."}).exclude, "-");
    // Comparing an optional with a plain value is false when it is empty, so this also proves that
    // an empty pattern counts as given and differs from no pattern at all.
    EXPECT_EQ(accepted({"--exclude=", "."}).exclude, "");
    EXPECT_EQ(accepted({"--exclude=a=b", "."}).exclude, "a=b");
    EXPECT_EQ(accepted({"-e=x", "."}).exclude, "x");
    // Only the first '=' is dropped; the second belongs to the value.
    EXPECT_EQ(accepted({"-e==x", "."}).exclude, "=x");
    EXPECT_EQ(accepted({"-i", "a b", "."}).include, "a b");
    // Attached with '=', the two dashes are a value. As a separate word after "-e" they end the
    // options and leave the value missing.
    EXPECT_EQ(accepted({"--exclude=--", "."}).exclude, "--");
    EXPECT_EQ(accepted({"-xe", "x+", "."}).exclude, "x+");

    const ParsedOptions flags = accepted({"-dwx", "."});
    EXPECT_TRUE(flags.directories);
    EXPECT_TRUE(flags.weird);
    EXPECT_TRUE(flags.xdev);
}

TEST(CommandLine, StartDirectories) {
    // Options and directories may be mixed, and the directories keep their order. Only the first
    // "--" is consumed: in "-x -- -x -- --help" the later "-x", "--" and "--help" are all
    // directories, so there is neither a repeated flag nor a help screen.
    const struct {
        Words words;
        Words startdirs;
    } cases[] = {
        {{"b", "a"}, {"b", "a"}},
        {{"a", "-x", "b", "-n", "2", "c"}, {"a", "b", "c"}},
        {{"--", "-weird-name"}, {"-weird-name"}},
        {{"-x", "--", "-x", "--", "--help"}, {"-x", "--", "--help"}},
        {{"-"}, {"-"}},
        {{"-x", "-", "-n", "1"}, {"-"}},
        {{"", "ä"}, {"", "ä"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(accepted(c.words).startdirs, c.startdirs);
    }
}

TEST(CommandLine, UsageNameIsTheInvocationsLastComponent) {
    // A trailing slash is ignored, so "./bin/mdv/" shows "mdv". Where no usable last component
    // remains, as with an empty name, "/", ".." or invalid UTF-8, the command's own name is shown.
    const struct {
        std::string invocation;
        std::string shown;
    } cases[] = {
        {"mordavine", "mordavine"}, {"/usr/local/bin/mdv", "mdv"},
        {"./bin/mdv/", "mdv"},      {"", "mordavine"},
        {"/", "mordavine"},         {"bin/\xFF", "mordavine"},
        {"..", "mordavine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.invocation);
        const std::string usage = "Usage: " + c.shown + " [OPTIONS] <startdirs>...\n";
        // Searches for the usage line instead of comparing whole texts, because the same line has
        // to appear both in a refusal and in the help screen.
        EXPECT_NE(ended({}, 100, c.invocation).text.find(usage), std::string::npos);
        EXPECT_NE(ended({"-h"}, 100, c.invocation).text.find(usage), std::string::npos);
        // The version text always names the command itself.
        EXPECT_EQ(ended({"-V"}, 100, c.invocation).text, "mordavine 4.1.9\n");
    }
    // Without even an invocation name the command's own name is shown.
    const std::vector<std::string> nothing;
    // Calls parse_command_line directly, since parse() always adds a name and could not pass an
    // empty argument list.
    const auto outcome = parse_command_line(nothing, 100);
    // Has to be a fatal check: std::get on the wrong alternative would throw instead of reporting
    // a plain failure.
    ASSERT_TRUE(std::holds_alternative<CommandLineEnding>(outcome));
    EXPECT_EQ(std::get<CommandLineEnding>(outcome).text, kNoStartDir);
}

TEST(CommandLine, BadInputStaysBounded) {
    const auto start = std::chrono::steady_clock::now();

    // A megabyte-long unknown option is named twice, and its tip search stays linear.
    const std::string long_name(1 << 20, 'x');
    // The name matches no option closely enough, so the tip is the one about passing it as a
    // value. The expected text therefore holds the megabyte three times: once in the message and
    // twice in the tip.
    EXPECT_EQ(ended({"--" + long_name}).text, unexpected("--" + long_name));
    const std::string long_value(1 << 20, 'y');
    EXPECT_EQ(accepted({"-e", long_value, "."}).exclude, long_value);
    EXPECT_EQ(ended({"-r", long_value, "."}).status, 2);

    Words many;
    for (int i = 0; i < 10000; ++i) many.push_back(std::string("d").append(std::to_string(i)));
    const ParsedOptions p = accepted(many);
    // Fatal, so that back() below is not called on an empty list when the command line was
    // refused.
    ASSERT_EQ(p.startdirs.size(), 10000u);
    EXPECT_EQ(p.startdirs.back(), "d9999");

    Words flags_forever(10000, "-x");
    flags_forever.push_back(".");
    // The second "-x" already ends the reading, so the remaining thousands of words cannot change
    // the answer.
    EXPECT_EQ(ended(flags_forever).text, used_twice("--xdev"));

    // One limit covers all the steps above, and it is stretched by kTimeLimitScale. The steady
    // clock keeps changes to the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10) * kTimeLimitScale);
}

TEST(DecimalNumber, StandardConversionAndItsReasons) {
    using R = std::variant<std::uint64_t, std::string_view>;
    const std::string_view empty = "cannot parse integer from empty string";
    const std::string_view digit = "invalid digit found in string";
    const std::string_view large = "number too large to fit in target type";
    // The two values just above the maximum overflow at different steps. For ...616 the product
    // 18446744073709551610 still fits and adding 6 overflows; for ...620 the multiplication by ten
    // already does. Leading zeros do not count towards the size, so a check on text length would
    // be wrong. A sign with no digits after it is an invalid digit, not an empty string.
    const struct {
        std::string_view text;
        R result;
    } cases[] = {
        {"0", R{std::uint64_t{0}}},
        {"+0", R{std::uint64_t{0}}},
        {"18446744073709551615", R{std::numeric_limits<std::uint64_t>::max()}},
        {"000000000000000000000018446744073709551615",
         R{std::numeric_limits<std::uint64_t>::max()}},
        {"18446744073709551616", R{large}},
        {"18446744073709551620", R{large}},
        {"", R{empty}},
        {"+", R{digit}},
        {"-", R{digit}},
        {"-0", R{digit}},
        {"1_000", R{digit}},
        {"1x99999999999999999999", R{digit}},
        // Read from the left: the overflow comes before the bad character.
        {"99999999999999999999x", R{large}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Variants compare by alternative and then by value, so a number can never equal a reason,
        // and reasons are compared by their text.
        EXPECT_EQ(parse_unsigned_decimal(c.text), c.result);
    }
}

TEST(Jaro, KnownSimilarities) {
    // All six characters match and one pair is swapped, which gives (1 + 1 + 5/6) / 3 = 0.944444.
    // The next pair has four matches in lengths 5 and 8: (4/5 + 4/8 + 1) / 3 = 0.766667.
    EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-6);
    EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-6);
    EXPECT_NEAR(jaro_similarity("JELLYFISH", "SMELLYFISH"), 0.896296, 1e-6);
    // Empty texts need their own answers, because the formula divides by both lengths and by the
    // number of matches.
    EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(jaro_similarity("a", ""), 0.0);
    EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
    EXPECT_DOUBLE_EQ(jaro_similarity("xdev", "xdev"), 1.0);
    // Characters, not bytes: the two bytes of "ä" are one character.
    EXPECT_NEAR(jaro_similarity("äb", "äc"), 2.0 / 3.0, 1e-9);

    const std::string_view candidates[] = {"largest", "oldest", "smallest", "youngest"};
    // The result is an index into the candidates; "young" scores (1 + 5/8 + 1) / 3 = 0.875 against
    // "youngest".
    EXPECT_EQ(most_similar("young", candidates), std::optional<std::size_t>(3));
    EXPECT_EQ(most_similar("zzz", candidates), std::nullopt);
    const std::string_view twins[] = {"ab", "ab"};
    // On a tie the lower index wins, the rule that makes '--clude' suggest '--exclude'.
    EXPECT_EQ(most_similar("ab", twins), std::optional<std::size_t>(0));
}

TEST(HelpWidth, ColumnsIsUsedOnlyWhenItIsAWidth) {
    // A null pointer stands for an unset variable. Accepted text is digits only, with a value from
    // 1 to 65535, so signs and spaces are refused even though --number allows a plus. The row
    // 4294967376 is 2^32 + 80: a conversion that cut it to 32 bits would wrongly yield 80.
    const struct {
        const char* value;
        std::optional<std::size_t> width;
    } cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"1", 1},
        {"80", 80},
        {"0080", 80},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"4294967376", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"+80", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"-1", std::nullopt},
        {"8O", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        EXPECT_EQ(width_from_columns(c.value), c.width);
    }
}

TEST(HelpScreen, GoldenTextsAtWidths100And60And40) {
    const struct {
        int width;
        std::string_view text;
    } cases[] = {{100, goldens::kHelp100}, {60, goldens::kHelp60}, {40, goldens::kHelp40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const CommandLineEnding ending = ended({"--help"}, c.width);
        EXPECT_EQ(ending.text, c.text);
        EXPECT_FALSE(ending.to_stderr);
        EXPECT_EQ(ending.status, 0);
    }
}

TEST(HelpScreen, FortyPerCentRuleSwitchesAtItsBoundary) {
    // Options: help column 31 lies beyond 40 per cent of 77 but not of 78.
    EXPECT_NE(render_help("m", 77).find("  -d, --directories\n          Evaluate"),
              std::string::npos);
    EXPECT_NE(render_help("m", 78).find("  -d, --directories            Evaluate"),
              std::string::npos);
    // Arguments: help column 18 lies beyond 40 per cent of 44 but not of 45.
    EXPECT_NE(render_help("m", 44).find("  <startdirs>...\n          Which"), std::string::npos);
    // Forty per cent of 45 is exactly 18, so a help column equal to the limit still stays beside
    // the name; for 44 the limit is 17.6.
    EXPECT_NE(render_help("m", 45).find("  <startdirs>...  Which"), std::string::npos);
    // Far beyond every text's length nothing wraps.
    const std::string wide = render_help("m", 1000);
    EXPECT_NE(wide.find("  <startdirs>...  Which directory to start in; multiple start directories "
                        "may be stated, separated by spaces\n"),
              std::string::npos);
    EXPECT_NE(
        wide.find("or smallest [default: youngest] [possible values: largest, oldest, smallest, "
                  "youngest]\n"),
        std::string::npos);
}

// getline drops the newline, and a text that ends in one yields no extra empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits at any whitespace, newlines included, so two layouts of the same text give equal lists
// however they wrap.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(HelpScreen, EveryWidthKeepsEveryWordAndStaysWithinTheWidth) {
    // The reference comes from the largest width that width_from_columns accepts, where no line
    // has to wrap.
    const std::vector<std::string> all_words = words_of(render_help("mordavine", 65535));
    for (std::size_t width = 1; width <= 240; ++width) {
        SCOPED_TRACE(width);
        const std::string text = render_help("mordavine", width);
        // Compares content and order, so a word that is lost, doubled, split or moved by wrapping
        // fails here. It is fatal because the line checks below would add little once the words
        // differ.
        ASSERT_EQ(words_of(text), all_words);
        ASSERT_EQ(text.back(), '\n');
        for (const std::string& line : lines_of(text)) {
            if (line.size() <= width) continue;
            // Only a single word, an entry's name or the usage synopsis may pass the width.
            const std::string content = line.substr(line.find_first_not_of(' '));
            const bool single_word = content.find(' ') == std::string::npos;
            // Entry names start after two spaces, while help texts moved below them start after
            // ten, so a wrapped help line is not excused by this.
            const bool entry_name = line.starts_with("  -") || line.starts_with("  <");
            const bool usage = line.starts_with("Usage: ");
            EXPECT_TRUE(single_word || entry_name || usage) << line;
        }
    }
}

TEST(HelpScreen, AWordLongerThanTheRoomStandsAloneAndWhole) {
    const std::string word(50, 'w');
    // The text already holds the first line's indentation, because append_wrapped writes from the
    // current end and indents only the lines that follow. Here the room is 30 - 10 = 20, too
    // little for the 50 letters, so they get a line of their own and wrapping resumes after them.
    std::string out = "          ";
    append_wrapped(out, "a " + word + " b c", 10, 30);
    EXPECT_EQ(out, "          a\n          " + word + "\n          b c\n");

    // When the overlong word comes first it stays on the current line, with no blank line before
    // it.
    out = "    ";
    append_wrapped(out, word + " b", 4, 30);
    EXPECT_EQ(out, "    " + word + "\n    b\n");

    // Each line of a multi-line text starts at the indentation; the room is the width less it.
    out = "  ";
    // The room is 12 - 2 = 10. "three four" takes exactly 10 and stays together, "five" wraps, and
    // the newline after "two" is kept although more might have fitted.
    append_wrapped(out, "one two\nthree four five", 2, 12);
    EXPECT_EQ(out, "  one two\n  three four\n  five\n");

    // A word fills the line exactly to the width.
    out.clear();
    // "abc defg" is exactly 8 characters, so the limit is inclusive; the space before "hi" becomes
    // the line break and is not left at the end of the line.
    append_wrapped(out, "abc defg hi", 0, 8);
    EXPECT_EQ(out, "abc defg\nhi\n");

    // A very long invocation name keeps the usage line whole.
    const std::string name(300, 'n');
    EXPECT_NE(render_help(name, 40).find("\nUsage: " + name + " [OPTIONS] <startdirs>...\n"),
              std::string::npos);
}

}  // namespace
}  // namespace mordavine
