// The log end to end: what a debug run writes before the search, in order and in the line
// layout, and that an ordinary run writes nothing at all.
#include <gtest/gtest.h>
#include <regex>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

// The messages of the log lines on standard error, in order, with continuation lines joined
// back to their line; every line must have the layout of a DEBUG line of the program.
std::vector<std::string> debug_messages(const std::string& err) {
    static const std::regex layout(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ DEBUG mordavine\] )");
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        at = end + 1;
        if (line.rfind("    ", 0) == 0 && !messages.empty()) {
            messages.back() += "\n" + line.substr(4);
            continue;
        }
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, layout) && m.position(0) == 0) << line;
        messages.push_back(m.suffix());
    }
    return messages;
}

std::vector<std::string> with_prefixes(const std::vector<std::string>& messages,
                                       const std::vector<std::string>& prefixes) {
    std::vector<std::string> kept;
    for (const std::string& m : messages) {
        for (const std::string& p : prefixes) {
            if (m.rfind(p, 0) == 0) kept.push_back(m);
        }
    }
    return kept;
}

const std::vector<std::string> kDriverLines = {
    "startdirs: ", "canonpath seen: ", "unique canonical start dirs: ", "cfg: "};

TEST(LogEndToEnd, DebugRunShowsTheDriverStepsInOrder) {
    TempDir tree;
    tree.dir("a");
    tree.dir("b");
    ProcessOptions options;
    options.cwd = tree.path();
    options.env["MORDAVINE_LOG"] = "debug";
    const ProcessResult r = run_mordavine({"b", "a"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = with_prefixes(debug_messages(r.err), kDriverLines);
    const std::string cfg =
        "cfg: Cfg { directories: false, exclude: None, include: None, number: 10, output_combo: "
        "OutputCombo { output_items: {TimeISO, Path} }, result_order: Youngest, startdirs: [\"b\", "
        "\"a\"], time_attribute: Modified, unicode_supported: false, weird: false, xdev: false }";
    ASSERT_EQ(lines.size(), 5u) << r.err;
    EXPECT_EQ(lines[0], "startdirs: [\"b\", \"a\"]");
    EXPECT_EQ(lines[1], "canonpath seen: " + tree.at("b"));
    EXPECT_EQ(lines[2], "canonpath seen: " + tree.at("a"));
    const std::string set_ab =
        "unique canonical start dirs: {\"" + tree.at("a") + "\", \"" + tree.at("b") + "\"}";
    const std::string set_ba =
        "unique canonical start dirs: {\"" + tree.at("b") + "\", \"" + tree.at("a") + "\"}";
    EXPECT_TRUE(lines[3] == set_ab || lines[3] == set_ba) << lines[3];
    EXPECT_EQ(lines[4], cfg);
}

TEST(LogEndToEnd, WeirdSkipsTheResolutionLinesAndFailuresStillLogFirst) {
    TempDir tree;
    tree.dir("a");
    ProcessOptions options;
    options.cwd = tree.path();
    options.env["MORDAVINE_LOG"] = "mordavine=debug";
    ProcessResult r = run_mordavine({"-w", "a", "a"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = with_prefixes(debug_messages(r.err), kDriverLines);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("cfg: ", 0), 0u);

    // The set line comes also when the uniqueness verdict then fails; the report is last.
    r = run_mordavine({"a", "a/"}, options);
    EXPECT_EQ(r.status, 1);
    const std::string report = "Error: The indicated start directories are not unique\n";
    ASSERT_GE(r.err.size(), report.size());
    EXPECT_EQ(r.err.substr(r.err.size() - report.size()), report);
    lines =
        with_prefixes(debug_messages(r.err.substr(0, r.err.size() - report.size())), kDriverLines);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[3], "unique canonical start dirs: {\"" + tree.at("a") + "\"}");
}

TEST(LogEndToEnd, LineFeedInAStartDirectory) {
    TempDir tree;
    tree.dir("new\nline");
    ProcessOptions options;
    options.cwd = tree.path();
    options.env["MORDAVINE_LOG"] = "debug";
    const ProcessResult r = run_mordavine({"new\nline"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("] startdirs: [\"new\\nline\"]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] canonpath seen: " + tree.at("new") + "\n    line\n"), std::string::npos)
        << r.err;
}

// A name made to set the terminal's title and clear its screen reaches standard error with its
// controls written out, in every line that shows it as plain text.
TEST(LogEndToEnd, ControlCharactersOfNamesAreWrittenOut) {
    TempDir tree;
    const std::string evil = "evil\x1b]0;x\x07\x1b[2J\xC2\x9B";
    const std::string shown = "evil\\u{1b}]0;x\\u{7}\\u{1b}[2J\\u{9b}";
    tree.file(evil + "/file");
    ProcessOptions options;
    options.cwd = tree.path();
    options.env["MORDAVINE_LOG"] = "debug";
    const ProcessResult r = run_mordavine({evil}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] canonpath seen: " + tree.path() + "/" + shown + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("] Skipping path' " + shown + "' because it is a directory\n"),
              std::string::npos)
        << r.err;
    // Debug text keeps its own escapes.
    EXPECT_NE(r.err.find("path: \"" + shown + "/file\""), std::string::npos) << r.err;
}

TEST(LogEndToEnd, QuietByDefaultAndWhenFilteredOff) {
    TempDir tree;
    tree.file("d/f", "x");
    for (const char* filter : {"", "error", "off", "other=debug"}) {
        ProcessOptions options;
        options.env["MORDAVINE_LOG"] = filter;
        const ProcessResult r = run_mordavine({tree.at("d")}, options);
        EXPECT_EQ(r.status, 0) << filter;
        EXPECT_EQ(r.err, "") << filter;
    }
    const ProcessResult r = run_mordavine({tree.at("d")});
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace mordavine::testing
