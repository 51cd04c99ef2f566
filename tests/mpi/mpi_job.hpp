// How the MPI tests start a job of mordavine-mpi on this machine: mpirun's options, the
// environment, and the session directories of the test program's jobs.
// Invariant: every job is wrapped in timeout, so a hung job ends as a failure, never a hang.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace mordavine::testing {

// mpirun for a test on one machine: processes beyond the cores, shared memory between them
// (no network needed), root allowed where the tests run as root, and -q so that mpirun adds
// nothing to the program's own texts. timeout turns a hang into a failure.
inline std::vector<std::string> mpirun_argv(int processes, bool quiet = true) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", "120", MORDAVINE_MPIEXEC};
    if (quiet) argv.push_back("-q");
    for (const char* word : {"--oversubscribe", "--mca", "btl", "self,vader", "--mca",
                             "btl_vader_single_copy_mechanism", "none"})
        argv.push_back(word);
    if (::geteuid() == 0) argv.push_back("--allow-run-as-root");
    argv.push_back("-np");
    argv.push_back(std::to_string(processes));
    argv.push_back(MORDAVINE_MPI_BINARY);
    return argv;
}

// Where this test program's jobs keep OpenMPI's session directories. A job that ends removes
// the top directory it shares with every job of the same user once it finds it empty, which
// can race with a job of another test program creating its own below it (mpirun then fails in
// "session_dir.c"). Open to every user, as a run may be an unprivileged one.
struct SessionBase {
    SessionBase() {
        if (::chmod(dir.path().c_str(), 01777) != 0)
            throw std::runtime_error("cannot open " + dir.path() + " to every user");
    }
    TempDir dir;
};

inline const std::string& session_base() {
    static const SessionBase base;
    return base.dir.path();
}

inline ProcessOptions mpi_options(ProcessOptions options = {}) {
    options.env["HOME"] = "/tmp";
    options.env["TMPDIR"] = session_base();
    // hwloc's GL plugin probes X displays :0 to :9 by name; where "localhost" is not in
    // /etc/hosts (a minimal root) each probe asks DNS, and a lost answer costs 5 s a job.
    options.env["HWLOC_COMPONENTS"] = "-gl";
    if (::geteuid() == 0 && !options.run_as_uid) {
        options.env["OMPI_ALLOW_RUN_AS_ROOT"] = "1";
        options.env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1";
    }
    // Under LeakSanitizer: OpenMPI unloads its components (PMIx with them) before the check,
    // and their allocations are traced down to a library of the runtime that is still loaded
    // (tests/lsan_openmpi.supp names those) only by the full unwinder. Its cost falls on the
    // jobs alone.
    if (const char* lsan = std::getenv("LSAN_OPTIONS");
        lsan != nullptr && !options.env.count("LSAN_OPTIONS"))
        options.env["LSAN_OPTIONS"] = std::string(lsan) + ":fast_unwind_on_malloc=0";
    return options;
}

inline ProcessResult run_mpi(int processes, const std::vector<std::string>& args,
                             const ProcessOptions& options = {}) {
    std::vector<std::string> argv = mpirun_argv(processes);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, mpi_options(options));
}

}  // namespace mordavine::testing
