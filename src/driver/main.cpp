// Process entry: start-up settings, then the run, then the exit status.
// Invariant: no ending of the process is a signal, an abort or a core dump; an internal
// failure, an escaped exception included, ends with status 101 and one line on standard error.
//
// Map of the modules (each file opens with what it does and the invariant it keeps):
//   driver/  main (this file: start-up and the exit status), run (the run sequence),
//            run_error (RunError, Result, Status), write_all (whole writes, waiting on a full
//            non-blocking descriptor), command_line (parsing), option_table (the options),
//            help_screen and help_width (the help text), refusal and jaro (refused command
//            lines with their tips), decimal_number (option numbers), build_cfg and cfg (the
//            configuration), cfg_debug and debug_text (debug text of records and values),
//            unicode_tables (character properties for it), option_checks (option combinations),
//            start_dirs (the start directory checks), log and log_filter (the levelled log),
//            plain_text (lossy UTF-8)
//   search/  collect (collect_top_entries), walk_startdirs (each start in turn, the filters and
//            the directory rule), walker (traversal: list, select, query, offer), filters (the
//            include and exclude expressions), file_status (the status query and its record),
//            system_calls (the seam tests use to make a call fail), attributes (the chosen time
//            and the size), system_time, scoreboard and scoreboard_entry (the bounded heap and
//            its entry types), result_entry (the ranked list's record), invariant (checks)
//   output/  print_results (the three output forms), json_record, path_rendering (terminal
//            detection and rendering), iso_time and iso_text (local ISO times), time_zone,
//            zone_lookup, zone_file, tzif and posix_tz (the local zone from TZ and the zone
//            files), calendar (date arithmetic)
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "driver/run.hpp"

namespace {

constexpr int kInternalFailure = static_cast<int>(mordavine::ExitStatus::InternalFailure);

// Writes a fixed diagnostic without allocating: it may run after an allocation failure.
[[noreturn]] void internal_failure(const char* what) {
    const char prefix[] = "mordavine: internal error: ";
    [[maybe_unused]] ssize_t n = ::write(2, prefix, sizeof prefix - 1);
    n = ::write(2, what, std::strlen(what));
    n = ::write(2, "\n", 1);
    std::_Exit(kInternalFailure);
}

void on_terminate() {
    internal_failure("unexpected termination");
}

// A closed standard descriptor is opened on /dev/null, so that later writes to it succeed and
// go nowhere, and so that no file the program opens can take descriptor 0, 1 or 2.
void start_up() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    start_up();
    std::set_terminate(on_terminate);
    try {
        return mordavine::run_main(argc, argv);
    } catch (const std::bad_alloc&) {
        internal_failure("out of memory");
    } catch (const std::exception& e) {
        internal_failure(e.what());
    } catch (...) {
        internal_failure("unknown exception");
    }
}
