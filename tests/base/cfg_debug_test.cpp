// Debug text of Cfg: field order, the optional expressions, the output item set and the quoted
// start directories.
#include "base/cfg_debug.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace mordavine {
namespace {

// Pins the debug text of a Cfg as one whole string, so a renamed, reordered or dropped field fails
// a test. The first two tests fill a Cfg and render it with cfg_debug_text; the last renders an
// OutputCombo alone through append_debug, which appends to a string the caller owns.
TEST(CfgDebug, DefaultRunOnTheCurrentDirectory) {
    Cfg cfg;
    // Path goes in before TimeISO, yet the expected text lists TimeISO first: the set prints in
    // its own order, not in insertion order.
    cfg.output_combo.insert(OutputItem::Path);
    cfg.output_combo.insert(OutputItem::TimeISO);
    cfg.startdirs = {"."};
    cfg.time_attribute = TimeAttribute::Modified;
    EXPECT_EQ("cfg: " + cfg_debug_text(cfg),
              "cfg: Cfg { directories: false, exclude: None, include: None, number: 10, "
              "output_combo: OutputCombo { output_items: {TimeISO, Path} }, result_order: "
              "Youngest, startdirs: [\".\"], time_attribute: Modified, unicode_supported: false, "
              "weird: false, xdev: false }");
}

TEST(CfgDebug, EveryFieldSet) {
    Cfg cfg;
    cfg.directories = true;
    // The second member can stay null because the debug text shows only the pattern, quoted as a
    // text value.
    cfg.exclude = Regex{"a\\.b", nullptr};
    cfg.include = Regex{"it's \"x\"\n", nullptr};
    cfg.number = std::numeric_limits<std::uint64_t>::max();
    cfg.result_order = ResultOrder::Smallest;
    // Start directories are quoted as paths, so the apostrophe gains a backslash here while the
    // one in the include pattern does not.
    cfg.startdirs = {"b", "it's", "new\nline", "bad\xFF"};
    cfg.time_attribute = TimeAttribute::Created;
    cfg.unicode_supported = true;
    cfg.weird = true;
    cfg.xdev = true;
    EXPECT_EQ(cfg_debug_text(cfg),
              "Cfg { directories: true, exclude: Some(Regex(\"a\\\\.b\")), include: "
              "Some(Regex(\"it's \\\"x\\\"\\n\")), number: 18446744073709551615, output_combo: "
              "OutputCombo { output_items: {} }, result_order: Smallest, startdirs: [\"b\", "
              "\"it\\'s\", \"new\\nline\", \"bad\\xFF\"], time_attribute: Created, "
              "unicode_supported: true, weird: true, xdev: true }");
}

TEST(CfgDebug, OutputItemSets) {
    const struct {
        std::string letters;  // items by their option letters
        std::string text;
    } cases[] = {
        {"", "OutputCombo { output_items: {} }"},
        {"0", "OutputCombo { output_items: {Nulls} }"},
        {"ub", "OutputCombo { output_items: {TimeUnix, SizeBytes} }"},
        {"0jpbiu",
         "OutputCombo { output_items: {TimeUnix, TimeISO, SizeBytes, Path, Json, Nulls} }"},
    };
    const std::string letters = "0jpbiu";  // in OutputItem order
    for (const auto& c : cases) {
        OutputCombo combo;
        // The position in letters is the enumerator's value: "ub" inserts 5 and 3, printed from
        // the highest value down as TimeUnix, SizeBytes. A letter missing from the string would
        // give npos, which is no item.
        for (char l : c.letters) combo.insert(static_cast<OutputItem>(letters.find(l)));
        std::string out;
        append_debug(out, combo);
        EXPECT_EQ(out, c.text) << c.letters;
    }
}

}  // namespace
}  // namespace mordavine
