// The command's declarative option table: names, letters, values, defaults and help texts.
// Invariant: this is the only place that knows the options; parsing, help, refusals and tips walk
// it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mordavine {

inline constexpr std::string_view kCommandName = "mordavine";
inline constexpr std::string_view kCommandVersion = MORDAVINE_VERSION;
inline constexpr std::string_view kAboutText =
    "Finds newest/oldest/smallest/largest files in a directory structure.";

// In table order: an option's id is its index in kOptionTable.
enum class OptionId : std::uint8_t {
    Attribute,
    Directories,
    Number,
    Exclude,
    Include,
    Output,
    Return,
    Weird,
    Xdev,
    Help,
    Version,
};

enum class OptionKind : std::uint8_t {
    Flag,     // takes no value; true when given
    Value,    // takes exactly one value
    Help,     // prints the help screen and ends the reading
    Version,  // prints the version text and ends the reading
};

// How a value (given or default) is checked while the command line is read.
enum class ValueRule : std::uint8_t {
    AnyText,
    PossibleValues,   // must equal one of possible_values
    UnsignedDecimal,  // converted to an unsigned 64-bit number
};

struct OptionEntry {
    OptionId id;
    char short_name;
    std::string_view long_name;    // without the dashes
    std::string_view placeholder;  // "<number>"; empty when the option takes no value
    std::optional<std::string_view> default_value;
    ValueRule rule;
    std::span<const std::string_view> possible_values;  // in the order help shows them
    std::string_view help;  // may hold line breaks; each line is wrapped on its own
    OptionKind kind;
};

struct PositionalEntry {
    std::string_view display;  // the entry's left column and the usage's last word
    std::string_view help;
};

inline constexpr std::string_view kAttributeValues[] = {"", "accessed", "created", "modified"};
inline constexpr std::string_view kReturnValues[] = {"largest", "oldest", "smallest", "youngest"};

// One option per entry, in the order of the help screen.
// clang-format off
inline constexpr std::array<OptionEntry, 11> kOptionTable = {{
    {OptionId::Attribute, 'a', "attribute", "<attribute>", "", ValueRule::PossibleValues,
     kAttributeValues,
     "Which time attribute to sort on; default is 'modified'",
     OptionKind::Value},
    {OptionId::Directories, 'd', "directories", "", std::nullopt, ValueRule::AnyText, {},
     "Evaluate also directories(not only files)",
     OptionKind::Flag},
    {OptionId::Number, 'n', "number", "<number>", "10", ValueRule::UnsignedDecimal, {},
     "Number of directory entries to return",
     OptionKind::Value},
    {OptionId::Exclude, 'e', "exclude", "<exclude>", std::nullopt, ValueRule::AnyText, {},
     "A regular expression which the path must NOT match in order for the file to be evaluated; "
     "the regular expression dialect is that of RE2",
     OptionKind::Value},
    {OptionId::Include, 'i', "include", "<include>", std::nullopt, ValueRule::AnyText, {},
     "A regular expression which the path must match in order for the file to be evaluated; the "
     "regular expression dialect is that of RE2",
     OptionKind::Value},
    {OptionId::Output, 'o', "output", "<output>", "ip", ValueRule::AnyText, {},
     "What to output about each file: i=ISO time, j=json, p=human readable path, u=unixtime, "
     "b=size(bytes), 0=print0\n"
     "'0' cannot be combined with other output elements; it means that output should be handled "
     "like the find utility does with its -print0 argument: Record separator is the null "
     "character instead of newline\n"
     "'j' means JSON and cannot be combined with other output elements; resulting JSON will "
     "contain time, path, and size\n"
     "'p' will replace problematic charaters (newlines, the bell char, etc) in paths with the "
     "Unicode control pictures or caret escaped charaters, depending on the capabilities of the "
     "environment",
     OptionKind::Value},
    {OptionId::Return, 'r', "return", "<return>", "youngest", ValueRule::PossibleValues,
     kReturnValues,
     "What to sort on: oldest, youngest, largest, or smallest",
     OptionKind::Value},
    {OptionId::Weird, 'w', "weird", "", std::nullopt, ValueRule::AnyText, {},
     "Accept weird option combinations",
     OptionKind::Flag},
    {OptionId::Xdev, 'x', "xdev", "", std::nullopt, ValueRule::AnyText, {},
     "Do not descend directories on other filesystems",
     OptionKind::Flag},
    {OptionId::Help, 'h', "help", "", std::nullopt, ValueRule::AnyText, {},
     "Print help",
     OptionKind::Help},
    {OptionId::Version, 'V', "version", "", std::nullopt, ValueRule::AnyText, {},
     "Print version",
     OptionKind::Version},
}};
// clang-format on

inline constexpr PositionalEntry kStartdirsEntry = {
    "<startdirs>...",
    "Which directory to start in; multiple start directories may be stated, separated by spaces"};

inline constexpr std::size_t option_index(OptionId id) {
    return static_cast<std::size_t>(id);
}

// The option with this long name (without dashes), or nullptr.
const OptionEntry* find_long_option(std::string_view name);

// The option with this short letter, or nullptr.
const OptionEntry* find_short_option(std::string_view letter);

// "--number <number>", "--xdev": how refusals name an option.
std::string long_form(const OptionEntry& option);

// "-n, --number <number>", "-d, --directories": the option's left column on the help screen.
std::string help_left_column(const OptionEntry& option);

// A default or possible value as help and refusals show it: in double quotes when it holds
// white space.
std::string shown_value(std::string_view value);

// "[possible values: largest, oldest, smallest, youngest]"
std::string possible_values_text(const OptionEntry& option);

}  // namespace mordavine
