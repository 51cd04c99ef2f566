// The entry stage's directory rule and hand-over. Invariant: the filters ran in the selection
// already, so the directory rule's extra query and debug line come only for paths they passed.
#include "search/entry_stage.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/plain_text.hpp"

namespace mordavine {

bool link_names_directory(const WalkEntry& entry) {
    FileStatus target;
    return query_status_following(entry.dir_fd, entry.name, STATX_TYPE, target) == 0 &&
           target.is_directory();
}

bool EntryStage::entry(const WalkEntry& entry) {
    // Without a status read, the listed type counts (the walker confirmed that statuses can be
    // read there); a status that cannot be read counts as not a directory.
    const bool is_directory = entry.status == nullptr && entry.status_error == 0
                                  ? entry.type == DT_DIR
                                  : names_directory(entry);
    if (!cfg_.directories && is_directory) {
        if (log_enabled(LogLevel::Debug))
            log_debug("Skipping path' {}' because it is a directory",
                      plain_text(entry.path, scratch_));
        return true;
    }
    // Only a listed directory is offered without a status, and only to be skipped above.
    check_always(entry.status != nullptr || entry.status_error != 0,
                 "a candidate was offered without its status");
    return consumer_.consume(entry);
}

}  // namespace mordavine
