// The scoreboard's key wrappers and entry types: each key orders so that greater means worse.
// Invariant: entries compare by their key alone; path and the carried value never break a tie.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/system_time.hpp"

namespace mordavine {

struct SystemTimeForOldest {
    SystemTime timeattr;
    static constexpr const char* name = "SystemTimeForOldest";
    // Later is worse.
    friend constexpr std::strong_ordering operator<=>(const SystemTimeForOldest& a,
                                                      const SystemTimeForOldest& b) {
        return a.timeattr <=> b.timeattr;
    }
    friend constexpr bool operator==(const SystemTimeForOldest&,
                                     const SystemTimeForOldest&) = default;
};

struct SystemTimeForYoungest {
    SystemTime timeattr;
    static constexpr const char* name = "SystemTimeForYoungest";
    // Earlier is worse.
    friend constexpr std::strong_ordering operator<=>(const SystemTimeForYoungest& a,
                                                      const SystemTimeForYoungest& b) {
        return b.timeattr <=> a.timeattr;
    }
    friend constexpr bool operator==(const SystemTimeForYoungest&,
                                     const SystemTimeForYoungest&) = default;
};

struct FileSizeForLargest {
    std::uint64_t filesize = 0;
    static constexpr const char* name = "FileSizeForLargest";
    // Smaller is worse.
    friend constexpr std::strong_ordering operator<=>(const FileSizeForLargest& a,
                                                      const FileSizeForLargest& b) {
        return b.filesize <=> a.filesize;
    }
    friend constexpr bool operator==(const FileSizeForLargest&,
                                     const FileSizeForLargest&) = default;
};

struct FileSizeForSmallest {
    std::uint64_t filesize = 0;
    static constexpr const char* name = "FileSizeForSmallest";
    // Larger is worse.
    friend constexpr std::strong_ordering operator<=>(const FileSizeForSmallest& a,
                                                      const FileSizeForSmallest& b) {
        return a.filesize <=> b.filesize;
    }
    friend constexpr bool operator==(const FileSizeForSmallest&,
                                     const FileSizeForSmallest&) = default;
};

// An entry's owned path copy lives in the search's path store; the entry holds its slot, so
// that moving entries inside the heap never moves path bytes.
using PathSlot = std::size_t;

template <class TimeKey>
struct TimeOrderedScoreBoardEntry {
    TimeKey timeattr;
    PathSlot path = 0;
    std::uint64_t size_b = 0;

    static TimeOrderedScoreBoardEntry make(SystemTime time, PathSlot slot, std::uint64_t size) {
        return {TimeKey{time}, slot, size};
    }
    SystemTime time() const { return timeattr.timeattr; }
    std::uint64_t size() const { return size_b; }

    friend constexpr std::strong_ordering operator<=>(const TimeOrderedScoreBoardEntry& a,
                                                      const TimeOrderedScoreBoardEntry& b) {
        return a.timeattr <=> b.timeattr;
    }
    friend constexpr bool operator==(const TimeOrderedScoreBoardEntry& a,
                                     const TimeOrderedScoreBoardEntry& b) {
        return a.timeattr == b.timeattr;
    }
};

template <class SizeKey>
struct SizeOrderedScoreBoardEntry {
    SystemTime timeattr;
    PathSlot path = 0;
    SizeKey size_b;

    static SizeOrderedScoreBoardEntry make(SystemTime time, PathSlot slot, std::uint64_t size) {
        return {time, slot, SizeKey{size}};
    }
    SystemTime time() const { return timeattr; }
    std::uint64_t size() const { return size_b.filesize; }

    friend constexpr std::strong_ordering operator<=>(const SizeOrderedScoreBoardEntry& a,
                                                      const SizeOrderedScoreBoardEntry& b) {
        return a.size_b <=> b.size_b;
    }
    friend constexpr bool operator==(const SizeOrderedScoreBoardEntry& a,
                                     const SizeOrderedScoreBoardEntry& b) {
        return a.size_b == b.size_b;
    }
};

// "SystemTime { tv_sec: …, tv_nsec: … }"
void append_debug(std::string& out, SystemTime time);

// The entries' one-line debug texts, with path_bytes as the entry's path.
template <class TimeKey>
void append_debug(std::string& out, const TimeOrderedScoreBoardEntry<TimeKey>& entry,
                  std::string_view path_bytes);
template <class SizeKey>
void append_debug(std::string& out, const SizeOrderedScoreBoardEntry<SizeKey>& entry,
                  std::string_view path_bytes);

}  // namespace mordavine
