// check_start_directories: refuses start directories named twice, then tests that each can
// be entered. Invariant: the list is never changed and the working directory stays as it was.
#pragma once

#include "base/cfg.hpp"
#include "base/run_error.hpp"

namespace mordavine {

Status check_start_directories(const Cfg& cfg);

}  // namespace mordavine
