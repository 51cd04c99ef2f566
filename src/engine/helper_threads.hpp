// Helper threads that run the walk's work ahead of it: started on demand, asleep when there is
// nothing to do, each on a small stack. Invariant: a thread that cannot be started, or that
// stops after a failure, only leaves fewer helpers (the walk never depends on one being there),
// and every thread started is joined before this is gone.
//
//   a helper:  run work --Worked--> run work ...
//                  |--Stopped (its work failed and handed back what it held)--> ended
//                  \--Idle--> watch for a new epoch (briefly, on a local file system)
//                                 \--none--> asleep on the epoch <--wake(n): epoch moves on,
//                                                                    n sleepers woken
#pragma once

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORDAVINE_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORDAVINE_SANITIZED_BUILD 1
#endif
#endif

namespace mordavine {

#ifdef MORDAVINE_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// What one unit of a helper's work came to.
enum class HelperStep : std::uint8_t {
    Worked,   // it found work and did it
    Idle,     // there was nothing to do
    Stopped,  // it failed, handed back what it held, and the helper ends
};

class HelperThreads {
  public:
    // A helper's stack: its work lists, queries and opens, and recurses nowhere; the default
    // (8 MiB of address space a thread) would let 64 helpers take half a gigabyte, so that a
    // memory limit a walk on one thread fits in would fail them.
    // The sanitizers' frames and bookkeeping are larger.
    static constexpr std::size_t kStackSize =
        kSanitizedBuild ? std::size_t{4} << 20 : std::size_t{256} << 10;

    // work(i) runs one unit of work on helper i.
    explicit HelperThreads(std::function<HelperStep(unsigned)> work);
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Starts helpers until n were started (never stops any, nor starts one again that
    // stopped). When one cannot be started, those running stay and its error number is
    // returned (0 when all started); no more are tried after that.
    int grow_to(unsigned n);
    unsigned count() const { return static_cast<unsigned>(threads_.size()); }
    // Started and not stopped.
    unsigned running() const { return count() - stopped_.load(std::memory_order_relaxed); }
    // There is new work for up to n helpers: wakes that many sleepers.
    void wake(unsigned n);
    // How long an idle helper watches for new work before it sleeps.
    void set_watch(std::chrono::microseconds watch) {
        watch_us_.store(static_cast<std::uint32_t>(watch.count()), std::memory_order_relaxed);
    }

  private:
    struct Start;
    static void* thread_main(void* start);
    void loop(unsigned index);

    const std::function<HelperStep(unsigned)> work_;
    std::vector<pthread_t> threads_;
    bool start_failed_ = false;
    alignas(64) std::atomic<std::uint32_t> epoch_{0};
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> watch_us_{0};
    std::atomic<std::uint32_t> stopped_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace mordavine
