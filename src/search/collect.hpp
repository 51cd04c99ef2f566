// collect_top_entries: the search: walk, read each candidate's time and size, keep the best
// on the scoreboard, and hand over the ranked list. Invariant: the list runs from the worst
// kept candidate to the best, and no partial list is ever returned.
#pragma once

#include <vector>

#include "base/cfg.hpp"
#include "base/result_entry.hpp"
#include "base/run_error.hpp"
#include "search/entry_stage.hpp"

namespace mordavine {

// The best cfg.number candidates of cfg.startdirs in output order, or the error of a file time
// that cannot be read (its context over its cause). watcher, when given, is told how far the
// walk has got (see walk_startdirs).
Result<std::vector<ResultEntry>> collect_top_entries(const Cfg& cfg,
                                                     WalkWatcher* watcher = nullptr);

}  // namespace mordavine
