// Process entry: start-up settings, then the run, then the exit status.
// Invariant: no ending of the process is a signal, an abort or a core dump of its own making (a
// signal sent to it keeps its own action); an internal failure, an escaped exception included,
// ends with status 101 and one line on standard error.
//
// Map of the modules, floor by floor, the top first; includes only point down (program ->
// search -> engine -> base, output -> base; mpi -> program, search, engine, output, base), as
// scripts/check-floors.sh checks. Each file opens with what it does and the invariant it keeps.
//
// program/   mordavine's entry and run
//   main                 the process entry (this file), and this map
//   process_start        start-up settings, the guard that makes escapes internal failures
//   run                  the run sequence, the report of a run error
//   command_line         parsing the command line by the option table
//   option_table         the options, their help and their fixed values (data)
//   help_screen          the help text; help_width its width
//   refusal, jaro        refused command lines, with the nearest option as a tip
//   decimal_number       numbers of options
//   build_cfg            Cfg from the parsed options
//   option_checks        option combinations refused
//   start_dirs           the start directories' checks
//   progress_watcher     the progress line, handed to the search as its watcher
// search/    the search: what the walk offers becomes the ranked list
//   collect              collect_top_entries: walk, read, keep the best, hand over
//   walk_startdirs       each start in turn, one engine for all; the thread plan followed
//   entry_stage          the filters and the directory rule of every walk; WalkWatcher
//   candidate_selection  what is kept, offered and queried, before any query
//   filters              the include and exclude expressions
//   attributes           the chosen time and the size of an entry
//   scoreboard, scoreboard_entry, board_log   the bounded heap, its entries, its debug lines
// engine/    the walk engine; the walker's side and the helpers' side of its protocol
//   walker               the walk in order (list, select, query, offer), the walker's side
//   read_ahead           the engine as the walker sees it: its walk-side calls (the walker's
//                        side of the protocol), the plan followed, the nodes in walk order
//   read_ahead_work      the helpers' side: the scan for work in walk order, and that work
//   read_ahead_handles   the window of handles kept open ahead, taken back by the walk
//   query_pool           the ordered pool of status queries: queued, claimed, taken
//   helper_threads       the helpers, asleep when idle, each stopped by its own failure
//   futex                sleeping on a word, and the walk's hook while it sleeps
//   listing              a directory's node (its life, drawn and checked) and listed blocks
//   entry_selection      EntrySelector and EntryPlanner: a listed entry's plan
//   checked_path         a directory reached by checked names: reopening, the handles' bound
//   dir_handle           shared directory handles
//   thread_plan          how many helpers, from MORDAVINE_THREADS and the cores
//   file_system_kind     which file systems are latency-bound (a table)
//   file_status          the status query and its record
//   system_calls         the seam tests use to make a call fail, or count calls
//   adaptive_mutex       the engine's lock, annotated for clang's thread-safety analysis
// output/    the results as text, and the progress line
//   print_results        the three output forms, written in one write
//   json_record          one ranked entry as JSON
//   path_rendering       terminal detection and paths as a terminal shows them
//   iso_time, iso_text   local ISO times
//   time_zone, zone_lookup, zone_file, tzif, posix_tz   the local zone from TZ and zone files
//   calendar             date arithmetic
//   progress_line, progress_text   the line of a long walk on a terminal
//   signal_erasure       that line erased when a terminating signal comes
// base/      what every floor may use
//   cfg, cfg_debug       the configuration and its debug text
//   run_error            RunError, Result, Status
//   internal_failure     the exit statuses, and the ending of a broken invariant
//   invariant            checks always on and debug-only; the walk's thread owner
//   log, log_filter      the levelled log and its filter
//   debug_text, unicode_tables   the debug text of values, and the character tables it needs
//   plain_text           lossy UTF-8
//   write_all            whole writes
//   result_entry, system_time    the ranked list's record, and a point in time
//   thread_safety        the annotations clang's thread-safety analysis reads
// mpi/       mordavine-mpi: the same search over the processes of an MPI job
//   main, mpi_run        its entry and run, sharing mordavine's command line and checks
//   distributed_search   the starts dealt out, work shared, boards merged
//   work_walk            one work item walked by the engine
//   work_sharing         asks, answers and hand-overs between processes
//   work_item, place, place_board, wire   work items, their places, the merged board, messages
//   directory_trail      the checked path to a work item's directory
//   start_check          every process finds every start where the first one did
//   messaging_choice     what Open MPI is asked for on one machine
#include "program/process_start.hpp"
#include "program/run.hpp"

int main(int argc, char** argv) {
    return mordavine::guarded_main(mordavine::run_main, argc, argv);
}
