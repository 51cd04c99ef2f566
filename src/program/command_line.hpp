// Reading the command line into the parsed option values, or into the text that ends the
// process instead (help, version, refusal).
// Invariant: words are read left to right and the first that ends the reading decides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace mordavine {

// The option values with their defaults filled in; every value with fixed possible values is
// one of them, and every text is valid UTF-8.
struct ParsedOptions {
    std::string attribute;
    bool directories = false;
    std::uint64_t number = 0;
    std::optional<std::string> exclude;
    std::optional<std::string> include;
    std::string output;
    std::string return_order;
    bool weird = false;
    bool xdev = false;
    std::vector<std::string> startdirs;  // never empty
};

// What the process writes before it ends: help and version on standard output with status 0,
// a refusal on standard error with status 2.
struct CommandLineEnding {
    std::string text;
    bool to_stderr = false;
    int status = 0;
};

// Reads the process's command line; the help width comes from the terminals or COLUMNS.
std::variant<ParsedOptions, CommandLineEnding> parse_command_line(int argc,
                                                                  const char* const* argv);

// Reads args (args[0] is the invocation name) with the given help width.
std::variant<ParsedOptions, CommandLineEnding> parse_command_line(std::span<const std::string> args,
                                                                  int width);

}  // namespace mordavine
