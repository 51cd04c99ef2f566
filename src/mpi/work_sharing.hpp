// Work sharing between the processes of an MPI job: each process does its own pending items,
// and a process that runs dry asks the others in turn for part of theirs; a process asked while
// it walks hands over part of that walk when it has nothing pending to give. A token passed round
// the ring, counting work messages sent and received, detects when no process has work left
// and none is in flight.
// Invariant: a process leaves only when the first process has seen a whole round in which
// every process was idle, no process received work, and every work message sent was received.
#pragma once

#include <mpi.h>

#include "mpi/work_item.hpp"
#include "mpi/work_walk.hpp"

namespace mordavine {

// Runs walk over pending, and over whatever other processes of comm give this one, until the
// job has no work left. Messages travel on comm alone, so it should be a communicator of its
// own; walk must be watched when comm has more than one process. The idle time is added to the
// walk's counts.
void share_work(MPI_Comm comm, WorkWalk& walk, WorkList& pending);

}  // namespace mordavine
