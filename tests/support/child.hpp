// Test support: the one way tests start a child process, whether it runs a program or a piece of
// the test. Invariant: the child never returns into the test (it execs or exits), and every child
// started is waited for.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace mordavine::testing {

// Exit statuses of a child whose set-up failed before its program or function ran.
inline constexpr int kChildCannotDropPrivileges = 125;
inline constexpr int kChildSetupFailed = 126;
inline constexpr int kChildExecFailed = 127;

// What a child's standard descriptor becomes.
inline constexpr int kInherit = -1;     // the test's own
inline constexpr int kClose = -2;       // closed
inline constexpr int kNullDevice = -3;  // /dev/null

struct ChildSetup {
    int stdin_fd = kNullDevice;  // a descriptor of the test, or kInherit, kClose, kNullDevice
    int stdout_fd = kInherit;
    int stderr_fd = kInherit;
    std::optional<std::string> stdout_path;  // when set, standard output goes to this file
    std::string cwd;                         // empty: the test's working directory
    std::optional<unsigned> run_as_uid;      // drop to this uid (and its gid) first
    // Runs last before the program or function; a non-zero result ends the child with it, so a
    // test can tell a refused set-up from a run.
    std::function<int()> before_start;
};

// Starts body in a child set up as asked; the child exits with body's result.
pid_t start_child(const ChildSetup& setup, const std::function<int()>& body);

// Starts argv[0] (a path) with exactly env, plus the test run's sanitizer settings, and no
// descriptor of the test beyond 0 to 2.
pid_t start_program(const ChildSetup& setup, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env);

struct ChildEnd {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the ending signal, or 0
    bool timed_out = false;
    long max_rss_kib = 0;  // the child's peak resident memory
};

struct WaitOptions {
    // Killed when still running then; nothing: waited for however long it takes.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Called over and over while the child runs (with a short sleep when empty and a deadline
    // is set), with the child's pid.
    std::function<void(pid_t)> while_running;
};

ChildEnd wait_for_child(pid_t pid, const WaitOptions& options = {});

// Everything in file, which is then closed.
std::string read_and_close(std::FILE* file);

// The sanitizer settings of the test run (ASAN_OPTIONS and the like) and its MORDAVINE_THREADS
// reach a child too, unless env sets them itself: they change no result, and a sanitized binary
// then reports and aborts in the child exactly as it would in the test. Appends them as
// NAME=value.
void append_sanitizer_settings(std::vector<std::string>& env_strings,
                               const std::map<std::string, std::string>& env);

// A sanitized child ends by SIGABRT after a report, which the program itself never does: such an
// ending fails the current test whatever the test goes on to check.
void flag_sanitizer_report(int signal, const std::string& err);

// A pseudo-terminal of a given size for a child's standard descriptors: give terminal() as
// ChildSetup's stdout_fd or stderr_fd. It keeps a real terminal's output processing, so a line
// feed arrives as carriage return and line feed, as on a screen. What the child writes is read
// on the controlling side, while the child runs (a full terminal would stall it) and after.
class PseudoTerminal {
  public:
    explicit PseudoTerminal(unsigned short columns = 80, unsigned short rows = 24);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int terminal() const { return terminal_; }
    // All read so far.
    const std::string& received() const { return read_; }
    // Appends what the child has written so far, without waiting.
    void read_available();
    // Closes the test's copy of the terminal side and reads until no process holds it open.
    std::string read_to_end();

  private:
    int controller_ = -1;
    int terminal_ = -1;
    std::string read_;
};

// Starts body in a child set up as asked, waits for it while reading the terminal, and returns
// how it ended; terminal.read_to_end() then gives all it wrote there. watch, when given, is
// called after each read with the child's pid and all it wrote so far, to act on what a person
// would see (send the child a signal, say).
ChildEnd run_with_terminal(const ChildSetup& setup, PseudoTerminal& terminal,
                           const std::function<int()>& body,
                           const std::function<void(pid_t, const std::string&)>& watch = {});

// A child that runs body, which goes on until it is killed, beside the test: a process that
// changes a tree while the program walks it. Killed and waited for when the object goes,
// whatever the test did in between.
class BackgroundChild {
  public:
    explicit BackgroundChild(const std::function<void()>& body);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

  private:
    pid_t pid_;
};

struct ChildOutcome {
    bool ran = false;  // false when the child could not drop its privileges
    std::string out;   // what the child wrote to its output descriptor
    std::string err;   // its standard error
    int status = -1;
};

// Runs body in a child process, as uid (when given) and with standard error captured. body
// writes its findings to the descriptor it gets and returns the exit status.
ChildOutcome run_in_child(std::optional<unsigned> uid, const std::function<int(int)>& body);

}  // namespace mordavine::testing
