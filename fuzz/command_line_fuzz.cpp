// Fuzz target: arbitrary argument vectors (and help widths) through the command line, the
// configuration and the option checks.
// Invariant: every vector ends in help or version (status 0, standard output), a refusal
// (status 2, standard error), a run error, or a Cfg; never a crash.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cfg_debug.hpp"
#include "fuzz_check.hpp"
#include "program/build_cfg.hpp"
#include "program/command_line.hpp"
#include "program/option_checks.hpp"

namespace {

using mordavine::CommandLineEnding;
using mordavine::ParsedOptions;

// Splits each input into a help width and a list of words, runs parse_command_line on them and
// judges the outcome by the alternative it holds. A CommandLineEnding goes to check_ending, which
// tests the frame of a refusal and hands help texts to check_help for a second parse at the
// greatest width. ParsedOptions go to check_parsed, which carries them on through build_cfg and
// check_option_combinations. The checks return nothing, because a failed one aborts the process,
// and no state passes from one input to the next.
constexpr std::string_view kAbout =
    "Finds newest/oldest/smallest/largest files in a directory structure.\n";
// These literals are compared byte for byte with the program's texts, so a change of wording there
// has to be made here too.
constexpr std::string_view kVersion = "mordavine 4.1.9\n";
constexpr std::string_view kRefusalEnd = "\n\nFor more information, try '--help'.\n";

// The size test must come first: with a shorter text the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& values) {
    return std::ranges::find(values, value) != values.end();
}

// Drops spaces and line feeds but keeps tabs and everything else. "ab  cd\n ef" and "ab cd ef"
// both become "abcdef", so two wrappings compare equal while a lost or moved letter still shows.
std::string without_white_space(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

// The help at any width holds the words of the widest help, in order: wrapping only moves
// line breaks and indentation.
void check_help(const CommandLineEnding& ending, std::span<const std::string> args) {
    // The same words are parsed again at 65535, the largest width two bytes can give, so the only
    // difference between the two texts is the width.
    const auto widest = mordavine::parse_command_line(args, 65535);
    const auto* reference = std::get_if<CommandLineEnding>(&widest);
    // get_if gives null when the outcome is not an ending, so this check has to stand before the
    // uses of reference below.
    FUZZ_CHECK(reference != nullptr && reference->status == 0, "help at every width");
    FUZZ_CHECK(reference->text.starts_with(kAbout), "the help opens with the about text");
    FUZZ_CHECK(without_white_space(ending.text) == without_white_space(reference->text),
               "the width moves only white space");
    FUZZ_CHECK(ends_with(ending.text, "\n") && !ends_with(ending.text, "\n\n"),
               "the help ends with one line feed");
}

void check_ending(const CommandLineEnding& ending, std::span<const std::string> args) {
    FUZZ_CHECK(fuzz::valid_utf8(ending.text), "the text of an ending is valid UTF-8");
    if (ending.status == 0) {
        FUZZ_CHECK(!ending.to_stderr, "help and version go to standard output");
        // Status 0 covers two kinds of text. Whatever is not exactly the version line is held to
        // the rules for help.
        if (ending.text != kVersion) check_help(ending, args);
        return;
    }
    FUZZ_CHECK(ending.status == 2, "a refusal has status 2");
    FUZZ_CHECK(ending.to_stderr, "a refusal goes to standard error");
    FUZZ_CHECK(ending.text.starts_with("error: ") && ends_with(ending.text, kRefusalEnd),
               "the refusal's frame");
}

void check_parsed(const ParsedOptions& parsed) {
    // The empty string is an accepted attribute, whereas an order must always be one of the four
    // words.
    constexpr std::array<std::string_view, 4> kAttributes = {"", "accessed", "created", "modified"};
    constexpr std::array<std::string_view, 4> kOrders = {"largest", "oldest", "smallest",
                                                         "youngest"};
    FUZZ_CHECK(!parsed.startdirs.empty(), "at least one start directory");
    FUZZ_CHECK(one_of(parsed.attribute, kAttributes), "a possible attribute");
    FUZZ_CHECK(one_of(parsed.return_order, kOrders), "a possible order");
    for (const std::string& dir : parsed.startdirs) FUZZ_CHECK(fuzz::valid_utf8(dir), "UTF-8 dirs");
    FUZZ_CHECK(fuzz::valid_utf8(parsed.output), "UTF-8 output letters");

    const mordavine::Result<mordavine::Cfg> built = mordavine::build_cfg(parsed);
    // A failed build is a valid outcome as long as its message has one of the two known openings.
    // There is no Cfg to look at then, so the function ends here.
    if (!built) {
        const std::string& message = built.error().message();
        FUZZ_CHECK(message.starts_with("Invalid regular expression for the --") ||
                       message.starts_with("Unknown output flag '"),
                   "only the expressions and the output letters can fail");
        return;
    }
    const mordavine::Cfg& cfg = built.value();
    FUZZ_CHECK(cfg.number == parsed.number && cfg.startdirs == parsed.startdirs,
               "the values are taken over");
    const mordavine::Status checked = mordavine::check_option_combinations(cfg);
    // Both verdicts on the combination are accepted; only a refusal with an empty message fails.
    // The debug text below is checked even for a refused Cfg.
    FUZZ_CHECK(checked.ok() || !checked.error().message().empty(), "a refusal has its text");
    const std::string debug = mordavine::cfg_debug_text(cfg);
    FUZZ_CHECK(fuzz::valid_utf8(debug) && debug.find('\n') == std::string::npos,
               "the cfg line is one line of UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fewer than two bytes hold no width. Exactly two are enough: the rest is then empty and
    // yields one empty word.
    if (size < 2) return 0;
    // The first two bytes choose the help width (1 to 65535, as the width detection gives);
    // the rest is the argument vector, its words separated by NUL as in the process's memory.
    const int width = std::max(1, data[0] << 8 | data[1]);
    const std::string_view rest = fuzz::as_text(data + 2, size - 2);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rest.find('\0', start);
        // Without a further NUL, end is npos and the huge count is cut to what is left, so the
        // last word is kept. "a\0\0b" gives "a", "" and "b", and a NUL at the very end adds an
        // empty word.
        args.emplace_back(rest.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto outcome = mordavine::parse_command_line(args, width);
    if (const auto* ending = std::get_if<CommandLineEnding>(&outcome)) {
        check_ending(*ending, args);
    } else {
        check_parsed(std::get<ParsedOptions>(outcome));
    }
    return 0;
}
