// walk_startdirs: every start directory walked in turn into one consumer, through the entry
// stage (the path filters and the directory rule). Invariant: walker errors only set a flag, and
// the one warning about them is logged after the last start directory, never when the consumer
// stopped the walk.
#pragma once

#include "base/cfg.hpp"
#include "base/run_error.hpp"
#include "search/entry_stage.hpp"

namespace mordavine {

class ReadAhead;

// Starts the read-ahead's helpers as the thread plan from the environment says, logging what
// was wrong with the variables when warn; false when the walk is to run on its thread alone.
bool follow_thread_plan(ReadAhead& read_ahead, bool warn);

// watcher, when given, is told how far the walk has got, the counts running on across the
// start directories, and told when it ends.
Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer, WalkWatcher* watcher = nullptr);

}  // namespace mordavine
