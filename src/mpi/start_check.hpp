// Before the search, every process opens each start directory by its path and compares it with
// what the first process opened there: a start missing on a host, or another directory there
// than on the first process's host, ends the job as an error rather than as a search of part of
// the tree. Invariant: every process gets the same verdict, the failure of the lowest rank at
// the earliest start directory.
#pragma once

#include <mpi.h>

#include "base/cfg.hpp"
#include "base/run_error.hpp"

namespace mordavine {

// Collective over comm.
Status check_starts_on_every_host(const Cfg& cfg, MPI_Comm comm);

}  // namespace mordavine
