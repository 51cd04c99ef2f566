// Debug text: one-line rendering of records, optionals, lists, sets, quoted texts and paths.
// Invariant: the result is one line of valid UTF-8 whatever the input bytes.
#pragma once

#include <string>
#include <string_view>

namespace mordavine {

// A text value in double quotes: \" \\ \t \r \n \0 escaped, other characters that are not
// printable and Grapheme_Extend (combining) characters as \u{hex} in lower case; a single quote
// is not escaped. A byte that is not part of valid UTF-8 is written as \x and two upper-case
// hexadecimal digits, as in a path.
void append_debug_text(std::string& out, std::string_view text);

// A path value: as a text value, but a single quote is written \'. Each byte that is not part
// of valid UTF-8 is written as \x and two upper-case hexadecimal digits.
void append_debug_path(std::string& out, std::string_view bytes);

std::string debug_text(std::string_view text);
std::string debug_path(std::string_view bytes);

// A list of paths: ["a", "b"]. Paths is any range of string-like values, in its own order.
template <class Paths>
void append_debug_path_list(std::string& out, const Paths& paths);

// A set of paths: {"a", "b"}, the members in the range's order (a set has none of its own).
template <class Paths>
void append_debug_path_set(std::string& out, const Paths& paths);

template <class Paths>
std::string debug_path_list(const Paths& paths) {
    std::string out;
    append_debug_path_list(out, paths);
    return out;
}

template <class Paths>
std::string debug_path_set(const Paths& paths) {
    std::string out;
    append_debug_path_set(out, paths);
    return out;
}

// Builds a record, Name { field: value, other: value }: each field() call writes the separator
// and "name: " and hands back the text for the caller to append the value; close() ends it.
class DebugRecord {
  public:
    DebugRecord(std::string& out, std::string_view type_name);
    std::string& field(std::string_view name);
    void close();

  private:
    std::string& out_;
    bool first_ = true;
};

// An optional value: Some(value) or None. append_value(out, value) writes the value.
template <class Optional, class AppendValue>
void append_debug_optional(std::string& out, const Optional& value, AppendValue append_value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append_value(out, *value);
    out += ')';
}

// Any sequence between open and close, elements separated by ", ".
template <class Range, class AppendItem>
void append_debug_sequence(std::string& out, char open, char close, const Range& items,
                           AppendItem append_item) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        append_item(out, item);
    }
    out += close;
}

template <class Paths>
void append_debug_path_list(std::string& out, const Paths& paths) {
    append_debug_sequence(out, '[', ']', paths,
                          [](std::string& o, std::string_view p) { append_debug_path(o, p); });
}

template <class Paths>
void append_debug_path_set(std::string& out, const Paths& paths) {
    append_debug_sequence(out, '{', '}', paths,
                          [](std::string& o, std::string_view p) { append_debug_path(o, p); });
}

}  // namespace mordavine
