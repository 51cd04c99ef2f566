// The debug log line about an entry going on or off a scoreboard, shared by every board.
// Invariant: the line is built only when the caller has checked that debug lines are wanted.
#pragma once

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "search/scoreboard_entry.hpp"

namespace mordavine {

// prefix, the entry as append_debug writes it, then suffix.
template <class Entry>
void log_board_entry(const char* prefix, const Entry& entry, std::string_view path,
                     const char* suffix) {
    std::string message = prefix;
    append_debug(message, entry, path);
    message += suffix;
    log_message(LogLevel::Debug, message);
}

}  // namespace mordavine
