// The log filter: directives (optional target, level) and an optional message expression.
// Invariant: directives stay ordered by target length, shortest first, stable among equals.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace re2 {
class RE2;
}

namespace mordavine {

struct LogDirective {
    std::optional<std::string> target;  // absent: a catch-all
    LogLevel level = LogLevel::Trace;

    bool operator==(const LogDirective&) const = default;
};

// What a filter value holds, malformed parts left out and described in problems.
struct ParsedLogFilter {
    std::vector<LogDirective> directives;        // in the order given
    std::shared_ptr<const re2::RE2> expression;  // the message expression, when it compiled
    std::vector<std::string> problems;           // each is warned about as "<problem>, ignoring it"
};

// off, error, warn, info, debug or trace, in any letter case.
std::optional<LogLevel> parse_level_name(std::string_view word);

// Comma-separated directives (level, target, or target=level), optionally followed by "/" and
// a regular expression on the message.
ParsedLogFilter parse_log_filter(std::string_view value);

class LogFilter {
  public:
    // The filter the variable's value gives: absent or not UTF-8, a catch-all at INFO; present
    // but yielding no directive, a catch-all at ERROR (a message expression is kept). Problems
    // met while parsing are appended to problems.
    static LogFilter from_variable(const std::optional<std::string>& value,
                                   std::vector<std::string>& problems);

    explicit LogFilter(std::vector<LogDirective> directives,
                       std::shared_ptr<const re2::RE2> expression = nullptr);

    // The level of the directive that decides for target (tried from the last, the first whose
    // name is a prefix of target or that is a catch-all), or Off when none applies.
    LogLevel level_for(std::string_view target) const;
    // Whether a record passes: its level is within level_for(target) and its message matches
    // the message expression, if there is one.
    bool passes(std::string_view target, LogLevel level, std::string_view message) const;
    bool message_matches(std::string_view message) const;

    const std::vector<LogDirective>& directives() const { return directives_; }
    const std::shared_ptr<const re2::RE2>& expression() const { return expression_; }

  private:
    std::vector<LogDirective> directives_;
    std::shared_ptr<const re2::RE2> expression_;
};

}  // namespace mordavine
