// The progress line of a long walk: one line on a terminal's standard error, drawn once the walk
// has run about a second, at most ten times a second, and erased when the walk ends or a
// terminating signal comes.
// Invariant: the bytes written are exactly draws and erasures of that one line, so once it is
// erased the terminal shows what it would have shown without it; and none of them is written
// unless standard error is a terminal and standard output a terminal or a regular file.
//
//                    look, a second after the start: drawn
//   (start) --> hidden --------------------------------------> shown
//               |  |  ^                                        |  |  ^
//               |  +--+ look, under a second:                  |  +--+ look, 0.1 s after the last
//               |       nothing written                        |       draw: redrawn; earlier:
//               |                                              |       nothing written; a log
//               |                                              |       line: erasing(), the line
//               |                                              |       and drawing(), in one
//               |                                              |       write (base/log)
//               |                                              |
//               +-- end of the walk: ------> gone <------------+ end of the walk: erased
//               |   nothing written           ^                |
//               |                             | end of the     |
//               |                             | walk           |
//               +-- SIGINT, SIGTERM, ----> closed <------------+ the same signals: erased by
//                   SIGHUP, SIGQUIT:                             the handler
//                   nothing to erase
//   closed: the handler put the signal's own disposition back and raised it again, so the
//   process ends as the signal would have it. Only where a handler found installed lets it go on
//   does closed last; looks and log lines then write nothing of the line.
// A look is a call of update(), every stride() steps of the walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "output/signal_erasure.hpp"

namespace mordavine {

// What standard output is, as far as the progress line cares.
enum class OutputKind : std::uint8_t { Terminal, RegularFile, Other };

struct ProgressEnvironment {
    std::optional<std::string> progress;  // MORDAVINE_PROGRESS: "0" turns the line off
    bool stderr_is_terminal = false;
    OutputKind stdout_kind = OutputKind::Other;
};

ProgressEnvironment read_progress_environment();

// A pipe may lead to a pager that owns the screen, and a file or pipe on standard error must
// keep exactly the log's lines: the line is only for a person watching a terminal.
bool progress_wanted(const ProgressEnvironment& environment);

// Monotonic nanoseconds.
using ProgressClock = std::int64_t (*)();

// The coarse monotonic clock: read without a system call, precise to a few milliseconds.
std::int64_t coarse_monotonic_ns();

namespace progress_detail {
// How long a walk runs before the line is first drawn. Tests that fork a run set it to 0, so
// that a small tree shows the line.
extern std::int64_t first_draw_after_ns;
// The line's clock; tests that fork a run make it tell the time they want.
extern ProgressClock clock;
}  // namespace progress_detail

class ProgressLine final : public LogNeighbour {
  public:
    struct Settings {
        int fd = 2;
        bool unicode_supported = false;  // how the directory's control characters are shown
        std::int64_t first_draw_after_ns = 1'000'000'000;
        std::int64_t redraw_after_ns = 100'000'000;
        ProgressClock clock = coarse_monotonic_ns;
    };

    // Starts the clock, stands beside the log and erases the line at a terminating signal until
    // it goes away.
    explicit ProgressLine(const Settings& settings);
    // Erases the line if it is shown.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Reads the clock, and draws the line when it is due.
    void update(std::uint64_t entries, std::uint64_t directories, std::string_view directory);
    // The steps of the walk to pass before the next look: 1 while a step takes longer than a
    // tick of the coarse clock, twice as many after each look that came within a tick of the
    // last, up to kLongestStride. A walk that slows down at once is looked at again within
    // kLongestStride steps, and then at every step.
    std::uint32_t stride() const { return stride_; }
    static constexpr std::uint32_t kLongestStride = 64;

    std::string_view erasing() const override;
    std::string_view drawing() const override;

  private:
    void draw(std::int64_t now, std::uint64_t entries, std::uint64_t directories,
              std::string_view directory);

    Settings settings_;
    SignalErasure signals_;
    std::int64_t start_ns_;
    std::int64_t last_look_ns_;
    std::int64_t last_draw_ns_ = 0;
    std::uint32_t stride_ = 1;
    std::string drawing_;  // "\r" and the text shown; empty while hidden
    std::string erasing_;  // "\r", a blank over every column shown, "\r"; empty while hidden
    std::string scratch_;
};

// The line for this process (on standard error, with the control characters of the directory
// shown as that terminal can show them), or null when it is not wanted.
std::unique_ptr<ProgressLine> progress_line_for_this_process();

}  // namespace mordavine
