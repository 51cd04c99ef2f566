// Place: where an entry stands in the walk order of a single process, as the listing positions
// along its path, the start directory's index first. Invariant: places compare
// lexicographically with a prefix first, which is exactly pre-order walk order, whichever
// process listed the directories on the way.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace mordavine {

using Place = std::vector<std::uint32_t>;
using PlaceView = std::span<const std::uint32_t>;

inline std::strong_ordering compare_places(PlaceView a, PlaceView b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// Compares a with the place dir + [last] without building it: an entry's place is its
// directory's place and its own listing position.
inline std::strong_ordering compare_places(PlaceView a, PlaceView dir, std::uint32_t last) {
    const std::size_t n = std::min(a.size(), dir.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != dir[i]) return a[i] <=> dir[i];
    if (a.size() <= dir.size()) return std::strong_ordering::less;
    if (a[n] != last) return a[n] <=> last;
    return a.size() == n + 1 ? std::strong_ordering::equal : std::strong_ordering::greater;
}

}  // namespace mordavine
