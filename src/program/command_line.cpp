// The command-line reader: walks the words left to right against the option table, fills the
// defaults and yields the parsed option values, or the text that ends the process.
// Invariant: each word is looked at once, so the work is linear in the length of the command line.
#include "program/command_line.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/plain_text.hpp"
#include "program/decimal_number.hpp"
#include "program/help_screen.hpp"
#include "program/help_width.hpp"
#include "program/option_table.hpp"
#include "program/refusal.hpp"

namespace mordavine {

namespace {

using Outcome = std::variant<ParsedOptions, CommandLineEnding>;
// Set when the word just read ends the reading.
using Stop = std::optional<CommandLineEnding>;

constexpr int kHelpStatus = 0;
constexpr int kRefusalStatus = 2;

// A word that starts with a dash and is not a lone dash: an option, a group or "--".
bool is_dash_word(std::string_view word) {
    return word.size() >= 2 && word[0] == '-';
}

// The last component of the invocation path when it is usable text, else the command's name.
std::string usage_name(std::span<const std::string> args) {
    if (args.empty()) return std::string(kCommandName);
    std::string_view path = args[0];
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::string(kCommandName);
    return std::string(name);
}

class CommandLineReader {
  public:
    CommandLineReader(std::span<const std::string> args, std::size_t width)
        : args_(args), width_(width), usage_name_(usage_name(args)) {}

    Outcome read() {
        bool options_ended = false;
        while (next_ < args_.size()) {
            const std::string& word = args_[next_++];
            if (!is_valid_utf8(word)) return refuse(invalid_utf8());
            if (options_ended || !is_dash_word(word)) {
                startdirs_.push_back(word);
                continue;
            }
            if (word == "--") {
                options_ended = true;
                continue;
            }
            const std::string_view body = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
            if (Stop stop = word[1] == '-' ? read_long(body) : read_short_group(body)) return *stop;
        }
        return finish();
    }

  private:
    CommandLineEnding refuse(const Refusal& refusal) const {
        return {render_refusal(refusal, usage_name_), true, kRefusalStatus};
    }

    // body is the word without its two dashes: a name, then possibly "=" and a value.
    Stop read_long(std::string_view body) {
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        const OptionEntry* option = find_long_option(name);
        if (option == nullptr) return refuse(unknown_long_option(name));
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = body.substr(equals + 1);
        return take(*option, attached);
    }

    // body is the word without its dash: flags, possibly ended by an option that takes a value.
    Stop read_short_group(std::string_view body) {
        std::size_t at = 0;
        while (at < body.size()) {
            const std::string_view letter = body.substr(at, utf8_sequence_length(body, at));
            at += letter.size();
            const OptionEntry* option = find_short_option(letter);
            if (option == nullptr) return refuse(unknown_short_option(letter));
            const std::string_view rest = body.substr(at);
            const bool equals_follows = !rest.empty() && rest[0] == '=';
            if (option->kind == OptionKind::Value) {
                if (rest.empty()) return take(*option, std::nullopt);
                return take(*option, equals_follows ? rest.substr(1) : rest);
            }
            // "-x=yes" gives a value to a flag, which is refused as "--xdev=yes" is.
            if (equals_follows) return take(*option, rest.substr(1));
            if (Stop stop = take(*option, std::nullopt)) return stop;
        }
        return std::nullopt;
    }

    Stop take(const OptionEntry& option, std::optional<std::string_view> attached) {
        const std::size_t index = option_index(option.id);
        switch (option.kind) {
            case OptionKind::Help:
            case OptionKind::Version:
                if (attached) return refuse(unexpected_value(option, *attached));
                if (option.kind == OptionKind::Help)
                    return CommandLineEnding{render_help(usage_name_, width_), false, kHelpStatus};
                return CommandLineEnding{
                    std::string(kCommandName) + " " + std::string(kCommandVersion) + "\n", false,
                    kHelpStatus};
            case OptionKind::Flag:
                if (attached) return refuse(unexpected_value(option, *attached));
                if (given_[index]) return refuse(used_twice(option));
                given_[index] = true;
                return std::nullopt;
            case OptionKind::Value:
                if (given_[index]) return refuse(used_twice(option));
                given_[index] = true;
                if (attached) return store_value(option, *attached);
                return take_next_word(option);
        }
        return std::nullopt;
    }

    // The value of an option that has none attached is the next word, unless that word is a
    // dash word: then the option has no value, and a dash word that names no option is refused
    // for that rather than for the missing value.
    Stop take_next_word(const OptionEntry& option) {
        if (next_ >= args_.size()) return refuse(missing_value(option));
        const std::string& word = args_[next_];
        if (!is_valid_utf8(word)) return refuse(invalid_utf8());
        if (is_dash_word(word)) {
            if (word != "--") {
                if (Stop stop = refuse_if_unknown(word)) return stop;
            }
            return refuse(missing_value(option));
        }
        ++next_;
        return store_value(option, word);
    }

    // Refuses a dash word whose first option is unknown, as reading it would.
    Stop refuse_if_unknown(std::string_view word) {
        if (word.starts_with("--")) {
            const std::string_view body = word.substr(2);
            const std::string_view name = body.substr(0, body.find('='));
            if (find_long_option(name) == nullptr) return refuse(unknown_long_option(name));
            return std::nullopt;
        }
        const std::string_view letter = word.substr(1, utf8_sequence_length(word, 1));
        if (find_short_option(letter) == nullptr) return refuse(unknown_short_option(letter));
        return std::nullopt;
    }

    // Checks and keeps a value, given or default.
    Stop store_value(const OptionEntry& option, std::string_view value) {
        switch (option.rule) {
            case ValueRule::AnyText:
                break;
            case ValueRule::PossibleValues: {
                const bool known = std::ranges::find(option.possible_values, value) !=
                                   option.possible_values.end();
                if (!known)
                    return refuse(value.empty() ? missing_value(option)
                                                : invalid_value(option, value));
                break;
            }
            case ValueRule::UnsignedDecimal: {
                const auto converted = parse_unsigned_decimal(value);
                if (const auto* reason = std::get_if<std::string_view>(&converted))
                    return refuse(invalid_number(option, value, *reason));
                number_ = std::get<std::uint64_t>(converted);
                break;
            }
        }
        values_[option_index(option.id)] = std::string(value);
        return std::nullopt;
    }

    Outcome finish() {
        for (const OptionEntry& option : kOptionTable) {
            if (option.kind != OptionKind::Value || given_[option_index(option.id)] ||
                !option.default_value)
                continue;
            if (Stop stop = store_value(option, *option.default_value)) return *stop;
        }
        if (startdirs_.empty()) return refuse(missing_start_directory());

        ParsedOptions parsed;
        parsed.attribute = value_of(OptionId::Attribute).value_or("");
        parsed.directories = given_[option_index(OptionId::Directories)];
        parsed.number = number_;
        parsed.exclude = value_of(OptionId::Exclude);
        parsed.include = value_of(OptionId::Include);
        parsed.output = value_of(OptionId::Output).value_or("");
        parsed.return_order = value_of(OptionId::Return).value_or("");
        parsed.weird = given_[option_index(OptionId::Weird)];
        parsed.xdev = given_[option_index(OptionId::Xdev)];
        parsed.startdirs = std::move(startdirs_);
        return parsed;
    }

    std::optional<std::string> value_of(OptionId id) const { return values_[option_index(id)]; }

    std::span<const std::string> args_;
    std::size_t width_;
    std::string usage_name_;
    std::size_t next_ = 1;
    std::array<bool, kOptionTable.size()> given_{};
    std::array<std::optional<std::string>, kOptionTable.size()> values_{};
    std::uint64_t number_ = 0;
    std::vector<std::string> startdirs_;
};

}  // namespace

std::variant<ParsedOptions, CommandLineEnding> parse_command_line(std::span<const std::string> args,
                                                                  int width) {
    const std::size_t columns = width < 1 ? 1 : static_cast<std::size_t>(width);
    return CommandLineReader(args, columns).read();
}

std::variant<ParsedOptions, CommandLineEnding> parse_command_line(int argc,
                                                                  const char* const* argv) {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    return parse_command_line(args, static_cast<int>(help_width()));
}

}  // namespace mordavine
