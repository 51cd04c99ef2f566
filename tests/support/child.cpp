// Test support: starting, setting up and waiting for child processes, for every helper that
// runs one. Invariant: a child's set-up happens in one fixed order, whatever it runs afterwards.
#include "support/child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace mordavine::testing {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Makes descriptor target what wanted asks for; false when a file could not be opened.
bool redirect(int target, int wanted) {
    if (wanted == kInherit) return true;
    // A descriptor that is already closed counts as success, since the wanted state is reached.
    if (wanted == kClose) return ::close(target) == 0 || errno == EBADF;
    if (wanted == kNullDevice) {
        const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return false;
        wanted = fd;
    }
    // When target was closed beforehand, open may have returned target itself; dup2 of a
    // descriptor onto itself changes nothing and still succeeds.
    return ::dup2(wanted, target) >= 0;
}

// The order matters: once setuid has given up root, the process may no longer change its groups. A
// uid without a passwd entry serves as its own group id.
bool drop_privileges(unsigned uid) {
    const passwd* pw = ::getpwuid(uid);
    const gid_t gid = pw != nullptr ? pw->pw_gid : uid;
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// In the child: descriptors, directory, user, then the caller's last step.
int set_up(const ChildSetup& setup) {
    // Files are opened before the chdir, so a relative stdout_path is resolved against the test's
    // directory, not setup.cwd. Both steps come before the user changes and so run with the test's
    // own rights.
    if (!redirect(0, setup.stdin_fd)) return kChildSetupFailed;
    if (setup.stdout_path) {
        const int fd = ::open(setup.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0) return kChildSetupFailed;
    } else if (!redirect(1, setup.stdout_fd)) {
        return kChildSetupFailed;
    }
    if (!redirect(2, setup.stderr_fd)) return kChildSetupFailed;
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) return kChildSetupFailed;
    if (setup.run_as_uid && !drop_privileges(*setup.run_as_uid)) return kChildCannotDropPrivileges;
    // A nonzero result becomes the child's exit status, and the body never runs.
    return setup.before_start ? setup.before_start() : 0;
}

}  // namespace

pid_t start_child(const ChildSetup& setup, const std::function<int()>& body) {
    // Buffered output of the test would otherwise be written twice, once by the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // _exit leaves out the exit handlers and static destructors that the child copied from the
        // test process.
        if (const int status = set_up(setup); status != 0) ::_exit(status);
        const int status = body();
        // _exit does not flush stdio, so whatever the body printed has to be written out here.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return pid;
}

pid_t start_program(const ChildSetup& setup, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    append_sanitizer_settings(env_strings, env);
    // Pointers are taken only once env_strings is complete, because a later push_back could move
    // the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return start_child(setup, [&] {
        // The program must not inherit the test's descriptors beyond 0 to 2.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve fails, as a successful call does not return.
        return kChildExecFailed;
    });
}

ChildEnd wait_for_child(pid_t pid, const WaitOptions& options) {
    // Without a deadline or callback, wait4 simply blocks; with either one, the loop polls so that
    // it can act between checks.
    const bool polling = options.deadline || options.while_running;
    ChildEnd end;
    int wstatus = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &wstatus, polling ? WNOHANG : 0, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) fail("wait4");
        if (!polling) continue;
        if (options.deadline && std::chrono::steady_clock::now() > *options.deadline &&
            !end.timed_out) {
            // Set once, so the kill is sent once. The loop then goes on until wait4 has reaped the
            // child, and the result carries both timed_out and SIGKILL.
            end.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        // The callback sets the pace of the loop and must do its own sleeping, or the polling
        // spins.
        if (options.while_running) {
            options.while_running(pid);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (WIFEXITED(wstatus)) end.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) end.signal = WTERMSIG(wstatus);
    end.max_rss_kib = usage.ru_maxrss;
    return end;
}

// Takes ownership of the file. The rewind is needed because a child writing through an inherited
// descriptor moves the shared offset to the end.
std::string read_and_close(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

void append_sanitizer_settings(std::vector<std::string>& env_strings,
                               const std::map<std::string, std::string>& env) {
    // MORDAVINE_THREADS too, so that the whole suite can run with the helper threads off or on.
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MORDAVINE_THREADS"}) {
        const char* value = std::getenv(name);
        // A name the caller set in env wins; the test's own value is passed on only when env lacks
        // it.
        if (value != nullptr && env.count(name) == 0)
            env_strings.push_back(std::string(name) + "=" + value);
    }
}

void flag_sanitizer_report(int signal, const std::string& err) {
    // Other endings are left to the calling test, as is an abort whose error output holds neither
    // marker.
    if (signal != SIGABRT) return;
    if (err.find("Sanitizer") == std::string::npos &&
        err.find("runtime error:") == std::string::npos)
        return;
    ADD_FAILURE() << "the child ended with a sanitizer report:\n" << err;
}

PseudoTerminal::PseudoTerminal(unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    if (::openpty(&controller_, &terminal_, nullptr, nullptr, &size) != 0) fail("openpty");
    ::fcntl(controller_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    ::close(controller_);
}

void PseudoTerminal::read_available() {
    char buffer[4096];
    for (;;) {
        pollfd entry{controller_, POLLIN, 0};
        // The zero timeout keeps this from blocking: it takes what is there now and returns.
        if (::poll(&entry, 1, 0) <= 0 || (entry.revents & POLLIN) == 0) return;
        const ssize_t n = ::read(controller_, buffer, sizeof buffer);
        if (n <= 0) return;
        read_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string PseudoTerminal::read_to_end() {
    // While this process holds the terminal side open, the reads below would wait for more instead
    // of reaching the end.
    if (terminal_ >= 0) ::close(terminal_);
    // Tells the destructor that this side is already closed.
    terminal_ = -1;
    char buffer[4096];
    for (;;) {
        // Once no process holds the terminal side, Linux answers EIO after the last byte.
        const ssize_t n = ::read(controller_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read_.append(buffer, static_cast<std::size_t>(n));
    }
    return read_;
}

ChildEnd run_with_terminal(const ChildSetup& setup, PseudoTerminal& terminal,
                           const std::function<int()>& body,
                           const std::function<void(pid_t, const std::string&)>& watch) {
    const pid_t pid = start_child(setup, body);
    WaitOptions options;
    // Draining during the run keeps the child from blocking on a full terminal buffer; watch sees
    // all the text received so far, not just the new part.
    options.while_running = [&](pid_t running) {
        terminal.read_available();
        if (watch) watch(running, terminal.received());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    return wait_for_child(pid, options);
}

BackgroundChild::BackgroundChild(const std::function<void()>& body)
    : pid_(start_child({}, [&body] {
          // Capturing body by reference is enough, as the forked child works on its own copy of
          // the memory.
          body();
          return 0;
      })) {}

BackgroundChild::~BackgroundChild() {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so no zombie stays behind.
    wait_for_child(pid_);
}

ChildOutcome run_in_child(std::optional<unsigned> uid, const std::function<int(int)>& body) {
    // Files rather than pipes: the parent reads only after the child has ended, and a full pipe
    // would block the child forever.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) fail("tmpfile");
    ChildSetup setup;
    setup.stdin_fd = kInherit;
    setup.stderr_fd = ::fileno(err);
    setup.run_as_uid = uid;
    const ChildEnd end = wait_for_child(start_child(setup, [&] { return body(::fileno(out)); }));
    ChildOutcome outcome;
    // Death by signal becomes -1, which no exit status can equal.
    outcome.status = end.signal == 0 ? end.status : -1;
    outcome.ran = outcome.status != kChildCannotDropPrivileges;
    outcome.out = read_and_close(out);
    outcome.err = read_and_close(err);
    return outcome;
}

}  // namespace mordavine::testing
