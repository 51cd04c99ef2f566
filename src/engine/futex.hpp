// Sleeping on a 32-bit word until another thread changes it, and the hook the walk's thread
// runs while it sleeps so. Invariant: a sleep ends when the word changes and is woken, or after
// a bounded time (spurious returns allowed): callers always look at the word again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mordavine {

// Blocks while *word == expected; true when woken (or spuriously), false when `timeout` passed.
bool futex_wait_for(const void* word, std::uint32_t expected, std::chrono::microseconds timeout);
// Blocks while *word == expected, without a time limit (spurious returns allowed).
void futex_wait(const void* word, std::uint32_t expected);
// Wakes up to n threads blocked on word.
void futex_wake(const void* word, unsigned n);

inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    futex_wait(static_cast<const void*>(&word), expected);
}
inline void futex_wake(std::atomic<std::uint32_t>& word, unsigned n) {
    futex_wake(static_cast<const void*>(&word), n);
}

// Run by the walk's thread every kWaitHookInterval while it sleeps for helpers' work, so that
// what it shows a person (a progress line) stays alive through long waits. It must not call back
// into the walk or the engine.
struct WaitHook {
    void (*call)(void* context) = nullptr;
    void* context = nullptr;
    void operator()() const {
        if (call != nullptr) call(context);
    }
};
inline constexpr std::chrono::microseconds kWaitHookInterval{50'000};

// One sleep of the walk's thread on word while it holds expected: at most kWaitHookInterval,
// after which the hook runs.
inline void walk_sleep(const void* word, std::uint32_t expected, const WaitHook& hook) {
    if (!futex_wait_for(word, expected, kWaitHookInterval)) hook();
}

}  // namespace mordavine
