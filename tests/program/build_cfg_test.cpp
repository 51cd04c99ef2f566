// build_cfg: the typed configuration from the parsed texts, each step's message, and the order
// in which the steps decide which error is reported.
#include "program/build_cfg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "support/sanitized.hpp"

namespace mordavine {
namespace {

// Tests start from one set of options that build_cfg accepts, change the fields they are about,
// and mostly go through one of two helpers: one returns the Cfg of a conversion that must succeed,
// the other the message of one that must fail. Both helpers record a failure on the wrong outcome
// and return an empty value, so the test carries on. Since the untouched fields stay acceptable, a
// refusal points to the changed ones. The later tests take the compiled expressions out of the Cfg
// and run them on paths, the last one under a time limit.
ParsedOptions defaults() {
    ParsedOptions options;
    options.attribute = "";
    options.number = 10;
    options.output = "ip";
    options.return_order = "youngest";
    options.startdirs = {"."};
    return options;
}

// ADD_FAILURE and not a fatal ASSERT, which returns without a value and so does not compile in a
// function that returns one. After a refusal the caller gets a value-initialized Cfg, so its own
// expectations may fail as well.
Cfg built(const ParsedOptions& options) {
    Result<Cfg> result = build_cfg(options);
    if (!result) {
        ADD_FAILURE() << "refused: " << result.error().message();
        return {};
    }
    return std::move(result).value();
}

// The empty string returned on acceptance equals none of the expected messages, so the caller's
// comparison fails too and prints the case that was wrongly accepted.
std::string refused(const ParsedOptions& options) {
    const Result<Cfg> result = build_cfg(options);
    if (result) {
        ADD_FAILURE() << "accepted";
        return {};
    }
    return result.error().message();
}

// Building the expected set through insert lets the tests compare output_items with output_items,
// without depending on how the items are stored.
OutputCombo combo_of(std::initializer_list<OutputItem> items) {
    OutputCombo combo;
    for (const OutputItem item : items) combo.insert(item);
    return combo;
}

TEST(BuildCfg, CopiesAndConvertsEveryField) {
    ParsedOptions options = defaults();
    options.directories = true;
    // The largest 64-bit value shows that the count is not narrowed or made signed on its way into
    // the Cfg.
    options.number = std::numeric_limits<std::uint64_t>::max();
    options.weird = true;
    options.xdev = true;
    // Deliberately out of alphabetical order: a step that sorted the start directories would fail
    // the comparison below.
    options.startdirs = {"b", "a"};
    options.return_order = "largest";
    options.attribute = "created";
    const Cfg cfg = built(options);
    EXPECT_TRUE(cfg.directories);
    EXPECT_EQ(cfg.number, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(cfg.weird);
    EXPECT_TRUE(cfg.xdev);
    // None of the options set above turns this one on.
    EXPECT_FALSE(cfg.unicode_supported);
    EXPECT_EQ(cfg.startdirs, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(cfg.result_order, ResultOrder::Largest);
    EXPECT_EQ(cfg.time_attribute, TimeAttribute::Created);
    EXPECT_FALSE(cfg.exclude.has_value());
    EXPECT_FALSE(cfg.include.has_value());

    // The same flags from the defaults come out false, which rules out a conversion that sets them
    // regardless of its input.
    const Cfg plain = built(defaults());
    EXPECT_FALSE(plain.directories || plain.weird || plain.xdev || plain.unicode_supported);
    EXPECT_EQ(plain.time_attribute, TimeAttribute::Unset);
    EXPECT_EQ(plain.result_order, ResultOrder::Youngest);
    EXPECT_EQ(plain.output_combo.output_items,
              combo_of({OutputItem::TimeISO, OutputItem::Path}).output_items);
}

TEST(BuildCfg, WordsMapToTheirValues) {
    const std::pair<const char*, ResultOrder> orders[] = {{"oldest", ResultOrder::Oldest},
                                                          {"youngest", ResultOrder::Youngest},
                                                          {"largest", ResultOrder::Largest},
                                                          {"smallest", ResultOrder::Smallest}};
    for (const auto& [word, order] : orders) {
        ParsedOptions options = defaults();
        options.return_order = word;
        EXPECT_EQ(built(options).result_order, order) << word;
    }
    // The empty word is a valid attribute and gives Unset. The order has no such case: an empty
    // return_order is refused.
    const std::pair<const char*, TimeAttribute> attributes[] = {
        {"accessed", TimeAttribute::Accessed},
        {"created", TimeAttribute::Created},
        {"modified", TimeAttribute::Modified},
        {"", TimeAttribute::Unset}};
    for (const auto& [word, attribute] : attributes) {
        ParsedOptions options = defaults();
        options.attribute = word;
        EXPECT_EQ(built(options).time_attribute, attribute) << word;
    }
}

TEST(BuildCfg, OutputLettersMakeASet) {
    // Order and repeats of the letters do not matter: "ip", "pi" and "ppi" give the same two
    // items. No combination is refused at this step either, so "0jpbiu" yields all six items
    // together and "" an empty set.
    const struct {
        std::string letters;
        OutputCombo combo;
    } cases[] = {
        {"ip", combo_of({OutputItem::Path, OutputItem::TimeISO})},
        {"pi", combo_of({OutputItem::Path, OutputItem::TimeISO})},
        {"ppi", combo_of({OutputItem::Path, OutputItem::TimeISO})},
        {"00", combo_of({OutputItem::Nulls})},
        {"", combo_of({})},
        {"0jpbiu", combo_of({OutputItem::Nulls, OutputItem::Json, OutputItem::Path,
                             OutputItem::SizeBytes, OutputItem::TimeISO, OutputItem::TimeUnix})},
        {"j", combo_of({OutputItem::Json})},
        {"ub", combo_of({OutputItem::TimeUnix, OutputItem::SizeBytes})},
    };
    for (const auto& c : cases) {
        ParsedOptions options = defaults();
        options.output = c.letters;
        EXPECT_EQ(built(options).output_combo.output_items, c.combo.output_items) << c.letters;
    }
}

TEST(BuildCfg, EachStepsMessage) {
    // The message names the first unknown character from the left, 'x' for "xq", and quotes it
    // whole: 'ä' is two bytes in UTF-8 and '😀' four, so quoting a single byte would break the
    // text. Control characters such as the newline appear unescaped. To reach a later step, a case
    // needs valid values for the earlier ones.
    const struct {
        std::string output;
        std::string return_order;
        std::string attribute;
        std::string message;
    } cases[] = {
        {"iP", "youngest", "", "Unknown output flag 'P'"},
        {"i p", "youngest", "", "Unknown output flag ' '"},
        {"xq", "youngest", "", "Unknown output flag 'x'"},
        {"iä", "youngest", "", "Unknown output flag 'ä'"},
        {"i😀", "youngest", "", "Unknown output flag '😀'"},
        {"i\n", "youngest", "", "Unknown output flag '\n'"},
        {"1", "youngest", "", "Unknown output flag '1'"},
        {"i,p", "youngest", "", "Unknown output flag ','"},
        {"I", "youngest", "", "Unknown output flag 'I'"},
        {"ip", "YOUNGEST", "", "Unknown result order 'YOUNGEST'"},
        {"ip", "", "", "Unknown result order ''"},
        {"ip", "young\nest", "", "Unknown result order 'young\nest'"},
        {"ip", "oldest", "Modified", "Invalid time attribute 'Modified'"},
        {"ip", "oldest", "birth", "Invalid time attribute 'birth'"},
        // Earlier steps win: output before order before attribute.
        {"X", "bad", "bad", "Unknown output flag 'X'"},
        {"ip", "bad", "bad", "Unknown result order 'bad'"},
    };
    for (const auto& c : cases) {
        ParsedOptions options = defaults();
        options.output = c.output;
        options.return_order = c.return_order;
        options.attribute = c.attribute;
        EXPECT_EQ(refused(options), c.message)
            << c.output << "/" << c.return_order << "/" << c.attribute;
    }
}

TEST(BuildCfg, InvalidExpressionsAreReportedWithoutTheEnginesText) {
    ParsedOptions options = defaults();
    options.exclude = "(";
    const Result<Cfg> result = build_cfg(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid regular expression for the --exclude argument");
    // The engine's description is kept as the cause, for diagnostics only.
    ASSERT_NE(result.error().cause(), nullptr);
    // Only a fragment of RE2's description is compared, so the rest of its wording is free to
    // change.
    EXPECT_NE(result.error().cause()->message().find("missing )"), std::string::npos);

    const std::string exclude_refused = "Invalid regular expression for the --exclude argument";
    const std::string include_refused = "Invalid regular expression for the --include argument";
    const struct {
        std::optional<std::string> exclude;
        std::optional<std::string> include;
        std::string output;
        // A reference to one of the two strings above, which therefore have to be declared before
        // the table and outlive it.
        const std::string& message;
    } cases[] = {
        {std::nullopt, "a**", "ip", include_refused},
        // Exclude comes first, and both expressions come before the output letters.
        {"[", "(", "X", exclude_refused},
        {"ok", "(", "X", include_refused},
        // Perl-only constructs are not part of the dialect.
        {"(?=a)", std::nullopt, "ip", exclude_refused},
        {"(a)\\1", std::nullopt, "ip", exclude_refused},
    };
    for (const auto& c : cases) {
        options = defaults();
        options.exclude = c.exclude;
        options.include = c.include;
        options.output = c.output;
        EXPECT_EQ(refused(options), c.message)
            << c.exclude.value_or("-") << " / " << c.include.value_or("-") << " / " << c.output;
    }
}

TEST(BuildCfg, ExpressionsSearchUnanchoredCaseSensitiveAndByCharacter) {
    ParsedOptions options = defaults();
    // An empty expression is still an expression: exclude holds a value here, whereas the defaults
    // leave it without one.
    options.exclude = "";
    options.include = "^.b$";
    const Cfg cfg = built(options);
    ASSERT_TRUE(cfg.exclude && cfg.include);
    EXPECT_EQ(cfg.exclude->source, "");
    EXPECT_EQ(cfg.include->source, "^.b$");

    const struct {
        std::string expression;
        std::string path;
        bool matches;
    } cases[] = {
        // An empty expression matches every path.
        {"", "any/path", true},
        {"", "", true},
        // "." is one character, not one byte.
        {"^.b$", "äb", true},
        {"src/.*\\.rs", "./a/src/main.rs~", true},
        {"src/.*\\.rs", "./a/SRC/main.rs", false},
        {"\\p{Lu}", "./Ärger", true},
        {"\\p{Lu}", "./ärger", false},
        // As documented for users: the Perl classes are ASCII-only, the Unicode classes are not.
        {"^\\w$", "a", true},
        {"^\\w$", "ä", false},
        {"^[\\p{L}\\p{N}_]$", "ä", true},
    };
    // Each expression as exclude and as include: both are built the same way.
    for (const auto& c : cases) {
        options = defaults();
        options.exclude = c.expression;
        options.include = c.expression;
        const Cfg both = built(options);
        ASSERT_TRUE(both.exclude && both.include) << c.expression;
        // PartialMatch searches the whole path, so only ^ and $ in the expression tie it to the
        // ends: "src/.*\.rs" is found in "./a/src/main.rs~" despite the text on both sides.
        EXPECT_EQ(RE2::PartialMatch(c.path, *both.exclude->compiled), c.matches)
            << c.expression << " on " << c.path;
        EXPECT_EQ(RE2::PartialMatch(c.path, *both.include->compiled), c.matches)
            << c.expression << " on " << c.path;
    }
}

TEST(BuildCfg, PathologicalExpressionsStayBounded) {
    // Started before the first build, so the limit at the end covers compiling, matching and both
    // refusals together.
    const auto start = std::chrono::steady_clock::now();
    ParsedOptions options = defaults();
    // Exponential for a backtracking engine, linear here.
    options.exclude = "(a|aa)*c";
    options.include = "((a+)+)+b";
    const Cfg cfg = built(options);
    // The text has neither c nor b, so no match exists, and a backtracking engine would try every
    // way to split the run of a's before giving up.
    const std::string as(100000, 'a');
    EXPECT_FALSE(RE2::PartialMatch(as, *cfg.exclude->compiled));
    EXPECT_FALSE(RE2::PartialMatch(as, *cfg.include->compiled));

    // Repetitions that would expand beyond the engine's memory budget are refused, not built.
    options = defaults();
    // Written out, this is 100 * 100 * 100 = 1,000,000 copies of a, from an expression of 21
    // characters.
    options.exclude = "((a{100}){100}){100}";
    EXPECT_EQ(refused(options), "Invalid regular expression for the --exclude argument");
    // 1,048,576 plain letters without any repetition: length alone is enough for a refusal.
    options.exclude = std::string(1 << 20, 'a');
    EXPECT_EQ(refused(options), "Invalid regular expression for the --exclude argument");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10) * kTimeLimitScale);
}

}  // namespace
}  // namespace mordavine
