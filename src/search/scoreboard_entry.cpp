// The debug texts of the scoreboard entries.
// Invariant: one line; the path in quotes with the debug escapes of a path value.
#include "search/scoreboard_entry.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace mordavine {

// Appends to out without clearing it, so the entry overloads below can nest this text inside their
// own. Doubled braces are fmt's escape for a literal one, and tv_nsec is not zero-padded: 5 ns
// prints as 5.
void append_debug(std::string& out, SystemTime time) {
    fmt::format_to(std::back_inserter(out), "SystemTime {{ tv_sec: {}, tv_nsec: {} }}", time.tv_sec,
                   time.tv_nsec);
}

// The entry holds only a path slot, so the caller must pass the bytes that belong to that slot;
// nothing here checks that they match.
template <class TimeKey>
void append_debug(std::string& out, const TimeOrderedScoreBoardEntry<TimeKey>& entry,
                  std::string_view path_bytes) {
    out += "TimeOrderedScoreBoardEntry { timeattr: ";
    out += TimeKey::name;
    out += " { timeattr: ";
    append_debug(out, entry.timeattr.timeattr);
    out += " }, path: ";
    append_debug_path(out, path_bytes);
    fmt::format_to(std::back_inserter(out), ", size_b: {} }}", entry.size_b);
}

template <class SizeKey>
void append_debug(std::string& out, const SizeOrderedScoreBoardEntry<SizeKey>& entry,
                  std::string_view path_bytes) {
    out += "SizeOrderedScoreBoardEntry { timeattr: ";
    append_debug(out, entry.timeattr);
    out += ", path: ";
    append_debug_path(out, path_bytes);
    // The first closing brace ends the key, the second the entry: a filesize of 42 ends the text
    // with "{ filesize: 42 } }".
    fmt::format_to(std::back_inserter(out), ", size_b: {} {{ filesize: {} }} }}", SizeKey::name,
                   entry.size_b.filesize);
}

// The header only declares these templates, so a new key type needs its own instantiation here or
// its callers fail to link.
template void append_debug(std::string&, const TimeOrderedScoreBoardEntry<SystemTimeForOldest>&,
                           std::string_view);
template void append_debug(std::string&, const TimeOrderedScoreBoardEntry<SystemTimeForYoungest>&,
                           std::string_view);
template void append_debug(std::string&, const SizeOrderedScoreBoardEntry<FileSizeForLargest>&,
                           std::string_view);
template void append_debug(std::string&, const SizeOrderedScoreBoardEntry<FileSizeForSmallest>&,
                           std::string_view);

}  // namespace mordavine
