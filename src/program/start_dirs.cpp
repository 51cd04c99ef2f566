// Start-directory checks: canonical uniqueness (unless weird), then the entry test.
// Invariant: the process's working directory is the starting one whenever this returns.
#include "program/start_dirs.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/plain_text.hpp"

namespace mordavine {

namespace {

Result<std::string> canonical_path(const std::string& dir) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return RunError::from_os_error(errno);
    return std::string(resolved.get());
}

Status check_unique(const Cfg& cfg) {
    if (log_enabled(LogLevel::Debug))
        log_message(LogLevel::Debug, "startdirs: " + debug_path_list(cfg.startdirs));
    std::set<std::string> canonical;
    for (const std::string& dir : cfg.startdirs) {
        Result<std::string> resolved = canonical_path(dir);
        if (!resolved) return resolved.error();
        log_debug("canonpath seen: {}", plain_text(resolved.value()));
        canonical.insert(std::move(resolved).value());
    }
    if (log_enabled(LogLevel::Debug))
        log_message(LogLevel::Debug, "unique canonical start dirs: " + debug_path_set(canonical));
    if (canonical.size() < cfg.startdirs.size())
        return RunError::from_message("The indicated start directories are not unique");
    return {};
}

// Entering a directory is tested by entering it: only chdir applies exactly the rules that the
// walk will meet. The starting directory is held open, so returning works even where its path
// could not be resolved again.
Status check_enterable(const Cfg& cfg) {
    const int home = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) return RunError::from_os_error(errno);
    Status status;
    for (const std::string& dir : cfg.startdirs) {
        const bool entered = ::chdir(dir.c_str()) == 0;
        if (entered && ::fchdir(home) != 0) {
            status = RunError::from_os_error(errno);
            break;
        }
        if (!entered) {
            status = RunError::from_message("Directory '" + dir +
                                            "' is inaccessible, or does not exist");
            break;
        }
    }
    ::close(home);
    return status;
}

}  // namespace

Status check_start_directories(const Cfg& cfg) {
    if (!cfg.weird) {
        Status unique = check_unique(cfg);
        if (!unique) return unique;
    }
    return check_enterable(cfg);
}

}  // namespace mordavine
