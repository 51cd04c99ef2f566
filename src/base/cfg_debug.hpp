// Debug text of the configuration record, its enumerations, the output item set and the
// compiled expressions, for the "cfg: " log line. Invariant: one line, fields in declared order.
#pragma once

#include <string>
#include <string_view>

#include "base/cfg.hpp"

namespace mordavine {

// The variant names, as the debug text shows them (Modified, Youngest, TimeISO, ...).
std::string_view name_of(TimeAttribute attribute);
std::string_view name_of(ResultOrder order);
std::string_view name_of(OutputItem item);

// OutputCombo { output_items: {TimeISO, Path} }
void append_debug(std::string& out, const OutputCombo& combo);
// Regex("a\\.b"): the source text in debug quotes.
void append_debug(std::string& out, const Regex& regex);
// Cfg { directories: false, exclude: None, ... xdev: false }
void append_debug(std::string& out, const Cfg& cfg);

std::string cfg_debug_text(const Cfg& cfg);

}  // namespace mordavine
