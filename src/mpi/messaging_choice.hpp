// Open MPI's messaging layer for a job whose processes all run on one machine: unless the user
// chose one, it is the shared-memory one, so that no process spends its start-up bringing up the
// libraries of cluster interconnects (0.2 s a process on a machine without any).
// Invariant: every process of a job makes the same choice, from what mpirun gives all of them
// alike, and a choice in the environment is never overridden.
#pragma once

#include "output/path_rendering.hpp"  // EnvironmentLookup

namespace mordavine {

// The messaging layer to ask for ("ob1", shared memory between the processes of one machine),
// or null to leave the choice to Open MPI (the user made one, or the job spans machines).
const char* local_messaging_layer(const EnvironmentLookup& lookup);

// Sets it in this process's environment before MPI starts, and returns it (null: none set).
const char* choose_local_messaging();

// What choose_local_messaging chose in this process, for the log.
const char* chosen_messaging_layer();

}  // namespace mordavine
