// The levelled log: filter parsing and selection, the facility's warnings, the line layout,
// the colour decision, and that a filtered-out call formats nothing.
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/log_filter.hpp"

namespace mordavine {
namespace {

// Checks the log from the filter's text to the bytes written. Parsing, level selection, line
// layout and the colour decision are tested as plain calls on values; the other tests set the log
// up with init_logging_from or init_logging and then log through it. Those share process-wide
// state: the sink, the clock, program_level and descriptor 2. A Capture or StderrRedirect
// therefore has to be in place before the set-up call, which itself writes warnings about a bad
// filter, and the state is put back afterwards.
LogDirective all_at(LogLevel level) {
    return {std::nullopt, level};
}
// Bound to a target name, unlike all_at, whose missing name makes the directive apply to every
// target.
LogDirective target_at(std::string name, LogLevel level) {
    return {std::move(name), level};
}

// Takes the expected text from RE2 itself, so the tables below follow the wording of the RE2 they
// are linked with. Error logging is off because RE2 would otherwise report the bad pattern on its
// own. The result is empty for a valid pattern.
std::string re2_error(const std::string& pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    const re2::RE2 re(pattern, options);
    return re.error();
}

// Captures what the log writes while alive; restores the previous sink and a silent log after.
class Capture {
  public:
    Capture() {
        // Each call of the sink adds one element, so writes.size() counts writes and not lines.
        // The bytes are copied into a string because the view need not outlive the call.
        previous_ = set_log_sink([this](std::string_view bytes) { writes.emplace_back(bytes); });
    }
    ~Capture() {
        set_log_sink(std::move(previous_));
        log_detail::program_level = LogLevel::Off;
    }
    // The installed sink holds this object's address, so a copy would not receive the writes, and
    // its destructor would restore the sink a second time.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> writes;

  private:
    // The sink that was installed before, handed back by the destructor.
    LogSink previous_;
};

// The style defaults to "never" so that expected lines contain no colour codes, whatever the
// test's standard error is.
LogEnvironment with_filter(std::optional<std::string> filter, std::string style = "never") {
    LogEnvironment environment;
    environment.filter = std::move(filter);
    environment.style = std::move(style);
    return environment;
}

TEST(LogFilterParse, DirectivesExpressionsAndProblems) {
    // A lone word is a level if it names one, in any letter case, and otherwise a target at Trace.
    // A bad item is dropped alone: "a=b=c,error" still yields Error. A second slash discards the
    // whole value, while a bad expression costs only itself, so "debug/sc(" keeps Debug. An empty
    // expression, as in "x/", still counts as one.
    const struct {
        std::string value;
        std::vector<LogDirective> directives;
        bool expression;
        std::vector<std::string> problems;
    } cases[] = {
        {"", {}, false, {}},
        {"debug", {all_at(LogLevel::Debug)}, false, {}},
        {"DeBuG", {all_at(LogLevel::Debug)}, false, {}},
        {"off", {all_at(LogLevel::Off)}, false, {}},
        {"mordavine", {target_at("mordavine", LogLevel::Trace)}, false, {}},
        {"mordavine=debug", {target_at("mordavine", LogLevel::Debug)}, false, {}},
        {" mordavine = Warn , info ",
         {target_at("mordavine", LogLevel::Warn), all_at(LogLevel::Info)},
         false,
         {}},
        {",,trace,", {all_at(LogLevel::Trace)}, false, {}},
        {"a=", {target_at("a", LogLevel::Trace)}, false, {}},
        {"=warn", {all_at(LogLevel::Warn)}, false, {}},
        {"mordavine=loud", {}, false, {"invalid logging spec 'loud'"}},
        {"a=b=c,error", {all_at(LogLevel::Error)}, false, {"invalid logging spec 'a=b=c'"}},
        {"x=1,y=verbose,warn",
         {all_at(LogLevel::Warn)},
         false,
         {"invalid logging spec '1'", "invalid logging spec 'verbose'"}},
        {"debug/a/b", {}, false, {"invalid logging spec 'debug/a/b' (too many '/'s)"}},
        {"/^cfg", {}, true, {}},
        {"x/", {target_at("x", LogLevel::Trace)}, true, {}},
        {"debug/sc(",
         {all_at(LogLevel::Debug)},
         false,
         {"invalid logging spec regex 'sc(': " + re2_error("sc(")}},
    };
    for (const auto& c : cases) {
        const ParsedLogFilter parsed = parse_log_filter(c.value);
        EXPECT_EQ(parsed.directives, c.directives) << c.value;
        // Expressions are compared by presence only; what they match is tested through passes()
        // and the logged lines.
        EXPECT_EQ(parsed.expression != nullptr, c.expression) << c.value;
        EXPECT_EQ(parsed.problems, c.problems) << c.value;
    }
    EXPECT_EQ(re2_error("sc("), "missing ): sc(");  // the warning really carries the engine's text
}

TEST(LogFilterParse, FallbacksOfTheVariable) {
    // An absent variable falls back to Info, but one that is present and yields no directive falls
    // back to Error. "mordavine=loud" therefore gives Error and one problem, and "/^cfg" gives
    // Error with its expression kept. "trace/(" has a usable directive, so no fallback applies.
    const struct {
        std::optional<std::string> value;
        std::vector<LogDirective> directives;
        bool expression;
        std::size_t problems;
    } cases[] = {
        {std::nullopt, {all_at(LogLevel::Info)}, false, 0},
        {"\xFF"
         "debug",
         {all_at(LogLevel::Info)},
         false,
         0},  // not UTF-8: as if absent
        {"", {all_at(LogLevel::Error)}, false, 0},
        {"mordavine=loud", {all_at(LogLevel::Error)}, false, 1},
        {"/^cfg", {all_at(LogLevel::Error)}, true, 0},
        {"debug/a/b", {all_at(LogLevel::Error)}, false, 1},
        {"trace/(", {all_at(LogLevel::Trace)}, false, 1},
    };
    for (const auto& c : cases) {
        // A fresh vector for each row, so the count below belongs to that row's value alone.
        std::vector<std::string> problems;
        const LogFilter filter = LogFilter::from_variable(c.value, problems);
        const std::string label = c.value.value_or("<absent>");
        EXPECT_EQ(filter.directives(), c.directives) << label;
        EXPECT_EQ(filter.expression() != nullptr, c.expression) << label;
        EXPECT_EQ(problems.size(), c.problems) << label;
    }
}

TEST(LogFilterSelect, LevelForATarget) {
    // The longest name that is a prefix of the target decides, wherever it stands in the list, and
    // a directive without a name counts as the shortest. In "info,mordavine=off,debug" the named
    // one wins for mordavine, giving Off. For "mordant", mordavine is no prefix but mord is, so
    // the level is Error. With no match the level is Off.
    const struct {
        std::string value;
        std::string target;
        LogLevel level;
    } cases[] = {
        {"debug", "mordavine", LogLevel::Debug},
        {"warn", "mordavine", LogLevel::Warn},
        {"off", "mordavine", LogLevel::Off},
        {"mordavine=debug", "mordavine", LogLevel::Debug},
        {"mordavine=debug", "other", LogLevel::Off},
        {"other=debug", "mordavine", LogLevel::Off},
        {"mord=debug", "mordavine", LogLevel::Debug},            // a prefix of the target applies
        {"mordavine2=debug", "mordavine", LogLevel::Off},        // a longer name does not
        {"mordavine=debug,info", "mordavine", LogLevel::Debug},  // longer name decides...
        {"mordavine=debug,info", "other", LogLevel::Info},       // ...only where it applies
        {"info,mordavine=off,debug", "mordavine", LogLevel::Off},
        {"debug,warn", "mordavine", LogLevel::Warn},  // equal lengths: the later decides
        {"mordavine=trace,mordavine=error", "mordavine", LogLevel::Error},
        {"mordavine=debug,mord=error", "mordavine", LogLevel::Debug},
        {"mord=error,mordavine=debug", "mordavine", LogLevel::Debug},
        {"mordavine=debug,mord=error", "mordant", LogLevel::Error},
        {"trace/abc", "mordavine", LogLevel::Trace},
    };
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        const LogFilter filter = LogFilter::from_variable(c.value, problems);
        EXPECT_EQ(filter.level_for(c.target), c.level) << c.value << " for " << c.target;
    }
}

TEST(LogFilterSelect, RecordPassesByLevelAndMessage) {
    std::vector<std::string> problems;
    const LogFilter filter = LogFilter::from_variable("mordavine=debug/cfg: C", problems);
    EXPECT_TRUE(filter.passes("mordavine", LogLevel::Debug, "cfg: Cfg { }"));
    EXPECT_TRUE(filter.passes("mordavine", LogLevel::Error, "x\ncfg: Cfg"));  // anywhere in it
    // Only the case of the last letter differs from the expression "cfg: C": matching is
    // case-sensitive.
    EXPECT_FALSE(filter.passes("mordavine", LogLevel::Debug, "startdirs: [\"cfg: c\"]"));
    // The message matches, but Trace is more verbose than the Debug the directive allows.
    EXPECT_FALSE(filter.passes("mordavine", LogLevel::Trace, "cfg: Cfg { }"));
    // No directive covers this target, so its level is Off and even a matching error is held back.
    EXPECT_FALSE(filter.passes("other", LogLevel::Error, "cfg: Cfg { }"));
}

TEST(LogSetUp, ProgramLevelAndWarningTexts) {
    // Each problem becomes one write, in the order of the filter's items, and the valid items
    // still take effect: the row with two bad items ends at Warn.
    const struct {
        std::optional<std::string> value;
        LogLevel level;
        std::vector<std::string> warnings;
    } cases[] = {
        {std::nullopt, LogLevel::Info, {}},
        {"", LogLevel::Error, {}},
        {"mordavine=debug", LogLevel::Debug, {}},
        {"mordavine=loud",
         LogLevel::Error,
         {"warning: invalid logging spec 'loud', ignoring it\n"}},
        {"debug/a/b",
         LogLevel::Error,
         {"warning: invalid logging spec 'debug/a/b' (too many '/'s), ignoring it\n"}},
        {"a=b=c,x=y,warn",
         LogLevel::Warn,
         {"warning: invalid logging spec 'a=b=c', ignoring it\n",
          "warning: invalid logging spec 'y', ignoring it\n"}},
        {"debug/[z-a]",
         LogLevel::Debug,
         {"warning: invalid logging spec regex '[z-a]': " + re2_error("[z-a]") +
          ", ignoring it\n"}},
    };
    for (const auto& c : cases) {
        // Made anew in each round and before the set-up call, so that writes holds exactly the
        // warnings of this row.
        Capture capture;
        init_logging_from(with_filter(c.value));
        EXPECT_EQ(log_detail::program_level, c.level) << c.value.value_or("<absent>");
        EXPECT_EQ(capture.writes, c.warnings) << c.value.value_or("<absent>");
    }
}

TEST(LogSetUp, ReadsTheProcessEnvironment) {
    Capture capture;
    ASSERT_EQ(::setenv("MORDAVINE_LOG", "mordavine=debug", 1), 0);
    ASSERT_EQ(::setenv("MORDAVINE_LOG_STYLE", "always", 1), 0);
    // The variables are read at the time of the call, so the second init_logging() below picks up
    // the changed ones and replaces the first configuration.
    init_logging();
    EXPECT_EQ(log_detail::program_level, LogLevel::Debug);
    log_debug("x");
    ASSERT_EQ(capture.writes.size(), 1u);
    // "always" colours the line although it goes to a captured sink and not to a terminal.
    EXPECT_NE(capture.writes[0].find("\x1b[34mDEBUG\x1b[0m"), std::string::npos);

    ASSERT_EQ(::unsetenv("MORDAVINE_LOG"), 0);
    ASSERT_EQ(::setenv("MORDAVINE_LOG_STYLE", "never", 1), 0);
    init_logging();
    // An unset variable means Info, unlike an empty one, which means Error.
    EXPECT_EQ(log_detail::program_level, LogLevel::Info);
    log_warn("y");
    ASSERT_EQ(capture.writes.size(), 2u);
    EXPECT_EQ(capture.writes[1].find('\x1b'), std::string::npos);
    ::unsetenv("MORDAVINE_LOG_STYLE");
}

TEST(LogLine, LayoutWithFixedTime) {
    // The level is padded to five columns, so WARN is followed by two spaces and the targets of
    // all levels line up.
    EXPECT_EQ(format_log_line(LogLevel::Warn, "At least one inaccessible directory was skipped",
                              1738314902, false),
              "[2025-01-31T09:15:02Z WARN  mordavine] At least one inaccessible directory was "
              "skipped\n");
    // An empty message keeps the space after the bracket.
    EXPECT_EQ(format_log_line(LogLevel::Debug, "", 0, false),
              "[1970-01-01T00:00:00Z DEBUG mordavine] \n");
    // The last second of 29 February 2000: the year is divisible by 400, so it is a leap year
    // although it ends a century.
    EXPECT_EQ(format_log_line(LogLevel::Info, "x", 951868799, false),
              "[2000-02-29T23:59:59Z INFO  mordavine] x\n");
    // A time before the epoch needs division that rounds down: -1 is second 86399 of the day
    // before, not second -1 of 1 January 1970.
    EXPECT_EQ(format_log_line(LogLevel::Error, "x", -1, false),
              "[1969-12-31T23:59:59Z ERROR mordavine] x\n");
    // Four spaces follow every line feed inside the message, so continuation lines cannot pass for
    // new records. The trailing line feed is treated alike: it leaves a line of four spaces before
    // the record's own line end.
    EXPECT_EQ(format_log_line(LogLevel::Trace, "canonpath seen: /tmp/a\nb\n", 0, false),
              "[1970-01-01T00:00:00Z TRACE mordavine] canonpath seen: /tmp/a\n    b\n    \n");
}

// Outside text in a message never acts on a terminal: C0 controls (but line feed and tab), DEL
// and C1 controls come out as \u{hex}; everything else, U+00A0 and invalid bytes included, as is.
TEST(LogLine, ControlCharactersOfOutsideText) {
    // C1 controls arrive as two bytes: C2 80 to C2 9F encode U+0080 to U+009F, and C2 A0 is the
    // first code point past them. The second byte has to be checked too, since C2 alone does not
    // tell a control from a kept character. The row with a NUL gives its length because the
    // literal would otherwise end there.
    const struct {
        std::string message;
        std::string shown;
    } cases[] = {
        {"evil\x1b]0;x\x07\x1b[2J", "evil\\u{1b}]0;x\\u{7}\\u{1b}[2J"},
        {std::string("a\0b", 3), "a\\u{0}b"},
        {"cr\rdel\x7f", "cr\\u{d}del\\u{7f}"},
        {"c1 \xC2\x9B and \xC2\x80 \xC2\x9F", "c1 \\u{9b} and \\u{80} \\u{9f}"},
        {"kept: tab\t \xC2\xA0 \xC3\xA9 \xEF\xBF\xBD",
         "kept: tab\t \xC2\xA0 \xC3\xA9 \xEF\xBF\xBD"},
        {"line\n\x1b", "line\n    \\u{1b}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_log_line(LogLevel::Debug, c.message, 0, false),
                  "[1970-01-01T00:00:00Z DEBUG mordavine] " + c.shown + "\n")
            << c.shown;
}

TEST(LogLine, ColouredPieces) {
    // The padding stands after the reset code: WARN has two spaces there, one to fill five columns
    // and one as the separator, while ERROR has just the separator.
    const struct {
        LogLevel level;
        std::string piece;
    } cases[] = {
        {LogLevel::Error, "\x1b[1;31mERROR\x1b[0m "}, {LogLevel::Warn, "\x1b[33mWARN\x1b[0m  "},
        {LogLevel::Info, "\x1b[32mINFO\x1b[0m  "},    {LogLevel::Debug, "\x1b[34mDEBUG\x1b[0m "},
        {LogLevel::Trace, "\x1b[36mTRACE\x1b[0m "},
    };
    for (const auto& c : cases) {
        // Two lines, to show that indentation works the same with colour and that the message
        // itself stays uncoloured.
        EXPECT_EQ(format_log_line(c.level, "m\nn", 0, true),
                  "\x1b[90m[\x1b[0m1970-01-01T00:00:00Z " + c.piece +
                      "mordavine\x1b[90m]\x1b[0m m\n    n\n");
    }
}

// A set clock replaces the system's for every line, and setting it back restores the system's.
TEST(LogLine, SetClockGivesEveryLineItsTime) {
    Capture capture;
    init_logging_from(with_filter("debug"));
    const LogClock fixed = []() -> std::int64_t { return 1700000000; };
    const LogClock previous = set_log_clock(fixed);
    log_debug("fixed");
    log_warn("fixed too");
    // set_log_clock returns the clock it replaces, so this one call both checks that the fixed
    // clock was in use and puts the old one back. It has to come before the "system" line.
    EXPECT_EQ(set_log_clock(previous), fixed);
    // The second may change while the line is being logged, so the time is taken on both sides of
    // the call and either one is accepted as the stamp.
    const std::time_t before = std::time(nullptr);
    log_debug("system");
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(capture.writes.size(), 3u);
    EXPECT_EQ(capture.writes[0], "[2023-11-14T22:13:20Z DEBUG mordavine] fixed\n");
    EXPECT_EQ(capture.writes[1], "[2023-11-14T22:13:20Z WARN  mordavine] fixed too\n");
    EXPECT_TRUE(capture.writes[2] == format_log_line(LogLevel::Debug, "system", before, false) ||
                capture.writes[2] == format_log_line(LogLevel::Debug, "system", after, false))
        << capture.writes[2];
}

TEST(LogLine, WrittenThroughTheLogWithTheCurrentTime) {
    Capture capture;
    init_logging_from(with_filter("debug"));
    const std::time_t before = std::time(nullptr);
    // One call whose message spans two lines: the argument is filled in first, then the second
    // line is indented.
    log_debug("startdirs: {}\nsecond", 2);
    log_warn("At least one inaccessible directory was skipped");
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(capture.writes.size(), 2u);  // one piece per line
    const std::regex debug_line(
        R"(\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) DEBUG mordavine\] startdirs: 2\n    second\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(capture.writes[0], m, debug_line)) << capture.writes[0];
    // The stamp has passed the pattern's check of its form; below, its value is looked up in lines
    // formatted for the times before and after.
    const std::string stamp = m[1];
    EXPECT_TRUE(format_log_line(LogLevel::Debug, "", before, false).find(stamp) !=
                    std::string::npos ||
                format_log_line(LogLevel::Debug, "", after, false).find(stamp) != std::string::npos)
        << stamp;
    EXPECT_TRUE(std::regex_match(
        capture.writes[1],
        std::regex(
            R"(\[\S+Z WARN  mordavine\] At least one inaccessible directory was skipped\n)")));
}

TEST(LogLine, MessageExpressionSelectsLines) {
    Capture capture;
    // The anchor applies to the message and not to the whole line, which starts with a bracket and
    // the time. The expression also applies to warnings: the last call below passes by its level
    // but is dropped.
    init_logging_from(with_filter("debug/^(cfg|unique)"));
    log_debug("cfg: {}", "Cfg");
    log_debug("startdirs: []");
    // Doubled braces are fmt's escape, so the message holds a plain {}.
    log_debug("unique canonical start dirs: {{}}");
    log_warn("At least one inaccessible directory was skipped");
    ASSERT_EQ(capture.writes.size(), 2u);
    EXPECT_NE(capture.writes[0].find("] cfg: Cfg\n"), std::string::npos);
    EXPECT_NE(capture.writes[1].find("] unique canonical start dirs: {}\n"), std::string::npos);
}

TEST(LogLine, OnlyAnExpressionKeepsItAtErrorLevel) {
    Capture capture;
    init_logging_from(with_filter("/keep"));
    EXPECT_EQ(log_detail::program_level, LogLevel::Error);
    log_message(LogLevel::Error, "drop");
    log_message(LogLevel::Error, "keep");
    // The message matches, but without a directive the level is Error, so the warning is dropped:
    // level and expression must both agree.
    log_warn("keep");
    ASSERT_EQ(capture.writes.size(), 1u);
    EXPECT_NE(capture.writes[0].find("ERROR mordavine] keep\n"), std::string::npos);
}

TEST(LogColour, StyleThenAutomaticDecision) {
    using O = std::optional<std::string>;
    const O none;
    // The rows follow the order of decision. A style of "always" or "never" settles it; "auto"
    // counts as no style. Then a non-empty NO_COLOR says no and a non-empty CLICOLOR_FORCE says
    // yes. After that a terminal is required, CLICOLOR decides if set, with "0" meaning no, and
    // last comes a TERM other than "dumb" or the presence of CI.
    const struct {
        // An unset variable and an empty one are different inputs: an empty NO_COLOR counts as
        // unset, but an empty CI counts as present.
        O style, no_color, clicolor, clicolor_force, term, ci;
        bool terminal;
        bool colour;
    } cases[] = {
        {"always", "1", "0", none, "dumb", none, false, true},
        {"never", none, none, "1", "xterm", none, true, false},
        {"auto", none, none, none, "xterm", none, true, true},
        {none, none, none, none, "xterm", none, true, true},
        {none, none, none, none, "xterm", none, false, false},  // not a terminal
        {none, "1", none, "1", "xterm", none, true, false},     // NO_COLOR before FORCE
        {none, "", none, "1", none, none, false, true},         // empty NO_COLOR is not set
        {none, none, none, "1", none, none, false, true},       // FORCE beats "not a terminal"
        {none, none, "0", "1", none, none, false, true},        // FORCE beats CLICOLOR=0
        {none, "1", "1", "1", "xterm", none, true, false},
        {none, none, "0", none, "xterm", "1", true, false},   // CLICOLOR=0 on a terminal
        {none, none, none, "", "xterm", none, false, false},  // empty FORCE is not set
        {none, none, none, none, "dumb", none, true, false},
        {none, none, none, none, none, none, true, false},
        {none, none, "1", none, "dumb", none, true, true},  // CLICOLOR other than 0
        {none, none, "", none, none, none, true, true},
        {none, none, none, none, "dumb", "", true, true},  // CI present, even empty
        {none, none, none, none, none, "true", false, false},
    };
    // Rows have no label of their own, so a failure names the row by its position, counted from 0.
    int row = 0;
    for (const auto& c : cases) {
        LogEnvironment e;
        e.style = c.style;
        e.no_color = c.no_color;
        e.clicolor = c.clicolor;
        e.clicolor_force = c.clicolor_force;
        e.term = c.term;
        e.ci = c.ci;
        e.stderr_is_terminal = c.terminal;
        EXPECT_EQ(decide_colour(e), c.colour) << "row " << row;
        ++row;
    }
}

// Counts how often it is formatted.
struct Counted {
    // Static because the formatter receives a const object and fmt decides how arguments are
    // passed. The count is shared by all objects, so a test has to reset it first.
    static inline int formatted = 0;
};

}  // namespace
}  // namespace mordavine

// A specialisation of an fmt template cannot be declared inside mordavine, so the namespaces are
// closed here and reopened below. It must come before the first log call that takes a Counted.
template <>
struct fmt::formatter<mordavine::Counted> {
    // Consumes nothing, so only a plain {} is accepted for this type.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context>
    auto format(const mordavine::Counted&, Context& ctx) const {
        // Counting here, where the text is produced, tells a call that was formatted and then
        // dropped from one that was never formatted.
        ++mordavine::Counted::formatted;
        return fmt::format_to(ctx.out(), "counted");
    }
};

namespace mordavine {
namespace {

TEST(LogCost, FilteredOutCallFormatsNothing) {
    Capture capture;
    Counted counted;
    init_logging_from(with_filter(std::nullopt));  // INFO: debug lines are filtered out
    Counted::formatted = 0;
    log_debug("Adding to scoreboard: {}", counted);
    EXPECT_EQ(Counted::formatted, 0);
    EXPECT_TRUE(capture.writes.empty());

    // Off holds back warnings too, again before any formatting.
    init_logging_from(with_filter("off"));
    log_warn("{}", counted);
    EXPECT_EQ(Counted::formatted, 0);

    // The counterpart to the zeros above: the same call now passes and counts once, which proves
    // that the counter works.
    init_logging_from(with_filter("debug"));
    log_debug("Adding to scoreboard: {}", counted);
    EXPECT_EQ(Counted::formatted, 1);
    ASSERT_EQ(capture.writes.size(), 1u);
    EXPECT_NE(capture.writes[0].find("Adding to scoreboard: counted\n"), std::string::npos);
}

// Points descriptor 2 somewhere else for the test's lifetime.
class StderrRedirect {
  public:
    // The duplicate is taken in the initialiser, before dup2 replaces descriptor 2; in the other
    // order the original standard error would be lost.
    explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrRedirect() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor twice.
    StderrRedirect(const StderrRedirect&) = delete;
    StderrRedirect& operator=(const StderrRedirect&) = delete;

  private:
    // Owned duplicate of the original standard error, closed once it is back in place.
    int saved_;
};

TEST(LogWrite, LinesReachStandardErrorWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // There is no Capture in this test: the bytes take the log's own way to descriptor 2,
        // which is the pipe for this scope. Nothing reads until later, so what is logged must fit
        // into the pipe's buffer.
        StderrRedirect redirect(fds[1]);
        init_logging_from(with_filter("debug"));
        log_debug("one\ntwo");
        // Done while the redirect still stands, so that nothing more is logged once standard error
        // is restored.
        log_detail::program_level = LogLevel::Off;
    }
    ::close(fds[1]);
    std::string got;
    char buffer[256];
    ssize_t n;
    // read() returns 0 only when every write end is closed. The redirect's destructor has taken
    // descriptor 2 off the pipe and fds[1] was closed above; with either one left open this loop
    // would block.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\[\S+Z DEBUG mordavine\] one\n    two\n)")))
        << got;
}

TEST(LogWrite, FailedWriteIsDroppedAndErrnoKept) {
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
    // Ignored, it lets the write fail with EPIPE instead.
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: the write fails with EPIPE
    {
        StderrRedirect redirect(fds[1]);
        init_logging_from(with_filter("mordavine=loud"));  // its warning fails to write too
        // Needed as well: the bad filter above leaves the level at Error, and log_debug would be
        // filtered out without trying to write.
        init_logging_from(with_filter("debug"));
        // Set right before the call, to a value other than the EPIPE the write fails with, so an
        // errno that leaks out shows.
        errno = ENOENT;
        log_debug("lost");
        EXPECT_EQ(errno, ENOENT);
    }
    ::close(fds[1]);
    {
        // Standard error closed altogether: the write fails with EBADF.
        const int saved = ::dup(STDERR_FILENO);
        ::close(STDERR_FILENO);
        // The same check with EACCES, which differs from the EBADF of this failure.
        errno = EACCES;
        log_debug("lost too");
        EXPECT_EQ(errno, EACCES);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    // Without a Capture nothing else resets the level, and tests that follow would inherit Debug.
    log_detail::program_level = LogLevel::Off;
    // Restored only after the last write that could raise the signal.
    std::signal(SIGPIPE, old_handler);
}

}  // namespace
}  // namespace mordavine
