// build_cfg: turns the parsed option texts into the typed run configuration.
// Invariant: the steps run in a fixed order and the first failure is the only one reported.
#pragma once

#include "base/cfg.hpp"
#include "base/run_error.hpp"
#include "program/command_line.hpp"

namespace mordavine {

// Compiles exclude, then include; parses the output letters, the result order, takes the start
// directories, parses the time attribute, and copies the rest. unicode_supported starts false.
Result<Cfg> build_cfg(const ParsedOptions& options);

}  // namespace mordavine
