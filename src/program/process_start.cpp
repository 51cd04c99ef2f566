// Start-up settings and the guard that turns escaped exceptions into the internal-failure status.
// Invariant: the diagnostic of an internal failure is written without allocating.
#include "program/process_start.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/internal_failure.hpp"

namespace mordavine {

namespace {

void on_terminate() {
    internal_failure("unexpected termination");
}

}  // namespace

// A closed standard descriptor is opened on /dev/null, so that later writes to it succeed and
// go nowhere, and so that no file the program opens can take descriptor 0, 1 or 2.
void start_up_process() {
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread that allocates would get a heap of its own, each reserving 64 MiB of address
    // space: under a limit on it (ulimit -v, common on shared and batch machines) a few helper
    // threads' heaps would leave the walk none. Helpers allocate rarely (a directory's node or
    // listing piece per round trip), so they share one heap beside the main thread's.
    mallopt(M_ARENA_MAX, 2);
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

int guarded_main(int (*body)(int, char**), int argc, char** argv) {
    start_up_process();
    std::set_terminate(on_terminate);
    try {
        return body(argc, argv);
    } catch (const std::bad_alloc&) {
        internal_failure("out of memory");
    } catch (const std::exception& e) {
        internal_failure(e.what());
    } catch (...) {
        internal_failure("unknown exception");
    }
}

}  // namespace mordavine
