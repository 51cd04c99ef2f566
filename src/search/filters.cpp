// The path filters on the lossy plain text of the whole path.
// Invariant: valid UTF-8 paths are matched in place, without a copy.
#include "search/filters.hpp"

#include <re2/re2.h>

#include "driver/plain_text.hpp"

namespace mordavine {

bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes, std::string& scratch) {
    if (!cfg.exclude && !cfg.include) return true;
    const std::string_view text = plain_text(path_bytes, scratch);
    const re2::StringPiece piece(text.data(), text.size());
    if (cfg.exclude && RE2::PartialMatch(piece, *cfg.exclude->compiled)) return false;
    if (!cfg.include) return true;
    return RE2::PartialMatch(piece, *cfg.include->compiled);
}

bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes) {
    std::string scratch;
    return path_passes_filters(cfg, path_bytes, scratch);
}

}  // namespace mordavine
