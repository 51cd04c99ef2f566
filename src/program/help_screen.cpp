// Help screen layout: about, usage, the Arguments and Options sections, wrapping and the rule
// that moves a crowded section's help texts below their names.
// Invariant: help texts of one section start in one column, or all on the next line at ten spaces.
#include "program/help_screen.hpp"

#include <algorithm>
#include <vector>

#include "program/option_table.hpp"

namespace mordavine {

namespace {

// The name of an entry starts at column 2 and its help two columns after the widest name of its
// section; when that leaves too little room, the section's help texts go to column 10 of the next
// line. render_help builds the entries, append_section picks the layout and append_wrapped breaks
// the texts.
constexpr std::size_t kEntryIndent = 2;
constexpr std::size_t kGap = 2;
constexpr std::size_t kNextLineIndent = 10;

struct HelpEntry {
    std::string left;
    std::string help;  // lines separated by line feeds, default and possible values appended
};

// The default and possible values join the end of the text, so they wrap with its last line:
// "Number of directory entries to return [default: 10]".
std::string option_help(const OptionEntry& option) {
    std::string help(option.help);
    if (option.kind == OptionKind::Value && option.default_value) {
        help.append(" [default: ");
        help.append(shown_value(*option.default_value));
        help.push_back(']');
    }
    if (!option.possible_values.empty()) {
        help.push_back(' ');
        help.append(possible_values_text(option));
    }
    return help;
}

// Lines are measured unwrapped, so a single one wider than the room makes the whole section fail.
bool fits_beside(const std::vector<HelpEntry>& entries, std::size_t column, std::size_t width) {
    // Without the check, a column past the width would wrap the unsigned subtraction round to a
    // huge room.
    const std::size_t room = width > column ? width - column : 0;
    for (const HelpEntry& entry : entries) {
        std::string_view rest = entry.help;
        while (true) {
            const std::size_t end = rest.find('\n');
            if (text_columns(rest.substr(0, end)) > room) return false;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return true;
}

void append_section(std::string& out, std::string_view heading,
                    const std::vector<HelpEntry>& entries, std::size_t width) {
    std::size_t widest = 0;
    for (const HelpEntry& entry : entries) widest = std::max(widest, text_columns(entry.left));
    // The widest option name, "-a, --attribute <attribute>", takes 27 columns, so the help column
    // is 31. The test below then compares 310 with four times the width: at 80 (320) help stays
    // beside the names, at 77 (308) the long texts push it below.
    const std::size_t column = kEntryIndent + widest + kGap;
    // A help column beyond 40 per cent of the width leaves too little room beside it.
    const bool next_line = column * 10 > width * 4 && !fits_beside(entries, column, width);

    out.append(heading);
    out.append(":\n");
    for (const HelpEntry& entry : entries) {
        out.append(kEntryIndent, ' ');
        out.append(entry.left);
        if (next_line) {
            out.push_back('\n');
            out.append(kNextLineIndent, ' ');
            append_wrapped(out, entry.help, kNextLineIndent, width);
        } else {
            // Cannot drop below kGap, since widest is the maximum over these entries. "-x, --xdev"
            // takes 10 columns and gets 31 - 2 - 10 = 19 spaces.
            out.append(column - kEntryIndent - text_columns(entry.left), ' ');
            append_wrapped(out, entry.help, column, width);
        }
    }
}

void append_wrapped_line(std::string& out, std::string_view line, std::size_t indent,
                         std::size_t width) {
    std::size_t at = indent;
    bool line_empty = true;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view word = line.substr(start, end - start);
        start = end + 1;
        // Runs of spaces yield empty words; dropping them shrinks each run to one space.
        if (word.empty()) continue;
        const std::size_t columns = text_columns(word);
        // The 1 is the separating space. At width 20 with 15 columns used, a four-letter word just
        // fits (15 + 1 + 4) and a five-letter one breaks the line. On an empty line no break is
        // made, or an overlong word would leave a blank line above it.
        if (!line_empty && at + 1 + columns > width) {
            out.push_back('\n');
            out.append(indent, ' ');
            at = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out.push_back(' ');
            ++at;
        }
        out.append(word);
        at += columns;
        line_empty = false;
    }
    out.push_back('\n');
}

}  // namespace

std::size_t text_columns(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts
        // characters: the two bytes of "é" count once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

void append_wrapped(std::string& out, std::string_view text, std::size_t indent,
                    std::size_t width) {
    bool first = true;
    while (true) {
        const std::size_t end = text.find('\n');
        if (!first) out.append(indent, ' ');
        append_wrapped_line(out, text.substr(0, end), indent, width);
        first = false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string render_help(std::string_view usage_name, std::size_t width) {
    std::string out;
    append_wrapped(out, kAboutText, 0, width);
    // append_wrapped has already ended the about text's line, so this line feed makes a blank one.
    out.append("\nUsage: ");
    out.append(usage_name);
    out.append(" [OPTIONS] ");
    out.append(kStartdirsEntry.display);
    out.append("\n\n");

    append_section(out, "Arguments",
                   {{std::string(kStartdirsEntry.display), std::string(kStartdirsEntry.help)}},
                   width);
    out.push_back('\n');

    std::vector<HelpEntry> options;
    for (const OptionEntry& option : kOptionTable)
        options.push_back({help_left_column(option), option_help(option)});
    // Each section chooses its layout alone: at width 60, Arguments keeps its help at column 18
    // (180 against 240) while Options moves below.
    append_section(out, "Options", options, width);
    return out;
}

}  // namespace mordavine
