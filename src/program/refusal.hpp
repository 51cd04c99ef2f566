// The refusals of a bad command line: each form's message, tip and usage line, and their text.
// Invariant: every refusal text starts "error: " and ends with the pointer to '--help'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "program/option_table.hpp"

namespace mordavine {

struct Refusal {
    std::string message;             // the first line after "error: ", possibly with more lines
    std::optional<std::string> tip;  // shown as "  tip: " + tip after an empty line
    bool with_usage = false;         // shows the usage line after an empty line
};

// A long option name (without dashes) that names no option; the tip names the most similar
// long option, help and version included.
Refusal unknown_long_option(std::string_view name);
// A short letter that names no option, shown as "-" + letter.
Refusal unknown_short_option(std::string_view letter);
Refusal missing_start_directory();
Refusal missing_value(const OptionEntry& option);
// A value outside the option's possible values; the tip names the most similar of them.
Refusal invalid_value(const OptionEntry& option, std::string_view value);
Refusal invalid_number(const OptionEntry& option, std::string_view value, std::string_view reason);
Refusal used_twice(const OptionEntry& option);
Refusal unexpected_value(const OptionEntry& option, std::string_view value);
Refusal invalid_utf8();

// "Usage: " + name + " [OPTIONS] <startdirs>..."
std::string usage_line(std::string_view usage_name);

std::string render_refusal(const Refusal& refusal, std::string_view usage_name);

}  // namespace mordavine
