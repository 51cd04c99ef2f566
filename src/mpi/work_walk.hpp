// WorkWalk: does one work item on this process with the walk engine (the walker, its read-ahead
// and helper threads, the search's entry stage): a start directory with everything below it, or
// a directory below a start, listed here or given as names, with everything below it. Part of
// the walk can be handed over as a new item while it runs, for another process to take.
// Invariant: every entry is offered with its place in single-process walk order, each walk
// error only sets the flag, as in a single-process walk, and a directory below a start is
// reached through the trail or opened relative to its parent's handle, so never outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/cfg.hpp"
#include "base/run_error.hpp"
#include "base/system_time.hpp"
#include "engine/read_ahead.hpp"
#include "engine/walker.hpp"
#include "mpi/directory_trail.hpp"
#include "mpi/work_item.hpp"
#include "search/entry_stage.hpp"

namespace mordavine {

class CandidateSink {
  public:
    // A candidate that passed the filters and the directory rule, at place dir + [position].
    virtual void offer(SystemTime time, std::uint64_t size, std::string_view path, PlaceView dir,
                       std::uint32_t position) = 0;

  protected:
    ~CandidateSink() = default;
};

struct PassCounts {
    std::uint64_t entries = 0;      // entries listed by the walks of this process
    std::uint64_t directories = 0;  // directories they entered
};

class WorkWalk {
  public:
    // watched: the walks call the watcher given to watch() as they go (each directory entered,
    // every few thousand entries, and every stride of entries it asks for), so that it can hand
    // part of the walk over.
    WorkWalk(const Cfg& cfg, CandidateSink& sink, WorkList& pending, bool watched);
    ~WorkWalk();
    WorkWalk(const WorkWalk&) = delete;
    WorkWalk& operator=(const WorkWalk&) = delete;

    void run(const WorkItem& item);
    void watch(WalkWatcher* watcher) { stage_.watch(watcher); }
    // From the watcher, during run: entries of the walk not yet offered become a batch at the
    // front of the pending list (the end given away first). False when none were worth it.
    bool cede(CedeChoice choice, std::size_t files_worth = kFilesWorthHandingOver);

    bool walk_error() const { return walk_error_ || stage_.walk_error(); }
    // The time error that ends the search, earliest in walk order among those met here.
    const std::optional<RunError>& error() const { return consumer_.error_; }
    const Place& error_place() const { return consumer_.error_place_; }
    PassCounts& counts() { return counts_; }
    // For tests: called with a directory's path just before the trail opens it (not when it is
    // open already), so that a test can change the tree at that very moment. Empty in the
    // program.
    void set_before_opening(std::function<void(const std::string&)> hook) {
        trail_.set_before_opening(std::move(hook));
    }

  private:
    // Reads each candidate's time and offers it with its place; the first time that cannot be
    // read stops the walk.
    class Consumer final : public EntryConsumer {
      public:
        Consumer(const Cfg& cfg, CandidateSink& sink) : cfg_(cfg), sink_(sink) {}
        bool consume(const WalkEntry& entry) override;
        RunError error() const override { return *error_; }

        const Cfg& cfg_;
        CandidateSink& sink_;
        std::optional<RunError> error_;
        Place error_place_;
    };

    bool later_than_error(const WorkItem& item) const;
    void walk_below(const WorkItem& item);

    const Cfg& cfg_;
    WorkList& pending_;
    Consumer consumer_;
    EntryStage stage_;
    std::unique_ptr<ReadAhead> read_ahead_;
    std::unique_ptr<Walker> walker_;
    // The directories from the start down to the one last reached for an item, kept open for
    // the items that come next below them.
    DirectoryTrail trail_;
    const WorkItem* current_ = nullptr;  // the item being walked
    CededEntries ceded_;
    bool walk_error_ = false;
    PassCounts counts_;
};

}  // namespace mordavine
