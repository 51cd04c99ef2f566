// The path filters: the exclude and include expressions searched in a path's plain text.
// Invariant: each expression runs at most once per path, unanchored, on the whole path text,
// and only its yes-or-no answer is used.
#pragma once

#include <string>
#include <string_view>

#include "base/cfg.hpp"
#include "engine/entry_selection.hpp"

namespace re2 {
class RE2;
}

namespace mordavine {

// False when exclude matches, or when include is set and does not match. scratch receives the
// decoded text only when the path is not valid UTF-8.
bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes, std::string& scratch);

bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes);

// The plain text a filter matches: a directory's prefix, then the current name. Each thread
// that matches has its own: the scratch of the walk's selection.
using FilterText = SelectionScratch;

// The same filters for paths that arrive as a directory prefix and names, as a walk lists
// them: the prefix is checked and decoded once, and each name is only appended to it. The plain
// text of prefix + name is the plain text of the prefix followed by that of the name, because
// the prefix ends with a slash, where no UTF-8 sequence can continue. The const forms keep
// their text in the caller's FilterText, so that several threads can match at once.
class PathFilter {
  public:
    explicit PathFilter(const Cfg& cfg);

    // Whether an expression is set at all; without one every path passes.
    bool active() const { return exclude_ != nullptr || include_ != nullptr; }
    // prefix_bytes is empty or ends with a slash.
    void set_prefix(std::string_view prefix_bytes, FilterText& text) const;
    // path_passes_filters of prefix + name.
    bool passes(std::string_view name_bytes, FilterText& text) const;
    void set_prefix(std::string_view prefix_bytes) { set_prefix(prefix_bytes, own_); }
    bool passes(std::string_view name_bytes) { return passes(name_bytes, own_); }

  private:
    const re2::RE2* exclude_;
    const re2::RE2* include_;
    FilterText own_;
};

}  // namespace mordavine
