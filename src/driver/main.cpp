// Process entry: start-up settings, then the run, then the exit status.
// Invariant: no ending of the process is a signal, an abort or a core dump; an internal
// failure, an escaped exception included, ends with status 101 and one line on standard error.
//
// Map of the modules:
//   driver/  run (the run sequence), command_line (option table, help, refusals), build_cfg and
//            cfg (the configuration), checks (option combinations), start_dirs, log, debug_text,
//            plain_text (lossy UTF-8), run_error (RunError, Result), write_all
//   search/  walker (directory traversal), filters, attributes (status and file times),
//            scoreboard (bounded heap), collect (collect_top_entries)
//   output/  print_results (the three output forms), json_record, path_rendering, iso_time
//            and time_zone (local time from TZ and the zone files)
//   mpi/     mordavine-mpi: the same search spread over the processes of an MPI job
#include "driver/process_start.hpp"
#include "driver/run.hpp"

int main(int argc, char** argv) {
    return mordavine::guarded_main(mordavine::run_main, argc, argv);
}
