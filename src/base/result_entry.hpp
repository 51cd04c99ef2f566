// ResultEntry: one record of the ranked list that the search hands to the output.
// Invariant: path is valid UTF-8 (the plain text of path_bytes); path_bytes are the exact bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/system_time.hpp"

namespace mordavine {

struct ResultEntry {
    std::string path;        // plain text, for the line and JSON forms
    std::string path_bytes;  // the exact bytes, for the NUL-separated form
    SystemTime timeattr;
    std::uint64_t size_b = 0;
};

}  // namespace mordavine
