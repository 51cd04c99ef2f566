// A terminal line's erasure by a terminating signal: the handler, and the one word it shares with
// the thread that draws. Invariant: a handler reads only that word, constants, and what was set
// before the handlers were installed, so nothing it reads is ever half-changed.
#include "output/signal_erasure.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "base/internal_failure.hpp"

namespace mordavine {

namespace {

constexpr std::size_t kSignalCount = std::size(kErasingSignals);

// The shared word: the columns the line can show, and two flags.
constexpr std::uint64_t kColumns = 0xffff'ffff;
constexpr std::uint64_t kWriting = std::uint64_t{1} << 32;  // the drawing thread writes the line
constexpr std::uint64_t kClosed = std::uint64_t{1} << 33;   // erased by a signal, for good

// A handler may only touch an atomic that needs no lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
std::atomic<std::uint64_t> line_state{0};

// Set before the handlers are installed; the handlers only read them.
int line_fd = -1;
pid_t drawing_thread = 0;
std::array<struct sigaction, kSignalCount> previous{};
std::array<bool, kSignalCount> installed{};
bool erasure_exists = false;

// How long a handler on another thread lets a write of the line finish: longer, and the terminal
// is stalled (flow control), so the erasure goes out regardless.
constexpr int kWaitsForWriter = 100;
constexpr timespec kWait{0, 1'000'000};
constexpr int kWritableWithinMs = 100;

constexpr std::size_t kBlankRun = 256;
// A carriage return and blanks: every erasure's first bytes.
constexpr std::array<char, 1 + kBlankRun> kReturnAndBlanks = [] {
    std::array<char, 1 + kBlankRun> bytes{};
    bytes.fill(' ');
    bytes[0] = '\r';
    return bytes;
}();

// A terminal that refuses bytes keeps what it shows: nothing better can be done in a handler.
void write_raw(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A terminal stopped by flow control would hold the handler in its write, and so keep the signal
// from taking its course: the erasure is left out then.
bool writable_soon(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, kWritableWithinMs) == 1 && (entry.revents & POLLOUT) != 0;
}

std::size_t slot_of(int signal) {
    std::size_t slot = 0;
    while (slot < kSignalCount && kErasingSignals[slot] != signal) ++slot;
    return slot;
}

void on_signal(int signal) {
    const int saved_errno = errno;
    std::uint64_t state = line_state.load(std::memory_order_acquire);
    // The drawing thread's write could land after the erasure, unless it is this thread, whose
    // write waits for the handler and is covered by the columns it announced.
    if (::gettid() != drawing_thread) {
        for (int i = 0; i < kWaitsForWriter && (state & kWriting) != 0; ++i) {
            ::nanosleep(&kWait, nullptr);
            state = line_state.load(std::memory_order_acquire);
        }
    }
    state = line_state.exchange(kClosed, std::memory_order_acq_rel);
    if ((state & kColumns) != 0 && writable_soon(line_fd)) write_erasure(line_fd, state & kColumns);
    const std::size_t slot = slot_of(signal);
    if (slot < kSignalCount) ::sigaction(signal, &previous[slot], nullptr);
    errno = saved_errno;
    // Blocked while this handler runs, delivered to the disposition found once it returns: the
    // exit status and any core dump are the signal's own.
    ::raise(signal);
}

}  // namespace

SignalErasure::SignalErasure(int fd) {
    if (erasure_exists) internal_failure("two lines erased by signals at once");
    erasure_exists = true;
    line_fd = fd;
    drawing_thread = ::gettid();
    line_state.store(0, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kErasingSignals) sigaddset(&action.sa_mask, signal);
    // Whatever the walk was waiting for goes on if a handler found installed lets the process
    // go on.
    action.sa_flags = SA_RESTART;
    for (std::size_t slot = 0; slot < kSignalCount; ++slot) {
        installed[slot] = false;
        const int signal = kErasingSignals[slot];
        if (::sigaction(signal, nullptr, &previous[slot]) != 0) continue;
        const bool ignored =
            (previous[slot].sa_flags & SA_SIGINFO) == 0 && previous[slot].sa_handler == SIG_IGN;
        if (!ignored) installed[slot] = ::sigaction(signal, &action, nullptr) == 0;
    }
}

SignalErasure::~SignalErasure() {
    for (std::size_t slot = 0; slot < kSignalCount; ++slot)
        if (installed[slot]) ::sigaction(kErasingSignals[slot], &previous[slot], nullptr);
    erasure_exists = false;
}

bool SignalErasure::begin_write(std::size_t during) {
    writing_ = std::min<std::uint64_t>(during, kColumns);
    std::uint64_t state = line_state.load(std::memory_order_acquire);
    do {
        if ((state & kClosed) != 0) return false;
    } while (!line_state.compare_exchange_weak(
        state, kWriting | writing_, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

void SignalErasure::end_write(std::size_t after) {
    const std::uint64_t shown = std::min<std::uint64_t>(after, kColumns);
    std::uint64_t state = line_state.load(std::memory_order_acquire);
    do {
        if ((state & kClosed) != 0) {
            // A handler erased the line during the write, and the process went on: the rest of
            // the write, put out after the erasure, goes too.
            write_erasure(line_fd, writing_);
            return;
        }
    } while (!line_state.compare_exchange_weak(state, shown, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
}

bool SignalErasure::closed() const {
    return (line_state.load(std::memory_order_acquire) & kClosed) != 0;
}

void write_erasure(int fd, std::size_t columns) {
    if (columns == 0) return;
    std::size_t run = std::min(columns, kBlankRun);
    write_raw(fd, kReturnAndBlanks.data(), 1 + run);
    for (columns -= run; columns > 0; columns -= run) {
        run = std::min(columns, kBlankRun);
        write_raw(fd, kReturnAndBlanks.data() + 1, run);
    }
    write_raw(fd, kReturnAndBlanks.data(), 1);
}

}  // namespace mordavine
