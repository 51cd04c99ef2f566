// Helper threads that run the walk's work ahead of it: started on demand, asleep when there is
// nothing to do. Invariant: a thread that cannot be started only leaves fewer helpers (the walk
// never depends on one being there), and every thread started is joined before this is gone.
//
//   a helper:  run work --found--> run work ...
//                  \--none--> watch for a new epoch (briefly, on a local file system)
//                                 \--none--> asleep on the epoch <--wake(n): epoch moves on,
//                                                                    n sleepers woken
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace mordavine {

class HelperThreads {
  public:
    // work(i) runs one unit of work on helper i and says whether it found one.
    explicit HelperThreads(std::function<bool(unsigned)> work);
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Starts helpers until n run (never stops any). When one cannot be started, those running
    // stay and its error number is returned (0 when all started); no more are tried after that.
    int grow_to(unsigned n);
    unsigned count() const { return static_cast<unsigned>(threads_.size()); }
    // There is new work for up to n helpers: wakes that many sleepers.
    void wake(unsigned n);
    // How long an idle helper watches for new work before it sleeps.
    void set_watch(std::chrono::microseconds watch) {
        watch_us_.store(static_cast<std::uint32_t>(watch.count()), std::memory_order_relaxed);
    }

  private:
    void loop(unsigned index);

    const std::function<bool(unsigned)> work_;
    std::vector<std::thread> threads_;
    bool start_failed_ = false;
    alignas(64) std::atomic<std::uint32_t> epoch_{0};
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> watch_us_{0};
    std::atomic<bool> stopping_{false};
};

// Blocks while *word == expected (spurious returns allowed), and wakes up to n blocked threads.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected);
void futex_wake(std::atomic<std::uint32_t>& word, unsigned n);

}  // namespace mordavine
