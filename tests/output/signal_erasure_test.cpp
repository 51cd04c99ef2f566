// The progress line and terminating signals, in a child process each, so that the test's own
// dispositions never change: the handlers exist only while the line does, and a signal while
// the line is shown erases it before the disposition found runs.
#include "output/signal_erasure.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "output/progress_line.hpp"
#include "support/child.hpp"

namespace mordavine {
namespace {

std::int64_t fake_now = 0;
std::int64_t fake_clock() {
    return fake_now;
}

// In the child: what it finds, for the test to compare.
void write_text(int fd, const std::string& text) {
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

void do_nothing(int) {}

// The size of the line's file when the disposition found ran, as the signal's own action.
int line_fd = -1;
long long seen_at_own_action = -1;
void note_file_size(int) {
    struct stat st {};
    if (::fstat(line_fd, &st) == 0) seen_at_own_action = st.st_size;
}

// "default", "ignored", the name of one of the handlers above, or "other" (the line's): what the
// signal does now.
std::string disposition(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    if (action.sa_handler == SIG_DFL) return "default";
    if (action.sa_handler == SIG_IGN) return "ignored";
    if (action.sa_handler == do_nothing) return "do_nothing";
    if (action.sa_handler == note_file_size) return "note_file_size";
    return "other";
}

std::string dispositions() {
    std::string text;
    for (const int signal : kErasingSignals) text += disposition(signal) + " ";
    return text;
}

TEST(SignalErasure, HandlersOnlyWhileTheLineExistsAndIgnoredSignalsStayIgnored) {
    const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [](int out) {
        ::signal(SIGINT, do_nothing);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGQUIT, SIG_DFL);
        write_text(out, dispositions() + "| ");
        {
            ProgressLine::Settings settings;
            settings.fd = STDERR_FILENO;
            settings.clock = fake_clock;
            ProgressLine line(settings);
            write_text(out, dispositions() + "| ");
        }
        write_text(out, dispositions());
        return 0;
    });
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // In the order SIGINT, SIGTERM, SIGHUP, SIGQUIT.
    EXPECT_EQ(outcome.out,
              "do_nothing default ignored default | other other ignored other | "
              "do_nothing default ignored default ");
}

std::string file_text(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fseek(file, 0, SEEK_END);
    return text;
}

// A handler found installed lets the process go on, so what the line's handler did before it,
// and what the line does after, can be read back. Where the disposition found ends the process,
// the end-to-end test reads the terminal instead.
TEST(SignalErasure, ASignalErasesTheShownLineBeforeItsOwnActionAndTheLineStaysErased) {
    for (const bool shown : {true, false}) {
        for (const int signal : kErasingSignals) {
            SCOPED_TRACE(::testing::Message()
                         << "signal " << signal << (shown ? ", shown" : ", hidden"));
            const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
                std::FILE* const line_file = std::tmpfile();
                line_fd = ::fileno(line_file);
                ::signal(signal, note_file_size);
                ProgressLine::Settings settings;
                settings.fd = line_fd;
                settings.first_draw_after_ns = shown ? 0 : 1'000'000'000;
                settings.clock = fake_clock;
                std::string drawn;
                {
                    ProgressLine line(settings);
                    line.update(7, 1, "/d");
                    drawn = file_text(line_file);
                    ::raise(signal);
                    write_text(out, std::to_string(drawn.size()) + " " +
                                        std::to_string(seen_at_own_action) + " ");
                    fake_now += 10'000'000'000;
                    line.update(9, 1, "/d");  // a look after the signal draws nothing
                    write_text(out, std::string(line.drawing()) + "|" +
                                        std::string(line.erasing()) + "|" + disposition(signal));
                }
                write_text(out, "|" + file_text(line_file));
                return 0;
            });
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            const std::string drawn = shown ? "\r7 entries, 1 directory in 0.0 s: /d" : "";
            const std::string erased =
                shown ? "\r" + std::string(drawn.size() - 1, ' ') + "\r" : "";
            const std::string size = std::to_string(drawn.size());
            EXPECT_EQ(outcome.out, size + " " + std::to_string(drawn.size() + erased.size()) +
                                       " ||note_file_size|" + drawn + erased);
        }
    }
}

}  // namespace
}  // namespace mordavine
