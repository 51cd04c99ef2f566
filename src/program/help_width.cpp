// Help width detection from the terminals of the standard descriptors and from COLUMNS.
// Invariant: an unusable source is skipped, never an error.
#include "program/help_width.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace mordavine {

std::optional<std::size_t> width_from_columns(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    constexpr std::size_t kTooWide = 65536;
    std::size_t number = 0;
    for (const char c : std::string_view(value)) {
        if (c < '0' || c > '9') return std::nullopt;
        // Saturating, so that a long run of digits cannot overflow into a small width.
        number = std::min(number * 10 + static_cast<std::size_t>(c - '0'), kTooWide);
    }
    if (number == 0 || number == kTooWide) return std::nullopt;
    return number;
}

std::size_t help_width() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        winsize size{};
        if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    }
    return width_from_columns(std::getenv("COLUMNS")).value_or(kDefaultHelpWidth);
}

}  // namespace mordavine
