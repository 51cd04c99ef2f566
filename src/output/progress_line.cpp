// The progress line: when it is wanted, when it looks at the clock and draws, and the bytes that
// draw and erase it. Invariant: at most one line is shown, erasing_ blanks every column that
// drawing_ can use, and a signal's handler knows of every column a write of the line can show.
#include "output/progress_line.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/write_all.hpp"
#include "output/path_rendering.hpp"
#include "output/progress_text.hpp"

namespace mordavine {

namespace {

constexpr std::size_t kColumnsWhenUnknown = 80;

// A look more than a few clock ticks after the last means slow steps: look at every one. One
// within a tick means fast ones: look half as often.
constexpr std::int64_t kSlowLook = 20'000'000;
constexpr std::int64_t kQuickLook = 5'000'000;

OutputKind kind_of(int fd) {
    if (::isatty(fd) == 1) return OutputKind::Terminal;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return OutputKind::RegularFile;
    return OutputKind::Other;
}

// Read at every draw, so that a terminal made narrower during the walk is followed.
std::size_t terminal_columns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kColumnsWhenUnknown;
    return size.ws_col;
}

// A line the terminal refuses is simply not shown: the walk goes on regardless.
void write_ignoring_errors(int fd, std::string_view bytes) {
    [[maybe_unused]] const Status written = write_all(fd, bytes);
}

}  // namespace

namespace progress_detail {
std::int64_t first_draw_after_ns = 1'000'000'000;
ProgressClock clock = coarse_monotonic_ns;
}  // namespace progress_detail

ProgressEnvironment read_progress_environment() {
    ProgressEnvironment environment;
    if (const char* value = std::getenv("MORDAVINE_PROGRESS")) environment.progress = value;
    environment.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
    environment.stdout_kind = kind_of(STDOUT_FILENO);
    return environment;
}

bool progress_wanted(const ProgressEnvironment& environment) {
    if (environment.progress == "0") return false;
    return environment.stderr_is_terminal && environment.stdout_kind != OutputKind::Other;
}

std::int64_t coarse_monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

ProgressLine::ProgressLine(const Settings& settings)
    : settings_(settings),
      signals_(settings.fd),
      start_ns_(settings.clock()),
      last_look_ns_(start_ns_) {
    set_log_neighbour(this);
}

ProgressLine::~ProgressLine() {
    set_log_neighbour(nullptr);
    if (erasing_.empty()) return;
    const std::size_t shown = erasing_.size() - 2;
    if (!signals_.begin_write(shown)) return;
    write_ignoring_errors(settings_.fd, erasing_);
    signals_.end_write(0);
}

std::string_view ProgressLine::erasing() const {
    return signals_.closed() ? std::string_view() : erasing_;
}

std::string_view ProgressLine::drawing() const {
    return signals_.closed() ? std::string_view() : drawing_;
}

void ProgressLine::update(std::uint64_t entries, std::uint64_t directories,
                          std::string_view directory) {
    const std::int64_t now = settings_.clock();
    // Within a tick of the coarse clock (4 ms where the kernel ticks 250 times a second) the
    // walk is fast enough to be looked at less often; a step of several ticks means it is not.
    const std::int64_t since = now - last_look_ns_;
    last_look_ns_ = now;
    if (since >= kSlowLook)
        stride_ = 1;
    else if (since < kQuickLook)
        stride_ = std::min(2 * stride_, kLongestStride);
    if (now - start_ns_ < settings_.first_draw_after_ns) return;
    if (!drawing_.empty() && now - last_draw_ns_ < settings_.redraw_after_ns) return;
    draw(now, entries, directories, directory);
}

void ProgressLine::draw(std::int64_t now, std::uint64_t entries, std::uint64_t directories,
                        std::string_view directory) {
    last_draw_ns_ = now;
    const std::size_t width = terminal_columns(settings_.fd);
    const std::string text = progress_text({entries, directories, now - start_ns_}, directory,
                                           width, settings_.unicode_supported);
    const std::size_t columns = columns_at_most(text);
    // What the last draw showed beyond the new text is blanked in the same write, never past
    // the last column but one, where a blank would wrap.
    const std::size_t shown = std::min(erasing_.empty() ? 0 : erasing_.size() - 2, width - 1);
    scratch_.clear();
    scratch_ += '\r';
    scratch_ += text;
    scratch_.resize(scratch_.size() + (shown > columns ? shown - columns : 0), ' ');
    if (!signals_.begin_write(std::max(shown, columns))) return;
    drawing_.assign(scratch_, 0, 1 + text.size());
    erasing_.assign(columns + 2, ' ');
    erasing_.front() = '\r';
    erasing_.back() = '\r';
    write_ignoring_errors(settings_.fd, scratch_);
    signals_.end_write(columns);
}

std::unique_ptr<ProgressLine> progress_line_for_this_process() {
    if (!progress_wanted(read_progress_environment())) return nullptr;
    ProgressLine::Settings settings;
    settings.fd = STDERR_FILENO;
    // Standard error is a terminal here, and its locale decides as for results on a terminal.
    settings.unicode_supported =
        decide_unicode_support(true, [](const char* name) { return std::getenv(name); });
    settings.first_draw_after_ns = progress_detail::first_draw_after_ns;
    settings.clock = progress_detail::clock;
    return std::make_unique<ProgressLine>(settings);
}

}  // namespace mordavine
