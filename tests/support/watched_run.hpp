// Runs the built binary as a watched child (its descriptors sampled while
// it runs, its peak memory read at the end, a deadline enforced), and makes large trees fast.
// Invariant: every child is waited for, and killed when it outlives its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sanitized.hpp"

namespace mordavine::testing {

struct WatchOptions {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    std::string cwd;
    // Runs in the child before exec (after the descriptors are set up); a non-zero result ends
    // the child at once with that status, so a test can tell a refused set-up from a run.
    std::function<int()> before_exec;
    std::chrono::seconds deadline{300};
    bool sample_descriptors = false;
};

struct WatchedRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    long max_rss_kib = 0;               // the child's peak resident memory
    std::size_t max_directory_fds = 0;  // most directory handles seen open at one sample
    std::size_t samples = 0;            // how many times its descriptors were looked at
};

// Runs the mordavine binary with args; standard output and error go to scratch files.
WatchedRun run_watched(const std::vector<std::string>& args, const WatchOptions& options = {});

// The number of open descriptors of process pid that refer to directories, or nothing when the
// process has gone.
std::optional<std::size_t> directory_descriptors_of(int pid);

// Creates count empty files named prefix + number in dir, through one directory handle.
void make_many_files(const std::string& dir, std::size_t count, const std::string& prefix);

}  // namespace mordavine::testing
