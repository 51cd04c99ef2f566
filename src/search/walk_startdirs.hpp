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
    // Takes one candidate. False stops the whole walk; error() then says why.
    virtual bool consume(const WalkEntry& entry) = 0;
    virtual RunError error() const = 0;

  protected:
    ~EntryConsumer() = default;
};

// Whether the link entry names a directory: one status query that follows it.
bool link_names_directory(const WalkEntry& entry);

// Whether the entry names a directory when links are followed; an entry whose status cannot be
// read does not. Costs a status query only for a symbolic link.
inline bool names_directory(const WalkEntry& entry) {
    if (entry.status_error != 0) return false;
    if (!entry.status->is_symlink()) return entry.status->is_directory();
    return link_names_directory(entry);
}

Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer);

}  // namespace mordavine
