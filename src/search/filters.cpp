// The path filters on the lossy plain text of the whole path.
// Invariant: valid UTF-8 paths are matched without decoding; a prefix is checked once.
#include "search/filters.hpp"

#include <re2/re2.h>

#include "base/plain_text.hpp"

namespace mordavine {

namespace {

bool passes(const RE2* exclude, const RE2* include, std::string_view text) {
    const re2::StringPiece piece(text.data(), text.size());
    if (exclude != nullptr && RE2::PartialMatch(piece, *exclude)) return false;
    return include == nullptr || RE2::PartialMatch(piece, *include);
}

}  // namespace

bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes, std::string& scratch) {
    if (!cfg.exclude && !cfg.include) return true;
    return passes(cfg.exclude ? cfg.exclude->compiled.get() : nullptr,
                  cfg.include ? cfg.include->compiled.get() : nullptr,
                  plain_text(path_bytes, scratch));
}

bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes) {
    std::string scratch;
    return path_passes_filters(cfg, path_bytes, scratch);
}

PathFilter::PathFilter(const Cfg& cfg)
    : exclude_(cfg.exclude ? cfg.exclude->compiled.get() : nullptr),
      include_(cfg.include ? cfg.include->compiled.get() : nullptr) {}

void PathFilter::set_prefix(std::string_view prefix_bytes, FilterText& text) const {
    text.text.clear();
    if (is_valid_utf8(prefix_bytes))
        text.text.append(prefix_bytes);
    else
        append_plain_text(text.text, prefix_bytes);
    text.prefix_size = text.text.size();
    // Room for the longest name's text (NAME_MAX bytes, each at worst a three-byte U+FFFD), so
    // that matching the names of a listing allocates nothing.
    text.text.reserve(text.prefix_size + 3 * 255);
}

bool PathFilter::passes(std::string_view name_bytes, FilterText& text) const {
    text.text.resize(text.prefix_size);
    if (is_valid_utf8(name_bytes))
        text.text.append(name_bytes);
    else
        append_plain_text(text.text, name_bytes);
    return mordavine::passes(exclude_, include_, text.text);
}

}  // namespace mordavine
