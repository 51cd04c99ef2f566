// The progress line of a walk, as the search's watcher: made by the program for a walk that a
// person watches, and handed to the search. Invariant: the line is gone once the walk ends,
// before the search writes anything else (the warning, the results).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "output/progress_line.hpp"
#include "search/entry_stage.hpp"

namespace mordavine {

class ProgressWatcher final : public WalkWatcher {
  public:
    explicit ProgressWatcher(std::unique_ptr<ProgressLine> line) : line_(std::move(line)) {}

    // The walk calls at every directory it enters, however fast it goes: the line looks at its
    // clock only at the calls it asked for (every stride steps) and within a large listing.
    void progress(const WalkCounts& counts, std::string_view directory) override;
    std::uint32_t progress_stride() const override;
    // A walk asleep for a helper's round trip: the line is looked at all the same.
    void waiting(const WalkCounts& counts, std::string_view directory) override;
    void walk_ended() override { line_.reset(); }

  private:
    std::unique_ptr<ProgressLine> line_;  // null once the walk has ended
    std::uint64_t directories_ = 0;       // the count of the walk's last call
};

// The watcher for this process's walk, or null when no person watches it.
std::unique_ptr<ProgressWatcher> progress_watcher_for_this_process();

}  // namespace mordavine
