// Configuration building: expressions compiled with RE2, output letters, order and time words.
// Invariant: quoted values in messages are inserted unchanged; a compile error's text is kept
// as the cause and never shown.
#include "program/build_cfg.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <re2/re2.h>

#include "base/plain_text.hpp"

namespace mordavine {

namespace {

// Turns the option texts into typed settings by looking them up in fixed tables and compiling the
// two expressions. Each helper hands back either a value or a failure, and build_cfg tests for
// failure before it takes the value, returning at the first one. The Cfg being filled is local to
// the call, so a caller gets a complete configuration or an error, never a half-filled one.
struct OutputLetter {
    char32_t letter;
    OutputItem item;
};

constexpr std::array<OutputLetter, 6> kOutputLetters = {{
    {U'0', OutputItem::Nulls},
    {U'j', OutputItem::Json},
    {U'p', OutputItem::Path},
    {U'b', OutputItem::SizeBytes},
    {U'i', OutputItem::TimeISO},
    {U'u', OutputItem::TimeUnix},
}};

constexpr std::array<std::pair<std::string_view, ResultOrder>, 4> kResultOrderWords = {{
    {"oldest", ResultOrder::Oldest},
    {"youngest", ResultOrder::Youngest},
    {"largest", ResultOrder::Largest},
    {"smallest", ResultOrder::Smallest},
}};

// The empty word must stay in this table: the command-line reader passes "" when no attribute was
// given, and without the entry such a run would end as an invalid attribute.
constexpr std::array<std::pair<std::string_view, TimeAttribute>, 4> kTimeAttributeWords = {{
    {"accessed", TimeAttribute::Accessed},
    {"created", TimeAttribute::Created},
    {"modified", TimeAttribute::Modified},
    {"", TimeAttribute::Unset},
}};

// Matches the whole word exactly, case included, so "Oldest" or "old" gives nothing; the caller
// words the error.
template <class Enum, std::size_t N>
std::optional<Enum> from_word(const std::array<std::pair<std::string_view, Enum>, N>& words,
                              std::string_view word) {
    for (const auto& [text, value] : words) {
        if (text == word) return value;
    }
    return std::nullopt;
}

Result<std::optional<Regex>> compile_expression(const std::optional<std::string>& text,
                                                const char* context) {
    // An absent option succeeds with an empty optional. An empty pattern is different: it is
    // compiled, and matches any text.
    if (!text) return std::optional<Regex>();
    RE2::Options options;  // UTF-8 and case-sensitive by default
    // RE2 would otherwise log a bad pattern itself, besides the error returned below.
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(*text, options);
    // The RE2 constructor does not throw on a bad pattern, so this test must come before the
    // object is used.
    if (!compiled->ok())
        return RunError::with_context(context, RunError::from_message(compiled->error()));
    return std::optional<Regex>(Regex{*text, std::move(compiled)});
}

Result<OutputCombo> parse_output_letters(std::string_view letters) {
    // The command line hands over valid UTF-8 only; anything else is read as its plain text.
    std::string scratch;
    const std::string_view text = plain_text(letters, scratch);
    OutputCombo combo;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        // Decoding moves at past the whole character, which ends the loop and lets the error quote
        // it intact: in "j€" the euro sign starts at 1 and leaves at at 4, so three bytes are
        // quoted.
        const char32_t c = decode_utf8(text, at);
        const OutputLetter* found = nullptr;
        for (const OutputLetter& entry : kOutputLetters) {
            if (entry.letter == c) found = &entry;
        }
        if (found == nullptr) {
            return RunError::from_message("Unknown output flag '" +
                                          std::string(text.substr(start, at - start)) + "'");
        }
        combo.insert(found->item);
    }
    // Empty text never enters the loop and yields the default combo, not an error.
    return combo;
}

}  // namespace

Result<Cfg> build_cfg(const ParsedOptions& options) {
    Cfg cfg;

    auto exclude = compile_expression(options.exclude,
                                      "Invalid regular expression for the --exclude argument");
    if (!exclude) return exclude.error();
    cfg.exclude = std::move(exclude.value());

    auto include = compile_expression(options.include,
                                      "Invalid regular expression for the --include argument");
    if (!include) return include.error();
    cfg.include = std::move(include.value());

    auto combo = parse_output_letters(options.output);
    if (!combo) return combo.error();
    cfg.output_combo = combo.value();

    // This table has no empty word, so an empty order is refused here, unlike an empty time
    // attribute.
    const auto order = from_word(kResultOrderWords, options.return_order);
    if (!order)
        return RunError::from_message("Unknown result order '" + options.return_order + "'");
    cfg.result_order = *order;

    cfg.startdirs = options.startdirs;

    const auto attribute = from_word(kTimeAttributeWords, options.attribute);
    if (!attribute)
        return RunError::from_message("Invalid time attribute '" + options.attribute + "'");
    cfg.time_attribute = *attribute;

    cfg.directories = options.directories;
    cfg.number = options.number;
    cfg.weird = options.weird;
    cfg.xdev = options.xdev;
    cfg.unicode_supported = false;
    return cfg;
}

}  // namespace mordavine
