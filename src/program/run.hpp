// run: the run sequence from log set-up to the final write, and its outcome as a status.
// Invariant: steps run in a fixed order and the first RunError ends the run.
#pragma once

#include "base/cfg.hpp"
#include "base/internal_failure.hpp"
#include "base/run_error.hpp"
#include "program/command_line.hpp"

namespace mordavine {

// Runs the whole program on its command line and returns the process's exit status. A RunError
// is reported here as "Error: " + message on standard error.
int run_main(int argc, char** argv);

// The steps before the search: the configuration, its checks, the start directories, the "cfg: "
// line and the terminal capabilities. The Cfg returned is ready for the search.
Result<Cfg> prepare_cfg(const ParsedOptions& options);

// Writes "Error: " + message to standard error; returns the status of a reported error.
int report(const RunError& error);

// Writes help, version or a refusal where it belongs; returns the status it ends with.
int finish_command_line(const CommandLineEnding& ending);

}  // namespace mordavine
