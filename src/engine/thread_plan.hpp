// How many helper threads run status queries: fixed by MORDAVINE_THREADS, or chosen from the
// cores and the kind of file system. Invariant: a fixed count never changes during a run, and
// MORDAVINE_THREADS=1 means no helper at all (everything on the main thread).
#pragma once

#include <optional>
#include <string>

#include "engine/file_system_kind.hpp"

namespace mordavine {

// Helpers on latency-bound file systems: as many round trips in flight as the read-ahead finds
// (measured: 64 threads kept more in flight than 16 or 32 at 1 ms and 200 us a round trip, for
// the same processor time), the most a thread count may ask for.
inline constexpr unsigned kLatencyBoundHelpers = 63;
// Cap on local helpers: beyond a few, the main thread's listing and ranking is the limit.
inline constexpr unsigned kMaxLocalHelpers = 4;
// Cap on a count given in the environment.
inline constexpr unsigned kMaxThreads = 64;
static_assert(kLatencyBoundHelpers < kMaxThreads);

struct ThreadPlan {
    std::optional<unsigned> threads;  // MORDAVINE_THREADS, the main thread included
    unsigned cores = 1;               // cores this process may run on
    // MORDAVINE_READ_AHEAD: read ahead everywhere (true), nowhere (false), or where the file
    // system's kind says its queries are round trips (unset).
    std::optional<bool> read_ahead{};
    std::string warning{};  // what was wrong with the variables, if anything

    // Helper threads for a walk that has met file systems of this kind (LatencyBound once any
    // was met).
    unsigned helpers_for(FileSystemKind kind) const;
};

// A thread count from MORDAVINE_THREADS: a decimal number from 1 on, capped at kMaxThreads.
// Anything else (unset, empty, 0, signs, other characters) leaves the choice automatic; what
// was set and not taken as it stands is said in warning (empty when unset or taken).
std::optional<unsigned> parse_thread_count(const char* text, std::string* warning = nullptr);

// MORDAVINE_READ_AHEAD: "1" or "0"; anything else set is said in warning and left automatic.
std::optional<bool> parse_read_ahead(const char* text, std::string* warning = nullptr);

ThreadPlan thread_plan_from_environment();

}  // namespace mordavine
