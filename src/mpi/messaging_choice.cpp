// Open MPI's messaging layer for a job on one machine, chosen before MPI starts; see the header.
// Invariant: a function of the job's sizes and the user's own choice alone.
#include "mpi/messaging_choice.hpp"

#include <cstdlib>
#include <cstring>

namespace mordavine {

namespace {

// What Open MPI's launcher tells each process, and where a choice of the user's arrives (from
// the environment, or from mpirun's --mca option, which it passes on the same way).
constexpr const char* kChosenLayer = "OMPI_MCA_pml";
constexpr const char* kJobSize = "OMPI_COMM_WORLD_SIZE";
constexpr const char* kLocalSize = "OMPI_COMM_WORLD_LOCAL_SIZE";
constexpr const char* kSharedMemoryLayer = "ob1";

const char* chosen = nullptr;

}  // namespace

const char* local_messaging_layer(const EnvironmentLookup& lookup) {
    if (lookup(kChosenLayer) != nullptr) return nullptr;
    const char* job = lookup(kJobSize);
    const char* local = lookup(kLocalSize);
    // Neither: a process started without mpirun, a job of one.
    if (job == nullptr && local == nullptr) return kSharedMemoryLayer;
    if (job == nullptr || local == nullptr || *job == '\0' || std::strcmp(job, local) != 0)
        return nullptr;
    return kSharedMemoryLayer;
}

const char* choose_local_messaging() {
    chosen =
        local_messaging_layer([](const char* name) -> const char* { return std::getenv(name); });
    if (chosen != nullptr) ::setenv(kChosenLayer, chosen, 0);
    return chosen;
}

const char* chosen_messaging_layer() {
    return chosen;
}

}  // namespace mordavine
