// Look-ups and renderings over the option table.
// Invariant: every name and text here is derived from the table, never spelled out again.
#include "program/option_table.hpp"

namespace mordavine {

// Compares whole names, so an abbreviation such as "num" finds nothing. The pointer refers into
// kOptionTable itself and stays valid for the whole run.
const OptionEntry* find_long_option(std::string_view name) {
    for (const OptionEntry& option : kOptionTable) {
        if (option.long_name == name) return &option;
    }
    return nullptr;
}

const OptionEntry* find_short_option(std::string_view letter) {
    // Guards the read of letter[0] against empty text, and turns away a non-ASCII character, which
    // takes several bytes in UTF-8.
    if (letter.size() != 1) return nullptr;
    for (const OptionEntry& option : kOptionTable) {
        if (option.short_name == letter[0]) return &option;
    }
    return nullptr;
}

std::string long_form(const OptionEntry& option) {
    std::string text = "--";
    text.append(option.long_name);
    if (!option.placeholder.empty()) {
        text.push_back(' ');
        text.append(option.placeholder);
    }
    return text;
}

// Builds on long_form, so help and refusals spell an option alike; the help screen sizes its
// column from the widest result.
std::string help_left_column(const OptionEntry& option) {
    std::string text = "-";
    text.push_back(option.short_name);
    text.append(", ");
    text.append(long_form(option));
    return text;
}

// Adds quotes only around the value and escapes nothing inside it.
std::string shown_value(std::string_view value) {
    const bool has_space = value.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
    if (!has_space) return std::string(value);
    std::string quoted = "\"";
    quoted.append(value);
    quoted.push_back('"');
    return quoted;
}

// An option with no fixed values would give an empty list in brackets, so option_help checks for
// that before calling.
std::string possible_values_text(const OptionEntry& option) {
    std::string text = "[possible values: ";
    for (std::size_t i = 0; i < option.possible_values.size(); ++i) {
        if (i != 0) text.append(", ");
        text.append(shown_value(option.possible_values[i]));
    }
    text.push_back(']');
    return text;
}

}  // namespace mordavine
