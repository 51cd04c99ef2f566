// Process start-up and the guard around a program's body: the settings every ending relies on,
// and the one place where an escaped exception becomes an internal failure.
// Invariant: no ending of the process is a signal, an abort or a core dump.
#pragma once

#include "base/internal_failure.hpp"

namespace mordavine {

// Ignores the broken-pipe signal and opens each closed standard descriptor on /dev/null.
void start_up_process();

// Starts the process up, runs body and returns its status; an escaped exception or a call to
// std::terminate ends the process as an internal failure.
int guarded_main(int (*body)(int, char**), int argc, char** argv);

}  // namespace mordavine
