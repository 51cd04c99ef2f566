// Work sharing between the processes of an MPI job: each process does its own pending items,
// and a process that runs dry asks the others in turn for part of theirs. A token passed round
// the ring, counting work messages sent and received, detects when no process has work left
// and none is in flight.
// Invariant: a process leaves only when the first process has seen a whole round in which
// every process was idle, no process received work, and every work message sent was received.
#pragma once

#include <mpi.h>

#include "mpi/directory_pass.hpp"
#include "mpi/work_item.hpp"

namespace mordavine {

// Runs pass over pending, and over whatever other processes of comm give this one, until the
// job has no work left. Messages travel on comm alone, so it should be a communicator of its
// own. The idle time is added to the pass's counts.
void share_work(MPI_Comm comm, DirectoryPass& pass, WorkList& pending);

}  // namespace mordavine
