// Path rendering: control characters of a path made visible, in pictures or ASCII escapes.
// Invariant: a rendered path holds no C0, DEL or C1 control; valid UTF-8 stays valid UTF-8.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mordavine {

// Returns the value of an environment variable, or nullptr when it does not exist.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The decision itself, with the terminal answer and the environment given from outside.
bool decide_unicode_support(bool stdout_is_terminal, const EnvironmentLookup& lookup);

// The decision for this process: standard output's terminal state and the real environment.
bool detect_unicode_support();

// Appends text with every control character replaced: by its control picture (U+2400 block)
// when unicode_supported, by an ASCII escape otherwise; C1 controls by \u{hex} in both modes.
void append_rendered_path(std::string& out, std::string_view text, bool unicode_supported);

std::string render_path(std::string_view text, bool unicode_supported);

}  // namespace mordavine
