// The program's exit statuses, and its one way out when an invariant is broken: a line on
// standard error and the internal-failure status. Invariant: that way out allocates nothing and
// runs no destructor, so it works however broken the state that called it.
#pragma once

namespace mordavine {

enum class ExitStatus : int { Success = 0, Failure = 1, Refused = 2, InternalFailure = 101 };

// Writes "mordavine: internal error: " + what to standard error without allocating and ends
// the process with the internal-failure status.
[[noreturn]] void internal_failure(const char* what);

}  // namespace mordavine
