// SystemTime: a file time as signed seconds and nanoseconds since the Unix epoch.
// Invariant: tv_nsec is below 1,000,000,000; ordering is by seconds, then nanoseconds.
#pragma once

#include <compare>
#include <cstdint>

namespace mordavine {

struct SystemTime {
    std::int64_t tv_sec = 0;
    std::uint32_t tv_nsec = 0;

    friend constexpr auto operator<=>(const SystemTime&, const SystemTime&) = default;
};

}  // namespace mordavine
