// Parsing and applying the log filter.
// Invariant: a malformed part never stops the program; it is left out and described.
#include "base/log_filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <re2/re2.h>

#include "base/plain_text.hpp"

namespace mordavine {

namespace {

// Turns a filter string into level directives plus an optional RE2 expression, then decides record
// by record whether a log line passes. from_variable parses the value, hands the problems to the
// caller and substitutes a catch-all when no directive results. The constructor sorts the
// directives by target length, and level_for depends on that order to find the longest matching
// prefix by scanning from the back. While parsing, the pieces are views into the caller's value;
// text is copied only when it is stored in a directive or a problem.
struct LevelName {
    std::string_view name;
    LogLevel level;
};

constexpr std::array<LevelName, 6> kLevelNames = {{{"off", LogLevel::Off},
                                                   {"error", LogLevel::Error},
                                                   {"warn", LogLevel::Warn},
                                                   {"info", LogLevel::Info},
                                                   {"debug", LogLevel::Debug},
                                                   {"trace", LogLevel::Trace}}};

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = s.find_first_not_of(kSpace);
    // Needed for blank input: substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Yields at least one piece and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty input
// gives one empty piece. The pieces view s and must not outlive its characters.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

std::string quoted_problem(std::string_view what) {
    return "invalid logging spec '" + std::string(what) + "'";
}

// One directive of the comma-separated list (already trimmed and not empty).
std::optional<LogDirective> parse_directive(std::string_view part,
                                            std::vector<std::string>& problems) {
    const std::vector<std::string_view> pieces = split(part, '=');
    if (pieces.size() == 1) {
        // A bare word that names a level is a catch-all, so "warn" sets the level for all targets,
        // while "warn=" falls through to the code below and means the target "warn" at Trace.
        if (const auto level = parse_level_name(part)) return LogDirective{std::nullopt, *level};
        return LogDirective{std::string(part), LogLevel::Trace};
    }
    if (pieces.size() != 2) {
        problems.push_back(quoted_problem(part));
        return std::nullopt;
    }
    const std::string_view target = trim(pieces[0]);
    const std::string_view level_part = trim(pieces[1]);
    std::optional<std::string> name;
    // An empty left side leaves the target absent, so "=info" is a catch-all just like "info".
    if (!target.empty()) name = std::string(target);
    if (level_part.empty()) return LogDirective{std::move(name), LogLevel::Trace};
    const auto level = parse_level_name(level_part);
    // Only the level is quoted here: "net=loud" reports 'loud', and the whole directive is
    // dropped.
    if (!level) {
        problems.push_back(quoted_problem(level_part));
        return std::nullopt;
    }
    return LogDirective{std::move(name), *level};
}

std::shared_ptr<const re2::RE2> compile_expression(std::string_view source,
                                                   std::vector<std::string>& problems) {
    re2::RE2::Options options;
    // Keeps RE2 from logging a bad pattern itself; the failure is reported through problems
    // instead.
    options.set_log_errors(false);
    auto compiled =
        std::make_shared<const re2::RE2>(re2::StringPiece(source.data(), source.size()), options);
    if (compiled->ok()) return compiled;
    problems.push_back("invalid logging spec regex '" + std::string(source) +
                       "': " + compiled->error());
    return nullptr;
}

// An absent target counts as length 0, which sorts catch-alls to the front, where the backward
// scan reaches them last.
std::size_t target_length(const LogDirective& directive) {
    return directive.target ? directive.target->size() : 0;
}

}  // namespace

std::optional<LogLevel> parse_level_name(std::string_view word) {
    for (const LevelName& entry : kLevelNames)
        if (equals_ignoring_case(word, entry.name)) return entry.level;
    return std::nullopt;
}

ParsedLogFilter parse_log_filter(std::string_view value) {
    ParsedLogFilter parsed;
    const std::vector<std::string_view> halves = split(value, '/');
    // A second '/' rejects the whole value, valid directives included, so the message expression
    // cannot contain a slash.
    if (halves.size() > 2) {
        parsed.problems.push_back(quoted_problem(value) + " (too many '/'s)");
        return parsed;
    }
    for (const std::string_view raw : split(halves[0], ',')) {
        const std::string_view part = trim(raw);
        // Stray commas and blank parts are skipped without a problem being recorded.
        if (part.empty()) continue;
        if (auto directive = parse_directive(part, parsed.problems))
            parsed.directives.push_back(std::move(*directive));
    }
    // The expression is not trimmed, so spaces after the '/' belong to the pattern.
    if (halves.size() == 2) parsed.expression = compile_expression(halves[1], parsed.problems);
    return parsed;
}

LogFilter LogFilter::from_variable(const std::optional<std::string>& value,
                                   std::vector<std::string>& problems) {
    if (!value || !is_valid_utf8(*value))
        return LogFilter({LogDirective{std::nullopt, LogLevel::Info}});
    ParsedLogFilter parsed = parse_log_filter(*value);
    problems.insert(problems.end(), parsed.problems.begin(), parsed.problems.end());
    // Reached for a value such as "/foo", which has an expression but no directives: errors
    // matching foo still pass.
    if (parsed.directives.empty()) parsed.directives.push_back({std::nullopt, LogLevel::Error});
    return LogFilter(std::move(parsed.directives), std::move(parsed.expression));
}

LogFilter::LogFilter(std::vector<LogDirective> directives,
                     std::shared_ptr<const re2::RE2> expression)
    : directives_(std::move(directives)), expression_(std::move(expression)) {
    // Stability makes the later of two equal-length targets win, since it is met first from the
    // back: "a=info,a=debug" gives Debug for "a".
    std::ranges::stable_sort(directives_, {}, target_length);
}

LogLevel LogFilter::level_for(std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // A plain character prefix, so "net" also covers "network". With "info,net=debug",
        // "net::tcp" gets Debug and "disk" falls back to Info. substr clamps its length, so a
        // target shorter than the directive's name simply compares unequal.
        if (!it->target || target.substr(0, it->target->size()) == *it->target) return it->level;
    }
    return LogLevel::Off;
}

bool LogFilter::message_matches(std::string_view message) const {
    return expression_ == nullptr ||
           re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *expression_);
}

bool LogFilter::passes(std::string_view target, LogLevel level, std::string_view message) const {
    // Off is refused as a record level before the numeric comparison, which counts on more verbose
    // levels having larger values. The expression comes last, so it runs only for records whose
    // level already passes.
    return level != LogLevel::Off &&
           static_cast<int>(level) <= static_cast<int>(level_for(target)) &&
           message_matches(message);
}

}  // namespace mordavine
