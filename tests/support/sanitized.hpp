// Whether the tests and the binary were built with a sanitizer (AddressSanitizer in the debug
// preset, ThreadSanitizer in tsan), and what that means for time limits and for the amount of
// work a test does. Invariant: a limit that a test asserts is scaled here, never loosened in
// place, and a sanitized build does fewer rounds of the same checks, never fewer checks.
#pragma once

namespace mordavine {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Sanitized builds run several times slower (ThreadSanitizer the most, for threaded code), and
// their memory figures include the sanitizer's own shadow memory.
inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

// Multiplies a wall-clock limit that a test asserts: the limit catches runaway (quadratic or
// exponential) work, not a slower build on a busy machine.
inline constexpr int kTimeLimitScale = kSanitized ? 5 : 1;

// The amount of a test's repeatable work (rounds, random trees, repetitions) for this build:
// `full` in an optimized one, `sanitized` under a sanitizer, chosen so that the test stays
// within a quarter of its time limit on two busy cores. Every check still runs.
constexpr int sized_for_build(int full, int sanitized) {
    return kSanitized ? sanitized : full;
}

}  // namespace mordavine
