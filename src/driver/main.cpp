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
