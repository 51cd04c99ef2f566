// The helper-thread count. Invariant: on a local file system there is at most one helper per
// spare core, since a second helper on a busy core only adds switching; on a latency-bound one
// the helpers mostly wait, so their number is set by the round trips to hide, not the cores.
#include "engine/thread_plan.hpp"

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace mordavine {

// A fixed count wins over both the cores and the file system's kind. It includes the main thread,
// so 1 gives no helpers; parse_thread_count never returns 0, which would wrap around here.
unsigned ThreadPlan::helpers_for(FileSystemKind kind) const {
    if (threads) return *threads - 1;
    // One core is left to the main thread: 1 core gives 0 helpers, 3 give 2, 8 give 4 by the cap.
    // The test keeps a core count of 0 from wrapping.
    const unsigned local = std::min(cores > 0 ? cores - 1 : 0, kMaxLocalHelpers);
    if (kind == FileSystemKind::LatencyBound) return std::max(local, kLatencyBoundHelpers);
    return local;
}

std::optional<unsigned> parse_thread_count(const char* text, std::string* warning) {
    if (text == nullptr) return std::nullopt;
    unsigned value = 0;
    bool digits = *text != '\0';
    for (const char* p = text; digits && *p != '\0'; ++p) {
        digits = *p >= '0' && *p <= '9';
        // Clamping at each digit keeps a long number from overflowing, yet still shows it was too
        // large: "999" goes 9, 65, 65. What a non-digit adds here is discarded, since digits is
        // then false.
        value = std::min(value * 10 + static_cast<unsigned>(*p - '0'), kMaxThreads + 1);
    }
    // An empty text fails on digits, while "0" or "000" passes that test and is caught by its
    // value.
    if (!digits || value == 0) {
        if (warning != nullptr)
            *warning = fmt::format(
                "MORDAVINE_THREADS={} is not a positive whole number; the number of threads is "
                "chosen automatically",
                debug_path(text));
        return std::nullopt;
    }
    if (value > kMaxThreads && warning != nullptr)
        *warning = fmt::format("MORDAVINE_THREADS={} is more than {}; {} threads are used",
                               debug_path(text), kMaxThreads, kMaxThreads);
    return std::min(value, kMaxThreads);
}

namespace {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may be scheduled on, which can be fewer than those online; the
    // online count serves only when the call fails.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

std::optional<bool> parse_read_ahead(const char* text, std::string* warning) {
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    if (value == "1" || value == "0") return value == "1";
    if (warning != nullptr)
        *warning = fmt::format(
            "MORDAVINE_READ_AHEAD={} is neither 1 nor 0; reading ahead is chosen automatically",
            debug_path(value));
    return std::nullopt;
}

ThreadPlan thread_plan_from_environment() {
    ThreadPlan plan;
    std::string threads_warning;
    std::string read_ahead_warning;
    plan.threads = parse_thread_count(std::getenv("MORDAVINE_THREADS"), &threads_warning);
    plan.read_ahead = parse_read_ahead(std::getenv("MORDAVINE_READ_AHEAD"), &read_ahead_warning);
    // With at most one warning set, joining them yields it alone, or nothing; the separator is
    // needed only for two.
    plan.warning = threads_warning.empty() || read_ahead_warning.empty()
                       ? threads_warning + read_ahead_warning
                       : threads_warning + "; " + read_ahead_warning;
    plan.cores = usable_cores();
    return plan;
}

}  // namespace mordavine
