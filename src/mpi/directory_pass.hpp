// DirectoryPass: does one work item on this process: a start directory's own entry, the listing
// of a directory into batches of names, or a batch's status queries, filters, directory rule and
// offers; the directories found below go onto the pending list as new items.
// Invariant: every entry is offered with its place in single-process walk order, each walk
// error only sets the flag, as in a single-process walk, and every directory is reached through
// the trail, so never outside its start.
#pragma once

#include <dirent.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "driver/cfg.hpp"
#include "driver/run_error.hpp"
#include "mpi/directory_trail.hpp"
#include "mpi/work_item.hpp"
#include "search/filters.hpp"
#include "search/system_time.hpp"
#include "search/walker.hpp"

namespace mordavine {

// Names per batch: the grain at which a large directory is shared between processes.
inline constexpr std::size_t kBatchNames = 128;

class CandidateSink {
  public:
    // A candidate that passed the filters and the directory rule, at place dir + [position].
    virtual void offer(SystemTime time, std::uint64_t size, std::string_view path, PlaceView dir,
                       std::uint32_t position) = 0;

  protected:
    ~CandidateSink() = default;
};

struct PassCounts {
    std::uint64_t entries = 0;      // entries whose status this process read
    std::uint64_t directories = 0;  // directories this process listed
    double idle_seconds = 0;        // time spent waiting for work (set by the sharing loop)
};

class DirectoryPass {
  public:
    DirectoryPass(const Cfg& cfg, CandidateSink& sink, WorkList& pending);
    DirectoryPass(const DirectoryPass&) = delete;
    DirectoryPass& operator=(const DirectoryPass&) = delete;

    void run(const WorkItem& item);

    bool walk_error() const { return walk_error_; }
    // The time error that ends the search, earliest in walk order among those met here.
    const std::optional<RunError>& error() const { return error_; }
    const Place& error_place() const { return error_place_; }
    PassCounts& counts() { return counts_; }
    // For tests: called with a directory's path just before it is opened (not when it is open
    // already), so that a test can change the tree at that very moment. Empty in the program.
    void set_before_opening(std::function<void(const std::string&)> hook) {
        trail_.set_before_opening(std::move(hook));
    }

  private:
    void start(const WorkItem& item);
    void list(const WorkItem& item);
    void batch(const WorkItem& item);
    bool entry(const WorkItem& item, int fd, const char* name, unsigned char type,
               std::uint32_t position);
    bool consider(const WalkEntry& entry, bool passes_filters, PlaceView dir,
                  std::uint32_t position);

    const Cfg& cfg_;
    CandidateSink& sink_;
    WorkList& pending_;
    unsigned mask_;
    std::string path_;     // the current entry's path
    std::string scratch_;  // plain text of a path that is not valid UTF-8
    PathFilter filter_;
    // The directories from the start down to the one last worked on, kept open for the batches
    // of its listing that come next and for the listings of its subdirectories.
    DirectoryTrail trail_;
    bool walk_error_ = false;
    std::optional<RunError> error_;
    Place error_place_;
    PassCounts counts_;
};

}  // namespace mordavine
