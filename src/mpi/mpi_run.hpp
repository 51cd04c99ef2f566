// The run sequence of mordavine-mpi: the first process reads and checks the command line and
// the start directories once; every process then takes the same configuration and searches.
// Invariant: only the first process writes the results, the report and the lines of the checks,
// and every ending of the run is the one a single-process run would have.
#pragma once

namespace mordavine {

// Runs the program as one process of an MPI job (MPI already initialised); returns this
// process's exit status: the run's status on the first process, 0 on the others.
int run_mpi_job(int argc, char** argv);

// Initialises MPI, runs the job and finalises MPI.
int run_mpi_main(int argc, char** argv);

}  // namespace mordavine
