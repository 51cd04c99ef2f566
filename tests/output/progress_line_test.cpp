// The progress line: its text and how it is cut, when it is wanted, when it is drawn, the bytes
// that draw and erase it, and a log line written while it is shown.
#include "output/progress_line.hpp"

#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/plain_text.hpp"
#include "output/progress_text.hpp"
#include "support/child.hpp"

namespace mordavine {
namespace {

// Clock readings and elapsed times in these tests are nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(ProgressText, FiguresReadAsCountsTimeAndRate) {
    struct Case {
        ProgressFigures figures;
        std::string expected;
    };
    // The figures are entries, directories and elapsed time. The rate counts entries alone and is
    // cut, not rounded: 1,234,567 / 12.34 s is 100,045.9 and reads 100,045. With no time elapsed
    // there is no rate, which also avoids a division by zero.
    const std::vector<Case> cases = {
        {{0, 1, 0}, "0 entries, 1 directory in 0.0 s"},
        {{1, 2, kSecond / 2}, "1 entry, 2 directories in 0.5 s (2 entries/s)"},
        {{1'234'567, 45'678, 12'340'000'000},
         "1,234,567 entries, 45,678 directories in 12.3 s (100,045 entries/s)"},
        {{7'200'000, 300'000, 3600 * kSecond + 61 * kSecond},
         "7,200,000 entries, 300,000 directories in 1 h 01 min (1,966 entries/s)"},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_text(c.figures, "", 200, true), c.expected);
}

TEST(ProgressText, ANarrowTerminalLosesTheRateThenTheDirectoriesThenTheRest) {
    const ProgressFigures figures{1'234'567, 45'678, 12'340'000'000};
    struct Case {
        std::size_t columns;
        std::string expected;
    };
    // One column always stays free, so a form of n characters needs a width of n + 1. The full
    // text has 67 and fits at 68; without the rate it has 47, without the directories 27. At 15
    // even the count of entries is too long and is cut to 14 characters.
    const std::vector<Case> cases = {
        {68, "1,234,567 entries, 45,678 directories in 12.3 s (100,045 entries/s)"},
        {67, "1,234,567 entries, 45,678 directories in 12.3 s"},
        {48, "1,234,567 entries, 45,678 directories in 12.3 s"},
        {47, "1,234,567 entries in 12.3 s"},
        {28, "1,234,567 entries in 12.3 s"},
        {27, "1,234,567 entries"},
        {15, "1,234,567 entr"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_text(figures, "", c.columns, true), c.expected) << c.columns;
}

TEST(ProgressText, CountsAndTimesHaveTheirForms) {
    EXPECT_EQ(grouped(0), "0");
    EXPECT_EQ(grouped(999), "999");
    EXPECT_EQ(grouped(1000), "1,000");
    EXPECT_EQ(grouped(123'456), "123,456");
    EXPECT_EQ(grouped(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
    // A negative time, as from a clock that stepped back, reads as zero.
    EXPECT_EQ(elapsed_text(-5), "0.0 s");
    // Tenths are cut, not rounded, so "60.0 s" cannot appear just before the form changes to
    // minutes.
    EXPECT_EQ(elapsed_text(59'990'000'000), "59.9 s");
    EXPECT_EQ(elapsed_text(60 * kSecond), "1 min 00 s");
    EXPECT_EQ(elapsed_text(3599 * kSecond), "59 min 59 s");
    EXPECT_EQ(elapsed_text(3600 * kSecond), "1 h 00 min");
    // 90,061 s are 25 h and 61 s: hours do not roll over into days, and the odd second is dropped.
    EXPECT_EQ(elapsed_text(90'061 * kSecond), "25 h 01 min");
}

TEST(ProgressText, DirectoryIsRenderedAsResultPathsAre) {
    const ProgressFigures figures{5, 1, 0};
    const std::string head = "5 entries, 1 directory in 0.0 s: ";
    // Only the escape byte is replaced. The "[31m" after it stays as ordinary text, which without
    // its escape no longer colours the terminal.
    EXPECT_EQ(progress_text(figures, "a\nb\x1b[31m", 200, true), head + "a\u240Ab\u241B[31m");
    EXPECT_EQ(progress_text(figures, "a\nb\x1b[31m", 200, false), head + "a\\nb\\x1b[31m");
    EXPECT_EQ(progress_text(figures, "bad\xff", 200, true), head + "bad\uFFFD");
    // C2 9B is U+009B, a single character that terminals may take for escape plus "[". The literal
    // is split because "\x9b2" would read the 2 as one more hex digit.
    EXPECT_EQ(progress_text(figures,
                            "\xc2\x9b"
                            "2J",
                            200, true),
              head + "\\u{9b}2J");
}

TEST(ProgressText, ALongDirectoryKeepsItsEnd) {
    const ProgressFigures figures{5, 1, 0};
    const std::string head = "5 entries, 1 directory in 0.0 s: ";  // 33 columns
    const std::string path = "/srv/data/projects/2026/alpha/results/run-17";
    // Width 57 allows 56 columns, and the head leaves 23 of them. The ellipsis character counts
    // two, so 21 characters of the end remain; the three dots of the next line leave 20.
    EXPECT_EQ(progress_text(figures, path, 57, true), head + "\u2026" + "/alpha/results/run-17");
    EXPECT_EQ(progress_text(figures, path, 57, false), head + "..." + "alpha/results/run-17");
    // Every character beyond ASCII counts two columns.
    EXPECT_EQ(progress_text(figures, "/d/\u00e9t\u00e9", 42, false), head + "/d/\u00e9t\u00e9");
    EXPECT_EQ(progress_text(figures, "/d/\u00e9t\u00e9", 41, false), head + "...t\u00e9");
    // No room for a piece of the name: the figures alone.
    EXPECT_EQ(progress_text(figures, path, 36, false), head.substr(0, head.size() - 2));
    // Nine columns hold exactly the count of entries.
    EXPECT_EQ(progress_text(figures, path, 10, false), "5 entries");
}

// Whatever the width and the name, the text fits, stays valid UTF-8 and holds no control.
TEST(ProgressText, NeverFillsTheLineAtAnyWidth) {
    // Besides an empty, a short and an overlong name, these hold multibyte characters, controls of
    // one and two bytes, and broken UTF-8, including sequences cut off in the middle.
    const std::vector<std::string> directories = {
        "",
        "/short",
        std::string(300, 'x'),
        "/\u65e5\u672c\u8a9e/\u30c7\u30a3\u30ec\u30af\u30c8\u30ea",
        "/ctl/\n\t\x1b\x7f/\xc2\x85/end",
        "/bad/\xff\xfe\xc3/x\xe2\x82"};
    for (const std::string& directory : directories) {
        for (const bool unicode : {true, false}) {
            // Stepping through each width puts the cut at every position, also next to multibyte
            // characters. At width 1 only an empty text can pass.
            for (std::size_t width = 1; width <= 140; ++width) {
                const std::string text =
                    progress_text({987'654'321, 12'345, 75 * kSecond}, directory, width, unicode);
                SCOPED_TRACE(::testing::Message() << "width " << width << ", text " << text);
                EXPECT_LT(columns_at_most(text), width);
                EXPECT_TRUE(is_valid_utf8(text));
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there and count as controls.
                for (const char c : text)
                    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
                // U+0085 is a control too, but both its bytes lie above 0x7f, so the loop over
                // single bytes cannot see it.
                EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);
            }
        }
    }
}

TEST(ProgressLine, WantedOnlyForAPersonAtATerminal) {
    struct Case {
        std::optional<std::string> variable;
        bool stderr_is_terminal;
        OutputKind stdout_kind;
        bool wanted;
    };
    // Standard error must be a terminal and standard output a terminal or a regular file. The
    // variable can only switch the line off: "0" does so, while "1" does not force it when either
    // condition fails.
    const std::vector<Case> cases = {
        {std::nullopt, true, OutputKind::Terminal, true},
        {std::nullopt, true, OutputKind::RegularFile, true},
        {std::nullopt, true, OutputKind::Other, false},  // a pipe, perhaps to a pager
        {std::nullopt, false, OutputKind::Terminal, false},
        {std::nullopt, false, OutputKind::RegularFile, false},
        {"0", true, OutputKind::Terminal, false},
        {"0", true, OutputKind::RegularFile, false},
        {"1", true, OutputKind::Terminal, true},
        {"", true, OutputKind::RegularFile, true},
        {"1", false, OutputKind::Terminal, false},
        {"1", true, OutputKind::Other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.variable.value_or("(unset)") << " " << c.stderr_is_terminal << " "
                     << static_cast<int>(c.stdout_kind));
        EXPECT_EQ(progress_wanted({c.variable, c.stderr_is_terminal, c.stdout_kind}), c.wanted);
    }
}

// The time that fake_clock returns. It stands still until a test adds to it, so elapsed times in
// the expected texts are exact.
std::int64_t fake_now = 0;
std::int64_t fake_clock() {
    return fake_now;
}

// What a line writes to a file, which is also 80 columns wide since it is not a terminal.
class LineOnFile : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        // Starting away from zero shows that elapsed time counts from the line's creation: its
        // first draw must read 1.0 s, not 51.0 s.
        fake_now = 50 * kSecond;
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after the assertion in SetUp failed, hence the check for
        // null.
        if (file_ != nullptr) std::fclose(file_);
    }
    ProgressLine::Settings settings() const {
        ProgressLine::Settings s;
        // The descriptor still belongs to file_, so a ProgressLine has to be destroyed before
        // TearDown closes the file. Those made in the test bodies are.
        s.fd = ::fileno(file_);
        s.unicode_supported = true;
        s.clock = fake_clock;
        return s;
    }
    // Everything written since the last call.
    std::string written() {
        std::string all;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            all.append(buffer, n);
        // The file only grows, so seen_ is at most all.size() and substr cannot throw.
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        // The stream and the line's descriptor share one file offset. It has to stand behind the
        // last byte again, or the next draw would overwrite earlier ones.
        std::fseek(file_, 0, SEEK_END);
        return fresh;
    }

    std::FILE* file_ = nullptr;
    std::size_t seen_ = 0;
};

TEST_F(LineOnFile, DrawnAfterASecondAtMostTenTimesASecondAndErasedAtTheEnd) {
    // Exactly 79 characters, the most that 80 columns allow.
    const std::string first =
        "8,192 entries, 80 directories in 1.0 s (8,192 entries/s): /t/a/rather/long/name";
    const std::string second = "16,384 entries, 160 directories in 1.1 s (14,894 entries/s): /t";
    // Keeps the subtraction of the two sizes further down from wrapping around.
    ASSERT_GT(first.size(), second.size());
    {
        ProgressLine line(settings());
        // One nanosecond short of the first draw: nothing may be written, and a log line would
        // have nothing to erase or draw again.
        fake_now += kSecond - 1;
        line.update(4096, 40, "/t/z");
        EXPECT_EQ(written(), "");
        EXPECT_EQ(line.erasing(), "");
        EXPECT_EQ(line.drawing(), "");
        fake_now += 1;
        line.update(8192, 80, "/t/a/rather/long/name");
        EXPECT_EQ(written(), "\r" + first);
        EXPECT_EQ(line.drawing(), "\r" + first);
        EXPECT_EQ(line.erasing(), "\r" + std::string(first.size(), ' ') + "\r");
        // The next draw is due a tenth of a second after the last one, so this update, again one
        // nanosecond early, is dropped and its figures never appear.
        fake_now += kSecond / 10 - 1;
        line.update(12288, 120, "/t/b");
        EXPECT_EQ(written(), "");
        fake_now += 1;
        // Shorter: the columns left over are blanked in the same write.
        line.update(16384, 160, "/t");
        // The second text has 63 characters, so 16 spaces cover the rest of the first. From then
        // on erasing needs only the 63.
        EXPECT_EQ(written(), "\r" + second + std::string(first.size() - second.size(), ' '));
        EXPECT_EQ(line.erasing(), "\r" + std::string(second.size(), ' ') + "\r");
    }
    // The destructor erases what is still shown.
    EXPECT_EQ(written(), "\r" + std::string(second.size(), ' ') + "\r");
}

TEST_F(LineOnFile, AWalkShorterThanASecondWritesNothing) {
    {
        ProgressLine line(settings());
        // Nine steps of a tenth reach 0.9 s. As nothing was drawn, the destructor has nothing to
        // erase either.
        for (std::uint64_t i = 1; i < 10; ++i) {
            fake_now += kSecond / 10;
            line.update(4096 * i, 32 * i, "/t");
        }
    }
    EXPECT_EQ(written(), "");
}

// A walk simulated step by step, each step as long as given: the line is looked at every
// stride() steps, as the walk calls it. Draws come about a second after the start and then
// ten times a second, whatever the pace, while a fast walk looks at the clock rarely.
TEST_F(LineOnFile, LooksOftenEnoughToDrawTenTimesASecondAndRarelyWhenStepsAreFast) {
    struct Pace {
        std::int64_t step_ns;
        std::uint64_t steps;
    };
    struct Case {
        const char* name;
        std::vector<Pace> paces;  // one after the other
        std::int64_t longest_gap_ns;
        std::uint64_t most_looks;
    };
    constexpr std::int64_t kMs = 1'000'000;
    const std::uint64_t longest = ProgressLine::kLongestStride;
    // Each of the first four cases simulates 10 s. Slow steps may be looked at one by one; with
    // steps of 2 us a look may come only once in 32 steps on average, at most 156,250 for
    // 5,000,000. In the last case a stride chosen at the fast pace may still have to run out in
    // slow steps, which its longer gap allows for.
    const std::vector<Case> cases = {
        {"a request of 5 ms a step", {{5 * kMs, 2'000}}, kSecond / 5, 2'000},
        {"a request of 50 ms a step", {{50 * kMs, 200}}, kSecond / 5, 200},
        {"a request of 1 ms a step", {{kMs, 10'000}}, kSecond / 5, 10'000},
        {"local entries of 2 us", {{2'000, 5'000'000}}, kSecond / 5, 5'000'000 / 32},
        // Looked at again within kLongestStride slow steps, then at every one.
        {"fast, then 50 ms a step at once",
         {{2'000, 1'000'000}, {50 * kMs, 200}},
         static_cast<std::int64_t>(longest) * 50 * kMs + kSecond / 10,
         1'000'000 / 32 + 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> draws;
        std::uint64_t looks = 0;
        {
            const std::int64_t start = fake_now;
            ProgressLine line(settings());
            std::uint64_t steps = 0;
            std::uint32_t steps_left = line.stride();
            std::string shown;
            for (const Pace& pace : c.paces) {
                for (std::uint64_t i = 0; i < pace.steps; ++i) {
                    fake_now += pace.step_ns;
                    ++steps;
                    // The countdown a caller has to keep: update only when the stride has run out,
                    // then ask for the next stride, since update may have changed it.
                    if (--steps_left != 0) continue;
                    line.update(steps, 1, "/d");
                    steps_left = line.stride();
                    ++looks;
                    // A draw is recognised by its changed text. The growing step count makes each
                    // new draw differ from the one before.
                    if (line.drawing() == shown) continue;
                    shown = line.drawing();
                    draws.push_back(fake_now - start);
                }
            }
        }
        ASSERT_FALSE(draws.empty());
        EXPECT_GE(draws.front(), kSecond);
        // The first draw may come late by no more than a tenth of a second, however long the steps
        // are.
        EXPECT_LE(draws.front(), kSecond + kSecond / 10);
        std::int64_t longest_gap = 0;
        for (std::size_t i = 1; i < draws.size(); ++i) {
            EXPECT_GE(draws[i] - draws[i - 1], kSecond / 10) << "draw " << i;
            longest_gap = std::max(longest_gap, draws[i] - draws[i - 1]);
        }
        EXPECT_LE(longest_gap, c.longest_gap_ns);
        EXPECT_LE(looks, c.most_looks);
        written();
    }
}

// The log writes to standard error, so the line and the log share a child's captured stream.
TEST(ProgressLine, ALogLineGoesBetweenErasingAndDrawingInOneWrite) {
    const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [](int) {
        // Logging is set up inside the child, so the test process keeps its own settings.
        LogEnvironment environment;
        environment.filter = "warn";
        environment.style = "never";
        init_logging_from(environment);
        ProgressLine::Settings settings;
        settings.fd = STDERR_FILENO;
        // The first update draws at once. With the clock standing still the text reads 0.0 s and
        // has no rate.
        settings.first_draw_after_ns = 0;
        settings.clock = fake_clock;
        {
            log_warn("before");
            ProgressLine line(settings);
            // Before the first update there is nothing to draw again, so this message must appear
            // without any erasing around it.
            log_warn("shown? {}", line.drawing().empty() ? "no" : "yes");
            line.update(3, 32, "/d");
            log_warn("while shown");
        }
        log_warn("after");
        return 0;
    });
    ASSERT_EQ(outcome.status, 0);
    const std::string drawn = "\r3 entries, 32 directories in 0.0 s: /d";
    // One less than the size, since the leading carriage return takes no column.
    const std::string erased = "\r" + std::string(drawn.size() - 1, ' ') + "\r";
    const auto line = [](const std::string& message) {
        return format_log_line(LogLevel::Warn, message, 0, false);
    };
    // The times of the lines are not known; the rest of each line is.
    std::string err = outcome.err;
    // The line logged while the text is shown has an erase before it and the same draw after it;
    // the last erase comes from the destructor, ahead of "after".
    std::string expected = line("before") + line("shown? no") + drawn + erased +
                           line("while shown") + drawn + erased + line("after");
    const std::size_t stamp = std::string("[1970-01-01T00:00:00Z").size();
    // Copies each real time stamp from the child's output over the placeholder at the same
    // position. Both have the same length, so later positions stay aligned, and any other
    // difference still fails the final comparison.
    for (std::size_t at = 0; (at = expected.find("[1970-", at)) != std::string::npos; ++at) {
        // Ends the test if the output is too short to hold the stamp, before substr could throw or
        // return less.
        ASSERT_LT(at + stamp, err.size() + 1);
        expected.replace(at, stamp, err.substr(at, stamp));
    }
    EXPECT_EQ(err, expected);
}

}  // namespace
}  // namespace mordavine
