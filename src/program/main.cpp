// Process entry: start-up settings, then the run, then the exit status.
// Invariant: no ending of the process is a signal, an abort or a core dump of its own making (a
// signal sent to it keeps its own action); an internal failure, an escaped exception included,
// ends with status 101 and one line on standard error.
//
// Map of the modules (each file opens with what it does and the invariant it keeps):
//   driver/  main (this file), process_start (start-up, the exit status of an internal
//            failure), run (the run sequence),
//            run_error (RunError, Result, Status), write_all (whole writes, waiting on a full
//            non-blocking descriptor), command_line (parsing), option_table (the options),
//            help_screen and help_width (the help text), refusal and jaro (refused command
//            lines with their tips), decimal_number (option numbers), build_cfg and cfg (the
//            configuration), cfg_debug and debug_text (debug text of records and values),
//            unicode_tables (character properties for it), option_checks (option combinations),
//            start_dirs (the start directory checks), log and log_filter (the levelled log),
//            plain_text (lossy UTF-8)
//   search/  collect (collect_top_entries), walk_startdirs (each start in turn), entry_stage
//            (the filters and the directory rule of every walk, one process or many), walker (the
//            walk in order: list, select, query, offer), listing (a directory's node and blocks of
//            listed entries), entry_selection and candidate_selection (what is kept, offered and
//            queried, before any query), filters (the include and exclude expressions), file_status
//            (the status query and its record), system_calls (the seam tests use to make a call
//            fail), attributes (the chosen time and the size), system_time, scoreboard and
//            scoreboard_entry (the bounded heap and its entry types), board_log (its debug lines),
//            result_entry (the ranked list's record); the walk engine: read_ahead and
//            read_ahead_work (directories opened, listed and queried ahead on helper threads, in
//            walk order), read_ahead_handles (the window of handles kept open ahead), query_pool
//            (the ordered pool of status queries), helper_threads,
//            dir_handle (shared directory handles), thread_plan and file_system_kind (how many
//            helpers, and where to read ahead), invariant (checks), adaptive_mutex and
//            thread_safety (the read-ahead's lock and the annotations clang checks it by)
//   output/  print_results (the three output forms), json_record, path_rendering (terminal
//            detection and rendering), iso_time and iso_text (local ISO times), time_zone,
//            zone_lookup, zone_file, tzif and posix_tz (the local zone from TZ and the zone
//            files), calendar (date arithmetic), progress_line and progress_text (the line that
//            shows a long walk's progress on a terminal), signal_erasure (that line erased when
//            a terminating signal comes)
//   mpi/     mordavine-mpi: the same search spread over the processes of an MPI job (place,
//            wire, work_item, place_board, directory_trail, work_walk (one item with the walk
//            engine), work_sharing, distributed_search, mpi_run, main)
#include "program/process_start.hpp"
#include "program/run.hpp"

int main(int argc, char** argv) {
    return mordavine::guarded_main(mordavine::run_main, argc, argv);
}
