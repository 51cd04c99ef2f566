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

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string read_all(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

[[noreturn]] void exec_watched(const std::vector<std::string>& args, const WatchOptions& options,
                               int out_fd, int err_fd) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.before_exec) {
        if (const int status = options.before_exec(); status != 0) ::_exit(status);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    append_sanitizer_settings(env_strings, options.env);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{MORDAVINE_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

std::optional<std::size_t> directory_descriptors_of(int pid) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        // stat follows the descriptor's magic link to the open file itself, whatever its path.
        struct stat st {};
        if (::stat((fd_dir + "/" + d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++count;
    }
    ::closedir(dir);
    return count;
}

WatchedRun run_watched(const std::vector<std::string>& args, const WatchOptions& options) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) fail("tmpfile");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) exec_watched(args, options, ::fileno(out), ::fileno(err));

    WatchedRun run;
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    int wstatus = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) fail("wait4");
        if (std::chrono::steady_clock::now() > deadline && !run.timed_out) {
            run.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        if (options.sample_descriptors) {
            if (const auto count = directory_descriptors_of(pid)) {
                ++run.samples;
                if (*count > run.max_directory_fds) run.max_directory_fds = *count;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
    run.max_rss_kib = usage.ru_maxrss;
    run.out = read_all(out);
    run.err = read_all(err);
    flag_sanitizer_report(run.signal, run.err);
    return run;
}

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
