// Whether the tests and the binary were built with AddressSanitizer, and what that means for
// time limits. Invariant: a limit that a test asserts is scaled here, never loosened in place.
#pragma once

namespace mordavine {

// Sanitized builds (the debug preset) run several times slower, and their memory figures
// include the sanitizer's own shadow memory and quarantine.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Multiplies a wall-clock limit that a test asserts: the limit catches runaway (quadratic or
// exponential) work, not a slower build on a busy machine.
inline constexpr int kTimeLimitScale = kSanitized ? 5 : 1;

}  // namespace mordavine
