// Jaro similarity: matches within a window of half the longer length, less one, then the
// half-count of matched characters out of order.
// Invariant: the inner loop never runs past the shorter window, whatever the lengths.
#include "program/jaro.hpp"

#include <algorithm>
#include <vector>

#include "base/plain_text.hpp"

namespace mordavine {

namespace {

// Decodes to code points so that jaro_similarity compares whole characters, not bytes. The loop
// ends only because decode_utf8 moves at forward.
std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) out.push_back(decode_utf8(text, at));
    return out;
}

}  // namespace

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
    const std::vector<char32_t> a = characters(a_text);
    const std::vector<char32_t> b = characters(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;

    const std::size_t longer = std::max(a.size(), b.size());
    // A longer length of 6 gives 6 / 2 - 1 = 2; the check keeps a length of 1 from wrapping below
    // zero.
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
    std::vector<bool> b_matched(b.size(), false);
    std::vector<bool> a_matched(a.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t low = i > window ? i - window : 0;
        // When i lies far past the end of b, high is not above low and the character stays
        // unmatched.
        const std::size_t high = std::min(b.size(), i + window + 1);
        for (std::size_t j = low; j < high; ++j) {
            // A character of b is used up by its first match, so repeated letters need as many
            // partners.
            if (b_matched[j] || a[i] != b[j]) continue;
            a_matched[i] = true;
            b_matched[j] = true;
            ++matches;
            break;
        }
    }
    // The formula below divides by the match count.
    if (matches == 0) return 0.0;

    std::size_t out_of_order = 0;
    // Both texts have equally many matched characters, so j finds a partner for each matched i
    // before b ends.
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++out_of_order;
        ++j;
    }
    const double m = static_cast<double>(matches);
    const double t = static_cast<double>(out_of_order / 2);
    // "nubmer" against "number" has 6 matches, 2 of them out of order, so t is 1 and the result (1
    // + 1 + 5/6) / 3, about 0.944.
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
           3.0;
}

std::optional<std::size_t> most_similar(std::string_view text,
                                        std::span<const std::string_view> candidates) {
    std::optional<std::size_t> best;
    // Starting at the threshold lets one strict comparison both demand more than 0.7 and keep the
    // earlier of equals.
    double best_similarity = 0.7;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double similarity = jaro_similarity(text, candidates[i]);
        if (similarity > best_similarity) {
            best = i;
            best_similarity = similarity;
        }
    }
    return best;
}

}  // namespace mordavine
