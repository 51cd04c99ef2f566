// The progress line's text, built and cut to a width.
// Invariant: only whole characters are cut off, so the text stays valid UTF-8.
#include "output/progress_text.hpp"

#include <fmt/format.h>

#include "base/plain_text.hpp"
#include "output/path_rendering.hpp"

namespace mordavine {

namespace {

constexpr std::string_view kSeparator = ": ";

std::size_t columns_of_character(unsigned char lead) {
    return lead < 0x80 ? 1 : 2;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The longest ending of a valid UTF-8 text that takes at most columns.
std::string_view tail_within(std::string_view text, std::size_t columns) {
    std::size_t begin = text.size();
    std::size_t used = 0;
    while (begin > 0) {
        std::size_t lead = begin - 1;
        while (lead > 0 && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
        used += columns_of_character(static_cast<unsigned char>(text[lead]));
        if (used > columns) break;
        begin = lead;
    }
    return text.substr(begin);
}

std::string_view plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return count == 1 ? one : many;
}

// The figures in as much detail as fits in limit columns: a narrow terminal loses the rate
// first, then the directories, and only then is the text cut.
std::string figures_text(const ProgressFigures& figures, std::size_t limit) {
    const std::string entries =
        grouped(figures.entries) + " " + std::string(plural(figures.entries, "entry", "entries"));
    const std::string time = elapsed_text(figures.elapsed_ns);
    std::string text = fmt::format("{}, {} {} in {}", entries, grouped(figures.directories),
                                   plural(figures.directories, "directory", "directories"), time);
    if (figures.elapsed_ns > 0) {
        const double rate =
            static_cast<double>(figures.entries) * 1e9 / static_cast<double>(figures.elapsed_ns);
        const std::string with_rate =
            fmt::format("{} ({} entries/s)", text, grouped(static_cast<std::uint64_t>(rate)));
        if (with_rate.size() <= limit) return with_rate;
    }
    if (text.size() <= limit) return text;
    text = entries + " in " + time;
    if (text.size() <= limit) return text;
    return entries.substr(0, limit);  // all ASCII, so any cut is between characters
}

}  // namespace

std::size_t columns_at_most(std::string_view text) {
    std::size_t columns = 0;
    for (const char byte : text) {
        const auto b = static_cast<unsigned char>(byte);
        if (!is_continuation(b)) columns += columns_of_character(b);
    }
    return columns;
}

std::string grouped(std::uint64_t count) {
    const std::string digits = fmt::format("{}", count);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string elapsed_text(std::int64_t elapsed_ns) {
    const std::int64_t tenths = elapsed_ns > 0 ? elapsed_ns / 100'000'000 : 0;
    const std::int64_t seconds = tenths / 10;
    if (seconds < 60) return fmt::format("{}.{} s", seconds, tenths % 10);
    if (seconds < 3600) return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
    return fmt::format("{} h {:02} min", seconds / 3600, seconds / 60 % 60);
}

std::string progress_text(const ProgressFigures& figures, std::string_view directory,
                          std::size_t columns, bool unicode_supported) {
    const std::size_t limit = columns > 0 ? columns - 1 : 0;
    std::string text = figures_text(figures, limit);
    const std::size_t room = limit - text.size();
    if (directory.empty() || room <= kSeparator.size()) return text;
    std::string scratch;
    std::string rendered;
    append_rendered_path(rendered, plain_text(directory, scratch), unicode_supported);
    const std::size_t name_room = room - kSeparator.size();
    text += kSeparator;
    if (columns_at_most(rendered) <= name_room) return text + rendered;
    // The end of a path says more about where the walk is than its start.
    const std::string_view ellipsis = unicode_supported ? "\u2026" : "...";
    const std::size_t ellipsis_columns = columns_at_most(ellipsis);
    if (name_room <= ellipsis_columns) {
        text.resize(text.size() - kSeparator.size());
        return text;
    }
    text += ellipsis;
    text += tail_within(rendered, name_room - ellipsis_columns);
    return text;
}

}  // namespace mordavine
