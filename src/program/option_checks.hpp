// check_option_combinations: refuses option combinations that are likely mistakes.
// Invariant: reads Cfg only; at most one refusal, the first in check order.
#pragma once

#include "base/cfg.hpp"
#include "base/run_error.hpp"

namespace mordavine {

Status check_option_combinations(const Cfg& cfg);

}  // namespace mordavine
