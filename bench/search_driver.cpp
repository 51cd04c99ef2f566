// A driver for timing the search alone: collect_top_entries on the given trees, then one line
// per result ("seconds.nanoseconds size path"). Invariant: no check or rendering beyond that.
// Usage: search_driver [-n NUMBER] [-r oldest|youngest|largest|smallest] [-a accessed|created|modified] DIR...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "driver/log.hpp"
#include "driver/write_all.hpp"
#include "search/collect.hpp"

// Turns the command words into a Cfg, passes it to collect_top_entries once and writes the ranked
// entries to standard output. Options and start directories may be mixed freely, and a repeated
// option replaces its earlier value. The exit status is 1 when the search returns an error or the
// write fails, otherwise 0.
int main(int argc, char** argv) {
    using namespace mordavine;
    init_logging();
    Cfg cfg;
    cfg.time_attribute = TimeAttribute::Modified;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-n" && i + 1 < argc) {
            // The ++i consumes the value too, so the loop does not see it as a directory. Text
            // without leading digits gives 0.
            cfg.number = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "-r" && i + 1 < argc) {
            const std::string_view order = argv[++i];
            // The chain compares whole words, and its last arm takes youngest together with every
            // word not named before it.
            cfg.result_order = order == "oldest"    ? ResultOrder::Oldest
                               : order == "largest"  ? ResultOrder::Largest
                               : order == "smallest" ? ResultOrder::Smallest
                                                     : ResultOrder::Youngest;
        } else if (arg == "-a" && i + 1 < argc) {
            const std::string_view attribute = argv[++i];
            cfg.time_attribute = attribute == "accessed" ? TimeAttribute::Accessed
                                 : attribute == "created" ? TimeAttribute::Created
                                                          : TimeAttribute::Modified;
        } else if (arg == "-d") {
            cfg.directories = true;
        } else {
            cfg.startdirs.emplace_back(arg);
        }
    }
    const Result<std::vector<ResultEntry>> result = collect_top_entries(cfg);
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error().message());
        return 1;
    }
    // All lines are gathered here first and leave in one write_all call. The {:09} pads the
    // nanoseconds, so 5 ns after second 12 prints as 12.000000005.
    std::string out;
    for (const ResultEntry& entry : result.value())
        fmt::format_to(std::back_inserter(out), "{}.{:09} {} {}\n", entry.timeattr.tv_sec, entry.timeattr.tv_nsec,
                       entry.size_b, entry.path);
    return write_all(1, out) ? 0 : 1;
}
