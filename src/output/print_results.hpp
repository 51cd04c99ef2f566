// Result printing: the ranked list as one output text, written to standard output at once.
// Invariant: the whole text exists before the first byte goes out; a failed write is an error.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/cfg.hpp"
#include "base/result_entry.hpp"
#include "base/run_error.hpp"

namespace mordavine {

// The complete output text for the requested items: the JSON document when Json is set, else
// the exact path bytes each ended by NUL when Nulls is set, else one line per entry with the
// fields size, ISO time, Unix time and rendered path, in that order, joined by one space.
Result<std::string> build_output_text(const Cfg& cfg, std::span<const ResultEntry> entries);

// Builds the text, releases the list, and hands the text to descriptor 1 in one write-all call.
Status print_results(const Cfg& cfg, std::vector<ResultEntry> entries);

}  // namespace mordavine
