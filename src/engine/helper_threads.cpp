// Helper threads on a futex epoch: a waker moves the epoch on and wakes as many sleepers as it
// has work for. Invariant: a helper sleeps only on the epoch it read before it last looked for
// work, so work published after that look always finds it awake or wakes it.
#include "engine/helper_threads.hpp"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <new>

#include "engine/futex.hpp"
#include "engine/system_calls.hpp"

namespace mordavine {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct HelperThreads::Start {
    HelperThreads* threads;
    unsigned index;
};

HelperThreads::HelperThreads(std::function<HelperStep(unsigned)> work) : work_(std::move(work)) {}

HelperThreads::~HelperThreads() {
    stopping_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(epoch_, UINT_MAX);
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void* HelperThreads::thread_main(void* start) {
    const Start begun = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    begun.threads->loop(begun.index);
    return nullptr;
}

int HelperThreads::grow_to(unsigned n) {
    while (!start_failed_ && threads_.size() < n) {
        int error = 0;
        if (seam_fails(SystemCall::ThreadStart)) {
            error = errno;
        } else {
            Start* start = nullptr;
            try {
                // Room first, so that a thread once started is always joined.
                threads_.reserve(threads_.size() + 1);
                start = new Start{this, static_cast<unsigned>(threads_.size())};
            } catch (const std::bad_alloc&) {
                start_failed_ = true;
                return ENOMEM;
            }
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, kStackSize);
            pthread_t thread{};
            error = pthread_create(&thread, &attributes, &thread_main, start);
            pthread_attr_destroy(&attributes);
            if (error == 0)
                threads_.push_back(thread);
            else
                delete start;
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
        const HelperStep step = work_(index);
        if (step == HelperStep::Worked) continue;
        if (step == HelperStep::Stopped) {
            stopped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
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
