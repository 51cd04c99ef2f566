// Process entry of mordavine-mpi: one process of an MPI job running the distributed search.
// Invariant: the same start-up and the same endings as mordavine; MPI is finalised on every
// ending that returns.
#include "mpi/mpi_run.hpp"
#include "program/process_start.hpp"

int main(int argc, char** argv) {
    return mordavine::guarded_main(mordavine::run_mpi_main, argc, argv);
}
