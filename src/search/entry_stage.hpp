// The entry stage of every walk of the search, one process or many: the selection before any
// status (path filters, the directory rule's shortcut), then for each entry offered the directory
// rule and the hand-over to a consumer. Invariant: a path the filters reject costs no status
// query and no log line, and only a candidate that passed the directory rule reaches the consumer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cfg.hpp"
#include "base/run_error.hpp"
#include "engine/walker.hpp"
#include "search/candidate_selection.hpp"

namespace mordavine {

class EntryConsumer {
  public:
    // Takes one candidate. False stops the whole walk; error() then says why.
    virtual bool consume(const WalkEntry& entry) = 0;
    virtual RunError error() const = 0;

  protected:
    ~EntryConsumer() = default;
};

// Told how far a walk has got (see WalkSink::progress), when the walk is asked to say so.
class WalkWatcher {
  public:
    virtual void progress(const WalkCounts& counts, std::string_view directory) = 0;
    virtual std::uint32_t progress_stride() const { return WalkSink::kNoProgressStride; }
    // While the walk sleeps for a helper (see WalkSink::waiting): for a display only.
    virtual void waiting(const WalkCounts& counts, std::string_view directory) {
        static_cast<void>(counts);
        static_cast<void>(directory);
    }
    // Every start directory has been walked, or the walk stopped: nothing more to show, and a
    // display goes before anything else is written (the warning, the results).
    virtual void walk_ended() {}

  protected:
    ~WalkWatcher() = default;
};

// Whether the link entry names a directory: one status query that follows it.
bool link_names_directory(const WalkEntry& entry);

// Whether the entry names a directory when links are followed; an entry whose status cannot be
// read does not. Costs a status query only for a symbolic link.
inline bool names_directory(const WalkEntry& entry) {
    if (entry.status_error != 0 || entry.status == nullptr) return false;
    if (!entry.status->is_symlink()) return entry.status->is_directory();
    return link_names_directory(entry);
}

class EntryStage final : public WalkSink {
  public:
    EntryStage(const Cfg& cfg, EntryConsumer& consumer)
        : cfg_(cfg), consumer_(consumer), selection_(cfg) {}

    bool selects_by_type_only() const override { return selection_.selects_by_type_only(); }
    void select_prefix(std::string_view prefix, SelectionScratch& scratch) const override {
        selection_.select_prefix(prefix, scratch);
    }
    Selection select(std::string_view name, unsigned char type,
                     SelectionScratch& scratch) const override {
        return selection_.select(name, type, scratch);
    }

    bool entry(const WalkEntry& entry) override;
    // A walk error only sets the flag: the search warns once, at its end.
    void error(const WalkError&) override { walk_error_ = true; }
    void progress(const WalkCounts& counts, std::string_view directory) override {
        if (watcher_ != nullptr) watcher_->progress(counts, directory);
    }
    std::uint32_t progress_stride() const override {
        return watcher_ != nullptr ? watcher_->progress_stride() : kNoProgressStride;
    }
    void waiting(const WalkCounts& counts, std::string_view directory) override {
        if (watcher_ != nullptr) watcher_->waiting(counts, directory);
    }

    bool walk_error() const { return walk_error_; }
    void watch(WalkWatcher* watcher) { watcher_ = watcher; }

  private:
    const Cfg& cfg_;
    EntryConsumer& consumer_;
    const CandidateSelection selection_;
    bool walk_error_ = false;
    WalkWatcher* watcher_ = nullptr;
    std::string scratch_;  // plain text of a path for a log line
};

}  // namespace mordavine
