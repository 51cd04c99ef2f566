// Watched runs of the built binary: descriptors sampled from /proc while it runs, peak memory
// from wait4, a deadline; and a fast maker of wide directories.
#include "support/watched_run.hpp"

#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace mordavine::testing {

namespace {

// Reads errno, so it must be called before anything else can overwrite it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Nothing means the descriptor list could not be opened, which is distinct from a count of zero.
std::optional<std::size_t> directory_descriptors_of(int pid) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* d = ::readdir(dir)) {
        // The entries "." and ".." are directories themselves and would be counted as descriptors.
        if (d->d_name[0] == '.') continue;
        // stat follows the descriptor's magic link to the open file itself, whatever its path.
        struct stat st {};
        // A descriptor closed since readdir named it makes stat fail and is simply left out.
        if (::stat((fd_dir + "/" + d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++count;
    }
    ::closedir(dir);
    return count;
}

// Output goes to files rather than pipes, so the child can write any amount without blocking while
// the parent only waits and samples.
WatchedRun run_watched(const std::vector<std::string>& args, const WatchOptions& options) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) fail("tmpfile");
    ChildSetup setup;
    setup.stdout_fd = ::fileno(out);
    setup.stderr_fd = ::fileno(err);
    setup.cwd = options.cwd;
    setup.before_start = options.before_exec;
    std::vector<std::string> argv{MORDAVINE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = start_program(setup, argv, options.env);

    WatchedRun run;
    WaitOptions wait;
    // The clock starts once start_program has returned, so the time spent there does not count
    // against the deadline.
    wait.deadline = std::chrono::steady_clock::now() + options.deadline;
    if (options.sample_descriptors) {
        // Holds run by reference, so run must outlive the wait below. A look that finds no
        // descriptor list adds no sample, so samples == 0 tells a test that max_directory_fds was
        // never measured.
        wait.while_running = [&run](pid_t child) {
            if (const auto count = directory_descriptors_of(child)) {
                ++run.samples;
                if (*count > run.max_directory_fds) run.max_directory_fds = *count;
            }
        };
    }
    const ChildEnd end = wait_for_child(pid, wait);
    run.status = end.status;
    run.signal = end.signal;
    run.timed_out = end.timed_out;
    run.max_rss_kib = end.max_rss_kib;
    // Read only after the wait, when the child has finished writing.
    run.out = read_and_close(out);
    run.err = read_and_close(err);
    // Works on the signal and the error text together, so both must be filled in first.
    flag_sanitizer_report(run.signal, run.err);
    return run;
}

// Names run from prefix0 to prefix(count - 1). Opening them relative to dir_fd spares resolving
// the path of dir for each file, and O_EXCL turns a name that already exists into an exception
// instead of reusing the file.
void make_many_files(const std::string& dir, std::size_t count, const std::string& prefix) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) fail("open " + dir);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        const int fd =
            ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fail("create " + name);
        ::close(fd);
    }
    ::close(dir_fd);
}

}  // namespace mordavine::testing
