// Helper threads on a futex epoch: a waker moves the epoch on and wakes as many sleepers as it
// has work for. Invariant: a helper sleeps only on the epoch it read before it last looked for
// work, so work published after that look always finds it awake or wakes it.
#include "search/helper_threads.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <system_error>

#include "search/system_calls.hpp"

namespace mordavine {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, unsigned n) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
              n > INT_MAX ? INT_MAX : static_cast<int>(n), nullptr, nullptr, 0);
}

HelperThreads::HelperThreads(std::function<bool(unsigned)> work) : work_(std::move(work)) {}

HelperThreads::~HelperThreads() {
    stopping_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(epoch_, UINT_MAX);
    for (std::thread& thread : threads_) thread.join();
}

int HelperThreads::grow_to(unsigned n) {
    while (!start_failed_ && threads_.size() < n) {
        const auto index = static_cast<unsigned>(threads_.size());
        int error = 0;
        if (seam_fails(SystemCall::ThreadStart)) {
            error = errno;
        } else {
            try {
                threads_.emplace_back([this, index] { loop(index); });
            } catch (const std::system_error& failure) {
                error = failure.code().value();
            }
        }
        if (error != 0) {
            start_failed_ = true;
            return error;
        }
    }
    return 0;
}

void HelperThreads::wake(unsigned n) {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (n > 0 && sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(epoch_, n);
}

void HelperThreads::loop(unsigned index) {
    while (!stopping_.load(std::memory_order_acquire)) {
        const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
        if (work_(index)) continue;
        const auto watch = std::chrono::microseconds(watch_us_.load(std::memory_order_relaxed));
        const auto until = std::chrono::steady_clock::now() + watch;
        bool moved = false;
        while (!moved && watch.count() > 0 && std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 64 && !moved; ++i) {
                cpu_relax();
                moved = epoch_.load(std::memory_order_relaxed) != epoch;
            }
        }
        if (moved) continue;
        // Counted before the epoch is read again, so that a waker either sees the sleeper or
        // has moved the epoch on before it is read.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (epoch_.load(std::memory_order_seq_cst) == epoch &&
            !stopping_.load(std::memory_order_acquire))
            futex_wait(epoch_, epoch);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace mordavine
