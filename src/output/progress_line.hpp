// The progress line of a long walk: one line on a terminal's standard error, drawn once the walk
// has run about a second, at most ten times a second, and erased when the walk ends.
// Invariant: the bytes written are exactly draws and erasures of that one line, so once it is
// erased the terminal shows what it would have shown without it; and none of them is written
// unless standard error is a terminal and standard output a terminal or a regular file.
//
//   hidden --(update, a second after the start)--> shown --(update, 0.1 s after the last draw)--+
//      ^                                             |  ^                                         |
//      +------------- erase (end of the walk) -------+  +---------------- redrawn ---------------+
//   A log line while shown: erasing() + the line + drawing(), in one write (driver/log).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/log.hpp"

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

    // Starts the clock and stands beside the log until it goes away.
    explicit ProgressLine(const Settings& settings);
    // Erases the line if it is shown.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Draws the line when it is due. The clock is read only once kDirectoriesPerCheck
    // directories or kEntriesPerCheck entries have passed since it was last read: a walk of
    // small directories reads it every few hundred entries, one large directory every few
    // thousand, and every other call costs two comparisons.
    void update(std::uint64_t entries, std::uint64_t directories, std::string_view directory) {
        if (directories - checked_directories_ >= kDirectoriesPerCheck ||
            entries - checked_entries_ >= kEntriesPerCheck)
            check(entries, directories, directory);
    }

    static constexpr std::uint64_t kDirectoriesPerCheck = 32;
    static constexpr std::uint64_t kEntriesPerCheck = 4096;

    std::string_view erasing() const override { return erasing_; }
    std::string_view drawing() const override { return drawing_; }

  private:
    // Reads the clock, and draws when the line is due.
    [[gnu::noinline]] void check(std::uint64_t entries, std::uint64_t directories,
                                 std::string_view directory);

    Settings settings_;
    std::int64_t start_ns_;
    std::int64_t last_draw_ns_ = 0;
    std::uint64_t checked_entries_ = 0;  // the counts when the clock was last read
    std::uint64_t checked_directories_ = 0;
    std::string drawing_;  // "\r" and the text shown; empty while hidden
    std::string erasing_;  // "\r", a blank over every column shown, "\r"; empty while hidden
    std::string scratch_;
};

// The line for this process (on standard error, with the control characters of the directory
// shown as that terminal can show them), or null when it is not wanted.
std::unique_ptr<ProgressLine> progress_line_for_this_process();

}  // namespace mordavine
