// The path filters: the exclude and include expressions searched in a path's plain text.
// Invariant: each expression runs at most once per path, unanchored, and only its yes-or-no
// answer is used.
#pragma once

#include <string>
#include <string_view>

#include "driver/cfg.hpp"

namespace mordavine {

// False when exclude matches, or when include is set and does not match. scratch receives the
// decoded text only when the path is not valid UTF-8.
bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes, std::string& scratch);

bool path_passes_filters(const Cfg& cfg, std::string_view path_bytes);

}  // namespace mordavine
