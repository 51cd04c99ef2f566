// Closed, full and broken standard streams, for every way a run can end: the status is the one
// the ending has, a lost write of the program's output is an error with status 1, a lost
// diagnostic changes nothing, and no run ends by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

const std::string kBrokenPipe = "Error: Broken pipe (os error 32)\n";
const std::string kNoSpace = "Error: No space left on device (os error 28)\n";

class Streams : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("t/a", "aaa");
        set_times(tree.at("t/a"), 1700000000, 0, 1700000000, 0);
        tree.dir("empty");
        options.cwd = tree.path();
    }

    // What a run with the streams as they come gives, for comparison.
    ProcessResult normal(const std::vector<std::string>& args) const {
        return run_mordavine(args, options);
    }

    TempDir tree;
    ProcessOptions options;
};

struct Ending {
    const char* what;
    std::vector<std::string> args;
};

// Every kind of ending: results in each form, nothing found, help, version, a refusal, a run
// error, and a run whose debug log is busy.
const Ending kEndings[] = {
    {"line results", {"t"}},
    {"json results", {"-o", "j", "t"}},
    {"nul results", {"-o", "0", "t"}},
    {"nothing found", {"empty"}},
    {"nothing found as json", {"-o", "j", "empty"}},
    {"help", {"--help"}},
    {"version", {"-V"}},
    {"refusal", {"--bogus"}},
    {"run error", {"-o", "X", "t"}},
};

TEST_F(Streams, ClosedStreamsLoseTheirTextButNotTheStatus) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.what);
        const ProcessResult expected = normal(ending.args);
        ASSERT_EQ(expected.signal, 0);

        // Standard output closed at start: it is the null device, so writing it succeeds.
        ProcessOptions no_stdout = options;
        no_stdout.close_stdout = true;
        const ProcessResult a = run_mordavine(ending.args, no_stdout);
        EXPECT_EQ(a.status, expected.status);
        EXPECT_EQ(a.err, expected.err);
        EXPECT_EQ(a.signal, 0);

        ProcessOptions no_stderr = options;
        no_stderr.close_stderr = true;
        no_stderr.env["MORDAVINE_LOG"] = "debug";
        const ProcessResult b = run_mordavine(ending.args, no_stderr);
        EXPECT_EQ(b.status, expected.status);
        EXPECT_EQ(b.out, expected.out);
        EXPECT_EQ(b.signal, 0);

        ProcessOptions neither = no_stderr;
        neither.close_stdout = true;
        neither.close_stdin = true;
        const ProcessResult c = run_mordavine(ending.args, neither);
        EXPECT_EQ(c.status, expected.status);
        EXPECT_EQ(c.signal, 0);
    }
}

// Standard output that takes nothing: a full device, a pipe whose reader has gone. An ending
// with something to write fails with the system's error; one with nothing to write, or whose
// text goes to standard error, keeps its status.
TEST_F(Streams, OutputThatCannotBeWrittenIsAnError) {
    const struct {
        const char* what;
        std::function<int()> open_stdout;  // the write end the child gets
        std::string error;
    } sinks[] = {
        {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, kNoSpace},
        {"pipe without reader",
         [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
             ::close(fds[0]);
             return fds[1];
         },
         kBrokenPipe},
    };
    for (const auto& sink : sinks) {
        for (const Ending& ending : kEndings) {
            SCOPED_TRACE(std::string(sink.what) + ", " + ending.what);
            const ProcessResult expected = normal(ending.args);
            ProcessOptions lost = options;
            lost.stdout_fd = sink.open_stdout();
            ASSERT_GE(lost.stdout_fd, 0);
            const ProcessResult r = run_mordavine(ending.args, lost);
            ::close(lost.stdout_fd);
            EXPECT_EQ(r.signal, 0);
            if (expected.out.empty()) {
                EXPECT_EQ(r.status, expected.status);
                EXPECT_EQ(r.err, expected.err);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, sink.error);
            }
        }
    }
}

// A reader that takes one byte and exits, while the output is far larger than a pipe holds:
// the rest of the write fails, in each form, and the one byte was the output's first.
TEST_F(Streams, ReaderThatLeavesAfterOneByte) {
    const std::string name(60, 'n');
    for (int i = 0; i < 5000; ++i) tree.file("many/" + name + std::to_string(i));
    for (const char* form : {"ip", "j", "0"}) {
        SCOPED_TRACE(form);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ChildSetup reading;
        reading.stdin_fd = fds[0];
        const pid_t reader = start_child(reading, [&] {
            char byte = 0;
            const bool got = ::read(0, &byte, 1) == 1;
            return got && ::write(report[1], &byte, 1) == 1 ? 0 : 1;
        });
        ::close(fds[0]);
        ::close(report[1]);
        ProcessOptions piped = options;
        piped.stdout_fd = fds[1];
        const ProcessResult r = run_mordavine({"-n", "5000", "-o", form, "many"}, piped);
        ::close(fds[1]);
        char first = 0;
        EXPECT_EQ(::read(report[0], &first, 1), 1);
        ::close(report[0]);
        const ChildEnd reader_end = wait_for_child(reader);
        EXPECT_TRUE(reader_end.signal == 0 && reader_end.status == 0);

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kBrokenPipe);
        const ProcessResult whole = normal({"-n", "5000", "-o", form, "many"});
        ASSERT_GT(whole.out.size(), 1u << 18);  // far more than a pipe holds
        EXPECT_EQ(first, whole.out[0]);
    }
}

// A pipe whose write end the starter left non-blocking and full, and whose reader only starts
// later and reads slowly: the one write the results need, the error report and the log lines all
// wait for room, and everything arrives after what was already there.
TEST_F(Streams, NonBlockingStreamsAreWaitedFor) {
    const std::string name(60, 'n');
    for (int i = 0; i < 3000; ++i) tree.file("many/" + name + std::to_string(i));
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool on_stderr;  // the pipe is standard error (else standard output)
        bool debug_log;
    } cases[] = {
        {"results", {"-n", "3000", "many"}, false, false},
        {"error report", {"-o", "X", "t"}, true, false},
        {"log lines", {"-n", "3000", "many"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        std::string already;
        for (char chunk[4096] = {'x'}; ::write(fds[1], chunk, sizeof chunk) > 0;)
            already.append(chunk, sizeof chunk);
        std::string received;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            char buffer[512];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                received.append(buffer, static_cast<std::size_t>(n));
        });
        ProcessOptions piped = options;
        (c.on_stderr ? piped.stderr_fd : piped.stdout_fd) = fds[1];
        if (c.debug_log) piped.env["MORDAVINE_LOG"] = "debug";
        const ProcessResult r = run_mordavine(c.args, piped);
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        ProcessOptions plain = options;
        if (c.debug_log) plain.env["MORDAVINE_LOG"] = "debug";
        const ProcessResult expected = run_mordavine(c.args, plain);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, expected.status) << r.err;
        ASSERT_EQ(received.compare(0, already.size(), already), 0);
        const std::string arrived = received.substr(already.size());
        const std::string& wanted = c.on_stderr ? expected.err : expected.out;
        if (c.debug_log) {
            // The lines carry the time of day: compare their count and the last one's message.
            EXPECT_EQ(std::count(arrived.begin(), arrived.end(), '\n'),
                      std::count(wanted.begin(), wanted.end(), '\n'));
            EXPECT_GT(arrived.size(), 1u << 16);
            EXPECT_EQ(arrived.substr(arrived.rfind(']')), wanted.substr(wanted.rfind(']')));
        } else {
            EXPECT_TRUE(arrived == wanted) << arrived.size() << " bytes arrived of "
                                           << wanted.size() << ": " << arrived.substr(0, 200);
        }
        EXPECT_EQ(c.on_stderr ? r.out : r.err, c.on_stderr ? expected.out : expected.err);
    }
}

}  // namespace
}  // namespace mordavine::testing
