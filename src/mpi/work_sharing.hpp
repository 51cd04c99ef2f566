// Work sharing between the processes of an MPI job: each process does its own pending items,
// and a process that runs dry asks another for part of theirs (the one the last answer named as
// having work, else the next in turn); a process asked while it walks hands over part of that
// walk when it has nothing pending to give. A token passed round
// the ring, counting work messages sent and received, detects when no process has work left
// and none is in flight.
// Invariant: a process leaves only when the first process has seen a whole round in which
// every process was idle, no process received work, and every work message sent was received.
#pragma once

#include <mpi.h>

#include "mpi/work_item.hpp"
#include "mpi/work_walk.hpp"

namespace mordavine {

// What one process did in the sharing, for the debug log.
struct SharingCounts {
    std::uint64_t items_given = 0;        // work items sent to other processes
    std::uint64_t items_taken = 0;        // work items received from them
    std::uint64_t asks_sent = 0;          // requests for work sent
    std::uint64_t asks_refused = 0;       // of those, answered with nothing
    std::uint64_t asks_answered = 0;      // requests of others answered, with work or without
    std::uint64_t messages_sent = 0;      // every message of the sharing, the token's included
    std::uint64_t messages_received = 0;  //
    double first_item_seconds = -1;       // from the sharing's start to the first item; -1: none
    double idle_seconds = 0;              // waiting for work after the first item
    double last_item_end_seconds = 0;     // when its last item ended
    double total_seconds = 0;             // the whole sharing, until the job's last message

    // The share of the time after the first item spent waiting for work; 1 with no item at all.
    double idle_share() const;
};

// Runs walk over pending, and over whatever other processes of comm give this one, until the
// job has no work left. Messages travel on comm alone, so it should be a communicator of its
// own; walk must be watched when comm has more than one process. A process that runs dry asks
// first_victim first (one that began with a start directory).
SharingCounts share_work(MPI_Comm comm, WorkWalk& walk, WorkList& pending, int first_victim);

}  // namespace mordavine
