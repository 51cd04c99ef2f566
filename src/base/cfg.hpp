// Cfg: the run configuration, its enumerations and the output item set.
// Invariant: after build_cfg only time_attribute and unicode_supported ever change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace mordavine {

enum class TimeAttribute : std::uint8_t { Accessed, Created, Modified, Unset };
enum class ResultOrder : std::uint8_t { Oldest, Youngest, Largest, Smallest };
enum class OutputItem : std::uint8_t { Nulls, Json, Path, SizeBytes, TimeISO, TimeUnix };

inline bool is_size_order(ResultOrder order) {
    return order == ResultOrder::Largest || order == ResultOrder::Smallest;
}

// The set of requested output items; the order of the letters is not kept.
struct OutputCombo {
    std::uint8_t output_items = 0;  // bit i set: OutputItem with value i is requested

    static constexpr std::uint8_t bit(OutputItem item) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(item));
    }
    bool contains(OutputItem item) const { return (output_items & bit(item)) != 0; }
    void insert(OutputItem item) {
        output_items = static_cast<std::uint8_t>(output_items | bit(item));
    }
    int size() const { return __builtin_popcount(output_items); }
    bool empty() const { return output_items == 0; }
};

// A compiled regular expression with the text it was compiled from.
struct Regex {
    std::string source;
    std::shared_ptr<const re2::RE2> compiled;
};

struct Cfg {
    bool directories = false;
    std::optional<Regex> exclude;
    std::optional<Regex> include;
    std::uint64_t number = 10;
    OutputCombo output_combo;
    ResultOrder result_order = ResultOrder::Youngest;
    std::vector<std::string> startdirs;
    TimeAttribute time_attribute = TimeAttribute::Unset;
    bool unicode_supported = false;
    bool weird = false;
    bool xdev = false;
};

}  // namespace mordavine
