// The progress line on a real pseudo-terminal: shown only where a person watches, erased so that
// the screen ends as it would without it (also at a terminating signal), beside the log lines,
// never wrapped, drawn by time however slow the walk, and without any change to the results.
// Each run is the whole program forked from the test with the line's first draw due at once, so
// that a small tree shows it, unless the test gives the line a clock of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/system_calls.hpp"
#include "output/progress_line.hpp"
#include "output/signal_erasure.hpp"
#include "program/run.hpp"
#include "support/child.hpp"
#include "support/process.hpp"

namespace mordavine::testing {
namespace {

// Where a stream of the run goes.
enum class Sink { Terminal, File, Pipe, Null };

const char* name_of(Sink sink) {
    switch (sink) {
        case Sink::Terminal:
            return "terminal";
        case Sink::File:
            return "file";
        case Sink::Pipe:
            return "pipe";
        case Sink::Null:
            return "null device";
    }
    return "?";
}

struct ForkedRun {
    int status = -1;
    int signal = 0;        // the signal that ended it, or 0
    std::string terminal;  // all that reached the terminal
    std::string out;       // standard output when it went to a file or a pipe
    std::string err;       // standard error when it went to a file
};

std::string read_file(std::FILE* file) {
    return file != nullptr ? read_and_close(file) : std::string();
}

using Environment = std::map<std::string, std::string>;

Environment terminal_environment(Environment extra = {}) {
    Environment env = {
        {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"TERM", "xterm"}, {"LANG", "C.UTF-8"}};
    for (auto& [name, value] : extra) env[name] = value;
    return env;
}

// What a run needs beyond its streams: set-up in the child just before the program starts (a
// clock for the line, say), and what the test does while it watches the terminal.
struct RunHooks {
    std::function<void()> in_child;
    std::function<void(pid_t, const std::string&)> watch;
};

// Runs the program on args in a child whose standard error and output go as asked.
ForkedRun run_forked(const std::vector<std::string>& args, const Environment& env, Sink out_to,
                     Sink err_to = Sink::Terminal, unsigned short columns = 100,
                     const RunHooks& hooks = {}) {
    PseudoTerminal terminal(columns);
    std::FILE* out_file = out_to == Sink::File ? std::tmpfile() : nullptr;
    std::FILE* err_file = err_to == Sink::File ? std::tmpfile() : nullptr;
    int pipe_ends[2] = {-1, -1};
    if (out_to == Sink::Pipe && ::pipe(pipe_ends) != 0) ADD_FAILURE() << "pipe";
    const auto descriptor = [&](Sink sink, std::FILE* file) {
        switch (sink) {
            case Sink::Terminal:
                return terminal.terminal();
            case Sink::File:
                return ::fileno(file);
            case Sink::Pipe:
                return pipe_ends[1];
            case Sink::Null:
                return kNullDevice;
        }
        return kNullDevice;
    };
    ChildSetup setup;
    setup.stdout_fd = descriptor(out_to, out_file);
    setup.stderr_fd = descriptor(err_to, err_file);
    const ChildEnd end = run_with_terminal(
        setup, terminal,
        [&] {
            ::clearenv();
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
            progress_detail::first_draw_after_ns = 0;
            if (hooks.in_child) hooks.in_child();
            std::vector<std::string> words = {"mordavine"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            return run_main(static_cast<int>(words.size()), argv.data());
        },
        hooks.watch);
    ForkedRun run;
    run.status = end.status;
    run.signal = end.signal;
    run.terminal = terminal.read_to_end();
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    if (pipe_ends[0] >= 0) {
        ::close(pipe_ends[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            run.out.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_ends[0]);
    }
    return run;
}

// What a terminal of the given width shows after bytes that hold only printable characters,
// carriage returns and line feeds (anything else is noted as unexpected), and whether a line
// ever wrapped. Lines without their trailing blanks, and no trailing empty lines.
struct Screen {
    std::vector<std::string> lines;
    bool wrapped = false;
    std::string unexpected;
};

Screen screen_after(const std::string& bytes, std::size_t width) {
    std::vector<std::vector<std::string>> cells(1);
    std::size_t row = 0;
    std::size_t column = 0;
    Screen screen;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r') column = 0;
            if (byte == '\n' && ++row == cells.size()) cells.emplace_back();
            ++i;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            screen.unexpected += bytes[i++];
            continue;
        }
        std::size_t length = 1;
        while (i + length < bytes.size() && (bytes[i + length] & 0xC0) == 0x80) ++length;
        if (column == width) {
            screen.wrapped = true;
            column = 0;
            if (++row == cells.size()) cells.emplace_back();
        }
        if (cells[row].size() <= column) cells[row].resize(column + 1, " ");
        cells[row][column++] = bytes.substr(i, length);
        i += length;
    }
    for (const auto& line : cells) {
        std::string text;
        for (const std::string& cell : line) text += cell;
        text.erase(text.find_last_not_of(' ') + 1);
        screen.lines.push_back(text);
    }
    while (!screen.lines.empty() && screen.lines.back().empty()) screen.lines.pop_back();
    return screen;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    return lines;
}

const std::regex kProgressText("[0-9,]+ entr(y|ies), [0-9,]+ director(y|ies) in ");

class Progress : public ::testing::Test {
  protected:
    void SetUp() override {
        // Enough directories that the line is drawn again during a run with a busy log.
        for (int d = 0; d < 40; ++d) {
            for (int f = 0; f < 25; ++f) {
                const std::string path =
                    tree.file("t/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
                set_times(path, 1700000000, 0, 1700000000 + d * 100 + f, 0);
            }
        }
        start = tree.at("t");
    }

    TempDir tree;
    std::string start;
};

TEST_F(Progress, ShownOnlyWhereAPersonWatches) {
    struct Case {
        Sink out;
        Sink err;
        const char* variable;  // MORDAVINE_PROGRESS, or null
        bool shown;
    };
    const Case cases[] = {
        {Sink::Terminal, Sink::Terminal, nullptr, true},
        {Sink::File, Sink::Terminal, nullptr, true},
        {Sink::Pipe, Sink::Terminal, nullptr, false},
        {Sink::Null, Sink::Terminal, nullptr, false},
        {Sink::File, Sink::Terminal, "0", false},
        {Sink::Terminal, Sink::Terminal, "0", false},
        {Sink::Terminal, Sink::File, nullptr, false},
        {Sink::File, Sink::File, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "output to " << name_of(c.out) << ", error to " << name_of(c.err)
                     << ", MORDAVINE_PROGRESS " << (c.variable != nullptr ? c.variable : "unset"));
        Environment env = terminal_environment();
        if (c.variable != nullptr) env["MORDAVINE_PROGRESS"] = c.variable;
        const ForkedRun run = run_forked({"-n", "3", start}, env, c.out, c.err);
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(std::regex_search(run.terminal, kProgressText), c.shown) << run.terminal;
        EXPECT_EQ(run.err, "");  // a file on standard error never gets the line
        // Erased: the screen ends with the results alone, where they went there.
        const Screen screen = screen_after(run.terminal, 100);
        EXPECT_EQ(screen.unexpected.size(), 0u);
        EXPECT_EQ(screen.lines.size(), c.out == Sink::Terminal ? 3u : 0u);
        for (const std::string& line : screen.lines)
            EXPECT_FALSE(std::regex_search(line, kProgressText)) << line;
    }
}

TEST_F(Progress, ResultsAreTheSameWithAndWithoutIt) {
    const Environment off = terminal_environment({{"MORDAVINE_PROGRESS", "0"}});
    for (const char* threads : {"1", "3"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-n", "7", start},
              std::vector<std::string>{"-o", "j", "-r", "oldest", start},
              std::vector<std::string>{"-o", "0", "-n", "4", "-e", "d1", start}}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << ", " << args[1]);
            const Environment on = terminal_environment({{"MORDAVINE_THREADS", threads}});
            const ForkedRun piped = run_forked(args, on, Sink::Pipe);
            ASSERT_EQ(piped.status, 0);
            ASSERT_FALSE(piped.out.empty());
            const ForkedRun filed = run_forked(args, on, Sink::File);
            EXPECT_TRUE(std::regex_search(filed.terminal, kProgressText));
            EXPECT_EQ(filed.out, piped.out);
            EXPECT_EQ(run_forked(args, off, Sink::File).out, piped.out);
            if (args[1] != "7") continue;  // the line forms only are read back from a screen
            const ForkedRun shown = run_forked(args, on, Sink::Terminal);
            EXPECT_TRUE(std::regex_search(shown.terminal, kProgressText));
            EXPECT_EQ(screen_after(shown.terminal, 100).lines, lines_of(piped.out));
            EXPECT_EQ(screen_after(run_forked(args, off, Sink::Terminal).terminal, 100).lines,
                      lines_of(piped.out));
        }
    }
}

// Every log line starts on a clean line and stays whole on the screen, and the progress line
// comes back after it.
TEST_F(Progress, LogLinesStartOnACleanLineAndTheLineIsDrawnAgainAfterThem) {
    const std::vector<std::string> args = {"-n", "5", start};
    const Environment log = {{"MORDAVINE_LOG", "debug"}, {"MORDAVINE_LOG_STYLE", "never"}};
    Environment off = log;
    off["MORDAVINE_PROGRESS"] = "0";
    const ForkedRun quiet = run_forked(args, terminal_environment(off), Sink::File, Sink::File);
    const std::size_t log_lines = lines_of(quiet.err).size();
    ASSERT_GT(log_lines, 1000u);
    const ForkedRun run = run_forked(args, terminal_environment(log), Sink::File);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out, quiet.out);
    EXPECT_TRUE(std::regex_search(run.terminal, std::regex("\r\n\r[0-9,]+ entr(y|ies), ")))
        << "never drawn again after a log line";
    // Read back without wrapping: long log lines would wrap on any screen, the progress line not.
    const Screen screen = screen_after(run.terminal, std::string::npos);
    EXPECT_EQ(screen.unexpected.size(), 0u);
    ASSERT_EQ(screen.lines.size(), log_lines);
    const std::regex whole_line(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (DEBUG|WARN |INFO ) mordavine\] .*)");
    for (const std::string& line : screen.lines)
        EXPECT_TRUE(std::regex_match(line, whole_line)) << line;
}

TEST_F(Progress, StrangeAndLongDirectoryNamesNeitherWrapNorActOnTheTerminal) {
    const std::string strange = tree.dir(std::string(70, 'n') + "\x1b[2J\x07\nend");
    // Enough directories below it that the line is drawn while the walk is there.
    for (int d = 0; d < 40; ++d)
        tree.file(strange.substr(tree.path().size() + 1) + "/s" + std::to_string(d) + "/f", "x");
    for (const unsigned short columns : {std::uint16_t{20}, std::uint16_t{45}, std::uint16_t{80}}) {
        SCOPED_TRACE(::testing::Message() << columns << " columns");
        const ForkedRun run =
            run_forked({strange}, terminal_environment(), Sink::File, Sink::Terminal, columns);
        ASSERT_EQ(run.status, 0);
        const Screen screen = screen_after(run.terminal, columns);
        EXPECT_EQ(screen.unexpected.size(), 0u);
        EXPECT_FALSE(screen.wrapped);
        EXPECT_TRUE(screen.lines.empty());
        if (columns == 80) {
            EXPECT_NE(run.terminal.find("\u241b[2J\u2407\u240aend"), std::string::npos)
                << run.terminal;
        }
    }
}

// The line's clock in a child: so much time for each status query made so far, as the
// system-call seam counts them, so that a slow walk takes no time.
std::int64_t query_cost_ns = 0;
std::int64_t time_of_queries() {
    return query_cost_ns * static_cast<std::int64_t>(system_call_count(SystemCall::Statx));
}

// The elapsed time of each of the line's draws, in tenths of a second, in order.
std::vector<int> draw_times(const std::string& terminal) {
    static const std::regex elapsed("entr(y|ies), [0-9,]+ director(y|ies) in ([0-9]+)\\.([0-9]) s");
    std::vector<int> tenths;
    for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), elapsed);
         it != std::sregex_iterator(); ++it)
        tenths.push_back(std::stoi((*it)[3]) * 10 + std::stoi((*it)[4]));
    return tenths;
}

// Status queries of a round trip each, as on a network file system: the line shows after about
// a second and comes again about ten times a second, however few the directories or deep the
// tree. One thread (the seam counts the queries), so every run draws the same.
TEST(SlowWalk, ShowsTheLineAfterASecondAndRedrawsItTenTimesASecond) {
    struct Case {
        const char* name;
        std::size_t directories;  // in a chain when deep, side by side otherwise
        bool deep;
        std::size_t files_each;
        std::int64_t query_ms;
    };
    const Case cases[] = {
        {"ten directories of 390 files, 5 ms a query", 10, false, 390, 5},
        {"a chain of 150 directories of a file each, 50 ms a query", 150, true, 1, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        std::string directory = "t";
        for (std::size_t d = 0; d < c.directories; ++d) {
            directory = c.deep ? directory + "/c" : "t/d" + std::to_string(d);
            for (std::size_t f = 0; f < c.files_each; ++f)
                tree.file(directory + "/f" + std::to_string(f), "x");
        }
        RunHooks hooks;
        hooks.in_child = [&] {
            progress_detail::first_draw_after_ns = 1'000'000'000;
            query_cost_ns = c.query_ms * 1'000'000;
            progress_detail::clock = time_of_queries;
            plan_system_call_fault({});  // counts, and never fails
        };
        const ForkedRun run = run_forked({"-n", "3", tree.at("t")}, terminal_environment(),
                                         Sink::File, Sink::Terminal, 100, hooks);
        ASSERT_EQ(run.status, 0);
        const std::vector<int> draws = draw_times(run.terminal);
        ASSERT_FALSE(draws.empty()) << "never drawn";
        EXPECT_GE(draws.front(), 10);
        EXPECT_LE(draws.front(), 12);
        for (std::size_t i = 1; i < draws.size(); ++i)
            EXPECT_LE(draws[i] - draws[i - 1], 3) << "draw " << i << " at " << draws[i];
        // Each file costs a query at least: the line went on to the end.
        const auto least_tenths = static_cast<int>(c.directories * c.files_each *
                                                   static_cast<std::size_t>(c.query_ms) / 100);
        EXPECT_GE(draws.back(), least_tenths - 3);
        EXPECT_TRUE(screen_after(run.terminal, 100).lines.empty());
    }
}

// The clock of a child whose walk stalls once the line has been drawn, as on a file system that
// stops answering: the third reading (the line's start, the look that draws, the next look)
// waits for the test's signal, a minute at most.
std::int64_t clock_that_stalls() {
    static int readings = 0;
    if (++readings == 3)
        for (int i = 0; i < 600; ++i) ::usleep(100'000);
    return coarse_monotonic_ns();
}

// A terminating signal while the line is shown: the screen ends erased, as the shell's prompt
// needs it, and the run ends by that signal, as without the line.
TEST(Signals, ATerminatingSignalErasesTheLineAndEndsTheRunAsItsOwn) {
    TempDir tree;
    // Directories enough for a line that looks at the clock only every few dozen to stall too.
    for (int d = 0; d < 100; ++d) tree.file("t/d" + std::to_string(d) + "/f", "x");
    struct Case {
        int signal;
        const char* threads;
    };
    const Case cases[] = {{SIGINT, "1"}, {SIGTERM, "3"}, {SIGHUP, "1"}, {SIGQUIT, "3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << ", threads " << c.threads);
        bool sent = false;
        const RunHooks hooks{[] {
                                 // As a shell starts a command: every such signal at its default,
                                 // none blocked, and no core file left behind by SIGQUIT.
                                 sigset_t signals;
                                 sigemptyset(&signals);
                                 for (const int signal : kErasingSignals) {
                                     ::signal(signal, SIG_DFL);
                                     sigaddset(&signals, signal);
                                 }
                                 ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
                                 const rlimit no_core{0, 0};
                                 ::setrlimit(RLIMIT_CORE, &no_core);
                                 progress_detail::clock = clock_that_stalls;
                             },
                             [&](pid_t pid, const std::string& shown) {
                                 if (sent || !std::regex_search(shown, kProgressText)) return;
                                 ::kill(pid, c.signal);
                                 sent = true;
                             }};
        const ForkedRun run = run_forked({"-n", "3", tree.at("t")},
                                         terminal_environment({{"MORDAVINE_THREADS", c.threads}}),
                                         Sink::File, Sink::Terminal, 100, hooks);
        ASSERT_TRUE(sent) << "never drawn";
        EXPECT_EQ(run.signal, c.signal);
        // The one draw, then the bytes that erase it.
        const std::size_t end_of_draw = run.terminal.find('\r', 1);
        ASSERT_NE(end_of_draw, std::string::npos) << run.terminal;
        const std::string drawn = run.terminal.substr(0, end_of_draw);
        EXPECT_TRUE(std::regex_search(drawn, kProgressText)) << drawn;
        EXPECT_EQ(run.terminal, drawn + "\r" + std::string(drawn.size() - 1, ' ') + "\r");
        EXPECT_TRUE(screen_after(run.terminal, 100).lines.empty());
    }
}

}  // namespace
}  // namespace mordavine::testing
