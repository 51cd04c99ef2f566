// The levelled diagnostic log on standard error, configured from MORDAVINE_LOG and
// MORDAVINE_LOG_STYLE. Invariant: a call below the enabled level costs one comparison.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mordavine {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace log_detail {
// The most verbose level at which a line of the program's target passes the filter.
extern LogLevel program_level;
// Filters by the message expression (if any), lays out and writes one line.
void emit(LogLevel level, std::string_view message);
}  // namespace log_detail

// Reads the two variables, builds the filter and installs the log. Never fails.
void init_logging();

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
