// The levelled diagnostic log on standard error, configured from MORDAVINE_LOG and
// MORDAVINE_LOG_STYLE. Invariant: a call below the enabled level costs one comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mordavine {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The target of every line of the program.
inline constexpr std::string_view kLogTarget = "mordavine";

namespace log_detail {
// The most verbose level at which a line of the program's target passes the filter.
extern LogLevel program_level;
// Filters by the message expression (if any), lays out and writes one line.
void emit(LogLevel level, std::string_view message);
}  // namespace log_detail

// What set-up reads from the process: the variables (absent or present with their bytes) and
// whether standard error is a terminal.
struct LogEnvironment {
    std::optional<std::string> filter;  // MORDAVINE_LOG
    std::optional<std::string> style;   // MORDAVINE_LOG_STYLE: always, never, else automatic
    std::optional<std::string> no_color;
    std::optional<std::string> clicolor;
    std::optional<std::string> clicolor_force;
    std::optional<std::string> term;
    std::optional<std::string> ci;
    bool stderr_is_terminal = false;
};

LogEnvironment read_log_environment();

// Reads the two variables, builds the filter and installs the log. Never fails.
void init_logging();
// The same from given values; the facility's warnings about the filter are written at once.
void init_logging_from(const LogEnvironment& environment);

// Whether lines are coloured: the style variable, then the automatic decision.
bool decide_colour(const LogEnvironment& environment);

// One complete line: "[<UTC time> <LEVEL> <target>] <message>\n", continuation lines indented.
std::string format_log_line(LogLevel level, std::string_view message, std::int64_t unix_seconds,
                            bool colour, std::string_view target = kLogTarget);

// The target of the lines logged from now on (kLogTarget unless changed). A process of a
// distributed search names itself in its search lines; the filter is judged again for it, so a
// call still costs one comparison.
void set_log_target(std::string_view target);

// Where the log's bytes go: each call receives one whole line or facility warning. An empty
// sink means standard error. Returns the sink it replaces (for tests to capture and restore).
using LogSink = std::function<void(std::string_view bytes)>;
LogSink set_log_sink(LogSink sink);

// A line kept in view below the log on a terminal, such as the progress of a long walk. A log
// line written to standard error while it is shown goes out in one write between the bytes that
// erase it and those that draw it again, so the log line starts on a clean line.
class LogNeighbour {
  public:
    // Empty while nothing is shown.
    virtual std::string_view erasing() const = 0;
    virtual std::string_view drawing() const = 0;

  protected:
    ~LogNeighbour() = default;
};

// Null: none. The neighbour must stay alive until it is replaced.
void set_log_neighbour(const LogNeighbour* neighbour);

// Where a line's time comes from, as Unix seconds. Null means the system clock. The fuzz tests
// fix it: the digits of the time take different paths through the formatting, and a run's
// coverage must not depend on when it runs. Returns the clock it replaces.
using LogClock = std::int64_t (*)();
LogClock set_log_clock(LogClock clock);

inline bool log_enabled(LogLevel level) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(log_detail::program_level);
}

// Logs an already formatted message.
inline void log_message(LogLevel level, std::string_view message) {
    if (log_enabled(level)) log_detail::emit(level, message);
}

// Formats only when the level is enabled. Arguments are still evaluated by the caller, so a
// costly argument belongs behind an explicit log_enabled check.
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
    if (log_enabled(LogLevel::Debug))
        log_detail::emit(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
    if (log_enabled(LogLevel::Warn))
        log_detail::emit(LogLevel::Warn, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace mordavine
