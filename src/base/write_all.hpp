// write_all: hands a whole text to a file descriptor, in as many system writes as it takes.
// Invariant: success means every byte was accepted; any loss is a RunError.
#pragma once

#include <string_view>

#include "base/run_error.hpp"

namespace mordavine {

// Retries interrupted and short writes, and waits (poll) while a descriptor left non-blocking
// by whoever started the process cannot take more. A write accepted with zero bytes is the
// error "failed to write whole buffer"; any other failure is the operating-system error.
Status write_all(int fd, std::string_view text);

// Waits until fd can take more after a write answered EAGAIN. Returns 0, or the error number
// of the wait itself.
int wait_until_writable(int fd);

}  // namespace mordavine
