// run: the run sequence from log set-up to the final write, and its outcome as a status.
// Invariant: steps run in a fixed order and the first RunError ends the run.
#pragma once

#include "driver/run_error.hpp"

namespace mordavine {

enum class ExitStatus : int { Success = 0, Failure = 1, Refused = 2, InternalFailure = 101 };

// Runs the whole program on its command line and returns the process's exit status. A RunError
// is reported here as "Error: " + message on standard error.
int run_main(int argc, char** argv);

}  // namespace mordavine
