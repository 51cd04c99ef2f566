// Refusal forms of the command line and their rendering.
// Invariant: option names in refusals are the table's long forms; values are shown unchanged.
#include "program/refusal.hpp"

#include <array>
#include <initializer_list>

#include "program/jaro.hpp"

namespace mordavine {

namespace {

// The parts are views, so literals, names and the result of a nested concat mix in one braced
// list. Nothing is copied until the loop, which runs while temporaries in the caller's expression
// still live.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text.append(part);
    return text;
}

Refusal unexpected_argument(std::string_view word, std::optional<std::string> tip) {
    // A tip from the caller wins. Without one, a word "-x" gets "to pass '-x' as a value, use '--
    // -x'".
    if (!tip) tip = concat({"to pass '", word, "' as a value, use '-- ", word, "'"});
    return {concat({"unexpected argument '", word, "' found"}), std::move(tip), true};
}

}  // namespace

Refusal unknown_long_option(std::string_view name) {
    // Filled in table order, so the index that most_similar returns can be used on names directly.
    std::array<std::string_view, kOptionTable.size()> names;
    for (std::size_t i = 0; i < kOptionTable.size(); ++i) names[i] = kOptionTable[i].long_name;
    std::optional<std::string> tip;
    // With no similar name the tip stays empty, and unexpected_argument puts in its own advice
    // about '--'.
    if (const auto similar = most_similar(name, names))
        tip = concat({"a similar argument exists: '--", names[*similar], "'"});
    return unexpected_argument(concat({"--", name}), std::move(tip));
}

Refusal unknown_short_option(std::string_view letter) {
    return unexpected_argument(concat({"-", letter}), std::nullopt);
}

Refusal missing_start_directory() {
    return {concat({"the following required arguments were not provided:\n  ",
                    kStartdirsEntry.display}),
            std::nullopt, true};
}

Refusal missing_value(const OptionEntry& option) {
    std::string message =
        concat({"a value is required for '", long_form(option), "' but none was supplied"});
    // An option without listed values keeps the one-line message; otherwise the values follow on
    // an indented second line.
    if (!option.possible_values.empty())
        message.append(concat({"\n  ", possible_values_text(option)}));
    return {std::move(message), std::nullopt, false};
}

Refusal invalid_value(const OptionEntry& option, std::string_view value) {
    std::optional<std::string> tip;
    // The index refers to possible_values itself; no match leaves the refusal without a tip.
    if (const auto similar = most_similar(value, option.possible_values))
        tip = concat({"a similar value exists: '", option.possible_values[*similar], "'"});
    return {concat({"invalid value '", value, "' for '", long_form(option), "'\n  ",
                    possible_values_text(option)}),
            std::move(tip), false};
}

// Opens like invalid_value, but the reason follows a colon on the same line, and there is no list
// of values or tip.
Refusal invalid_number(const OptionEntry& option, std::string_view value, std::string_view reason) {
    return {concat({"invalid value '", value, "' for '", long_form(option), "': ", reason}),
            std::nullopt, false};
}

Refusal used_twice(const OptionEntry& option) {
    return {concat({"the argument '", long_form(option), "' cannot be used multiple times"}),
            std::nullopt, true};
}

Refusal unexpected_value(const OptionEntry& option, std::string_view value) {
    return {concat({"unexpected value '", value, "' for '", long_form(option),
                    "' found; no more were expected"}),
            std::nullopt, true};
}

Refusal invalid_utf8() {
    return {"invalid UTF-8 was detected in one or more arguments", std::nullopt, true};
}

std::string usage_line(std::string_view usage_name) {
    return concat({"Usage: ", usage_name, " [OPTIONS] ", kStartdirsEntry.display});
}

// Each part after the message brings its own leading newline, so one empty line separates the
// parts whichever are left out. The invalid UTF-8 refusal, with usage but no tip, gives the error
// line, an empty line, the usage line, an empty line and the pointer to '--help'.
std::string render_refusal(const Refusal& refusal, std::string_view usage_name) {
    std::string text = concat({"error: ", refusal.message, "\n"});
    if (refusal.tip) text.append(concat({"\n  tip: ", *refusal.tip, "\n"}));
    if (refusal.with_usage) text.append(concat({"\n", usage_line(usage_name), "\n"}));
    text.append("\nFor more information, try '--help'.\n");
    return text;
}

}  // namespace mordavine
