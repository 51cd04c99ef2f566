// Annotations for clang's thread-safety analysis: which mutex guards a field, which functions
// need it held. Invariant: they change no code; g++ sees nothing, clang (-Wthread-safety) checks
// every access to a guarded field against the locks held at that point.
#pragma once

#if defined(__clang__)
#define MORDAVINE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MORDAVINE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MORDAVINE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MORDAVINE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MORDAVINE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) MORDAVINE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) MORDAVINE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MORDAVINE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MORDAVINE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MORDAVINE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MORDAVINE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MORDAVINE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
