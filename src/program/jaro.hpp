// Jaro similarity of two texts, and the choice of the most similar candidate for a tip.
// Invariant: time is bounded by the product of the shorter text and the match window, so a
// megabyte-long word costs no more than a linear pass.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mordavine {

// The Jaro similarity of a and b over their Unicode characters (both valid UTF-8): 1 for equal
// texts (two empty texts included), 0 when no character matches.
double jaro_similarity(std::string_view a, std::string_view b);

// The index of the candidate most similar to text, when its similarity is above 0.7; on equal
// similarity the earlier candidate wins.
std::optional<std::size_t> most_similar(std::string_view text,
                                        std::span<const std::string_view> candidates);

}  // namespace mordavine
