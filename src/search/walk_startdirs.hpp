// walk_startdirs: every start directory walked in turn into one consumer, through the path
// filters and the directory rule. Invariant: walker errors only set a flag, and the one warning
// about them is logged after the last start directory, never when the consumer stopped the walk.
#pragma once

#include "driver/cfg.hpp"
#include "driver/run_error.hpp"
#include "search/walker.hpp"

namespace mordavine {

class EntryConsumer {
public:
    // Takes one candidate; an error stops the whole walk.
    virtual Status consume(const WalkEntry& entry) = 0;

protected:
    ~EntryConsumer() = default;
};

// Whether the entry names a directory when links are followed; an entry whose status cannot be
// read does not. Costs a status query only for a symbolic link.
bool names_directory(const WalkEntry& entry);

Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer);

}  // namespace mordavine
