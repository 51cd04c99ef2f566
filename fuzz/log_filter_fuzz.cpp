// Fuzz target: arbitrary bytes as the log-filter variable, then lines of every level.
// Invariant: a filter value never stops the program; malformed parts become warnings and the
// lines that appear are exactly those the filter lets through, in the documented layout.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/plain_text.hpp"
#include "fuzz_check.hpp"

namespace {

using mordavine::LogLevel;

// Gives each input to parse_log_filter, to LogFilter::from_variable and to the logger's own
// set-up, then compares what the logger writes with what the filter predicts. LLVMFuzzerInitialize
// installs a sink that appends every write to the list held here, the one piece of state the
// functions share. It outlives a single input, so it must be cleared before each step whose writes
// are counted. check_directives tests the structure of the filter, while check_line rebuilds the
// expected line with append_expected_message.
std::vector<std::string>& captured() {
    static std::vector<std::string> writes;
    return writes;
}

constexpr LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug,
                                LogLevel::Trace};
// Indexed by the numeric value of a LogLevel: slot 0 is blank, which puts ERROR at 1 and TRACE at
// 5. Four-letter words carry a trailing space so that the column stays five wide.
constexpr std::string_view kWords[] = {"", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

void check_directives(const mordavine::LogFilter& filter) {
    const auto& directives = filter.directives();
    FUZZ_CHECK(!directives.empty(), "a filter has at least one directive");
    std::size_t previous = 0;
    for (const auto& directive : directives) {
        // A directive without a target counts as length 0. Since named targets are not empty, it
        // has to come before all of them; equal lengths may follow each other.
        const std::size_t length = directive.target ? directive.target->size() : 0;
        FUZZ_CHECK(length >= previous, "directives are ordered by target length");
        previous = length;
        if (!directive.target) continue;
        FUZZ_CHECK(!directive.target->empty(), "a named target is not empty");
        FUZZ_CHECK(directive.target->find(',') == std::string::npos, "no comma in a target");
        FUZZ_CHECK(directive.target->find('/') == std::string::npos, "no slash in a target");
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The message as a line shows it: a control character (C0 but line feed and tab, DEL, and C1,
// which UTF-8 writes as C2 80 to C2 9F) as \u{hex}, and four spaces after each line feed.
void append_expected_message(std::string& out, std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < message.size(); ++i) {
        unsigned code = static_cast<unsigned char>(message[i]);
        // The mask keeps the top three bits, so it matches second bytes 80 to 9F only. C2 A0 is
        // therefore copied as ordinary text, and so is a C2 at the very end.
        const bool c1 = code == 0xC2 && i + 1 < message.size() &&
                        (static_cast<unsigned char>(message[i + 1]) & 0xE0U) == 0x80U;
        if (c1) code = static_cast<unsigned char>(message[++i]);
        if (c1 || (code < 0x20 && code != '\n' && code != '\t') || code == 0x7F) {
            out += "\\u{";
            if (code >= 0x10) out += kHex[code >> 4];
            out += kHex[code & 0xFU];
            out += '}';
            continue;
        }
        // Bytes of longer UTF-8 sequences pass through here one at a time, unchanged. "two\nlines"
        // gains four spaces before "lines".
        out += message[i];
        if (message[i] == '\n') out += "    ";
    }
}

// "[2025-01-31T09:15:02Z DEBUG mordavine] message\n", continuation lines indented.
void check_line(std::string_view line, LogLevel level, std::string_view message) {
    constexpr std::string_view kTimeShape = "0000-00-00T00:00:00Z";
    // This length check guards the reads of line[1 + i] and the substr below. The shape has 20
    // characters, so a line needs at least 22.
    FUZZ_CHECK(line.size() > 1 + kTimeShape.size() && line[0] == '[', "a line opens with [");
    for (std::size_t i = 0; i < kTimeShape.size(); ++i) {
        const char c = line[1 + i];
        // A 0 in the shape stands for any digit, and other characters must match exactly. The
        // time's value is not compared.
        FUZZ_CHECK(kTimeShape[i] == '0' ? is_digit(c) : c == kTimeShape[i], "the UTC time");
    }
    std::string rest = " ";
    rest += kWords[static_cast<std::size_t>(level)];
    rest += " mordavine] ";
    append_expected_message(rest, message);
    rest += '\n';
    // Comparing the whole remainder also rules out extra text after the final line feed.
    FUZZ_CHECK(line.substr(1 + kTimeShape.size()) == rest, "the line after the time");
}

}  // namespace

// libFuzzer calls this once before the first input, so sink and clock stay in place for the whole
// run. The sink stores a copy of the bytes, because a view need not outlast the call.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mordavine::set_log_sink([](std::string_view bytes) { captured().emplace_back(bytes); });
    // A fixed time: the same inputs then always cover the same code.
    mordavine::set_log_clock([]() -> std::int64_t { return 1700000000; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(fuzz::as_text(data, size));

    const mordavine::ParsedLogFilter parsed = mordavine::parse_log_filter(value);
    for (const std::string& problem : parsed.problems)
        FUZZ_CHECK(problem.rfind("invalid logging spec", 0) == 0,
                   "a problem opens with the fixed warning text");

    std::vector<std::string> problems;
    // This filter is the reference for everything below: its problems predict the warnings, and
    // its passes() predicts which lines appear.
    const mordavine::LogFilter filter = mordavine::LogFilter::from_variable(value, problems);
    check_directives(filter);
    if (!fuzz::valid_utf8(value)) {
        FUZZ_CHECK(problems.empty() && filter.directives().size() == 1 &&
                       !filter.directives()[0].target &&
                       filter.directives()[0].level == LogLevel::Info,
                   "a value that is not UTF-8 counts as absent");
    }

    captured().clear();
    mordavine::LogEnvironment environment;
    environment.filter = value;
    // The expected texts below contain no styling, so it has to be off for the exact comparisons.
    environment.style = "never";
    mordavine::init_logging_from(environment);
    FUZZ_CHECK(captured().size() == problems.size(), "one warning per problem");
    // The captured warnings must match in order as well as in number.
    for (std::size_t i = 0; i < problems.size(); ++i)
        FUZZ_CHECK(captured()[i] == "warning: " + problems[i] + ", ignoring it\n", "a warning");

    // The second line feed case exercises the indentation, and the last message brings the input's
    // own control characters into the layout check.
    const std::string messages[] = {"cfg: Cfg { }",
                                    "At least one inaccessible directory was skipped", "two\nlines",
                                    mordavine::plain_text(value)};
    for (const LogLevel level : kLevels) {
        for (const std::string& message : messages) {
            captured().clear();
            mordavine::log_message(level, message);
            const bool passes = filter.passes(mordavine::kLogTarget, level, message);
            FUZZ_CHECK(captured().size() == (passes ? 1u : 0u), "a line exactly when it passes");
            if (passes) check_line(captured()[0], level, message);
        }
    }
    return 0;
}
