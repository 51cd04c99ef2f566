// How many helper threads run status queries: fixed by MORDAVINE_THREADS, or chosen from the
// cores and the kind of file system. Invariant: a fixed count never changes during a run, and
// MORDAVINE_THREADS=1 means no helper at all (everything on the main thread).
#pragma once

#include <optional>

#include "search/file_system_kind.hpp"

namespace mordavine {

// Helpers kept busy on latency-bound file systems: enough queries in flight to hide round trips.
inline constexpr unsigned kLatencyBoundHelpers = 8;
// Cap on local helpers: beyond a few, the main thread's listing and ranking is the limit.
inline constexpr unsigned kMaxLocalHelpers = 4;
// Cap on a count given in the environment.
inline constexpr unsigned kMaxThreads = 64;

struct ThreadPlan {
    std::optional<unsigned> threads;  // MORDAVINE_THREADS, the main thread included
    unsigned cores = 1;               // cores this process may run on

    // Helper threads for a walk that has met file systems of this kind (LatencyBound once any
    // was met).
    unsigned helpers_for(FileSystemKind kind) const;
};

// A thread count from MORDAVINE_THREADS: a decimal number from 1 on, capped at kMaxThreads.
// Anything else (unset, empty, 0, signs, other characters) leaves the choice automatic.
std::optional<unsigned> parse_thread_count(const char* text);

ThreadPlan thread_plan_from_environment();

}  // namespace mordavine
