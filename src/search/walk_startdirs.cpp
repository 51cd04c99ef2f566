// walk_startdirs: the start directories one after another, each with a fresh walker, feeding
// one consumer. Invariant: the filters run before the directory rule, so a rejected path never
// costs the rule's extra query nor produces its debug line.
#include "search/walk_startdirs.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <memory>
#include <optional>
#include <string>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/plain_text.hpp"
#include "engine/read_ahead.hpp"
#include "engine/system_calls.hpp"
#include "engine/thread_plan.hpp"
#include "output/progress_line.hpp"
#include "search/attributes.hpp"
#include "search/candidate_selection.hpp"

namespace mordavine {

namespace {

// The progress line, with the counts of the start directories walked before.
class ProgressWatcher final : public WalkWatcher {
  public:
    explicit ProgressWatcher(ProgressLine* line) : line_(line) {}

    // The walk calls at every directory it enters, however fast it goes: the line looks at its
    // clock only at the calls it asked for (every stride steps) and within a large listing.
    void progress(const WalkCounts& counts, std::string_view directory) override {
        if (counts.directories != directories_) {
            directories_ = counts.directories;
            return;
        }
        line_->update(done_.entries + counts.entries, done_.directories + counts.directories,
                      directory);
    }
    std::uint32_t progress_stride() const override { return line_->stride(); }
    // A walk asleep for a helper's round trip: the line is looked at all the same.
    void waiting(const WalkCounts& counts, std::string_view directory) override {
        line_->update(done_.entries + counts.entries, done_.directories + counts.directories,
                      directory);
    }

    // Adds a finished start directory's counts to the totals shown.
    void walked(const WalkCounts& counts) {
        done_.entries += counts.entries;
        done_.directories += counts.directories;
    }

  private:
    ProgressLine* const line_;
    WalkCounts done_;
    std::uint64_t directories_ = 0;  // the count of the walk's last call
};

}  // namespace

bool follow_thread_plan(ReadAhead& read_ahead, bool warn) {
    const ThreadPlan plan = thread_plan_from_environment();
    if (warn && !plan.warning.empty()) log_warn("{}", plan.warning);
    // MORDAVINE_THREADS=1: the walk of one thread, not a read-ahead without helpers. So too when
    // a test makes a system call fail, whose N-th call is counted in walk order; one that makes
    // the start of a thread fail wants the helpers tried.
    const bool one_thread =
        plan.threads == 1u ||
        (system_calls_detail::armed.load() && !system_call_fault_planned(SystemCall::ThreadStart));
    if (!one_thread) read_ahead.follow_plan(plan);
    return !one_thread;
}

Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer) {
    EntryStage sink(cfg, consumer);
    const unsigned mask = status_mask_for(cfg.time_attribute);
    // One set of helpers for all start directories; the walkers take what they read in walk
    // order, so everything below sees the entries exactly as a walk on this thread alone would.
    ReadAhead read_ahead(mask);
    const bool one_thread = !follow_thread_plan(read_ahead, true);
    // Erased when the walk ends, however it ends, before the warning or the results.
    std::unique_ptr<ProgressLine> progress = progress_line_for_this_process();
    std::optional<ProgressWatcher> watcher;
    if (progress != nullptr) sink.watch(&watcher.emplace(progress.get()));
    const WalkOptions options{cfg.xdev, mask, one_thread ? nullptr : &read_ahead,
                              progress != nullptr};
    for (const std::string& start : cfg.startdirs) {
        Walker walker(options);
        if (!walker.walk(start, sink)) return consumer.error();
        if (watcher) watcher->walked(walker.counts());
    }
    sink.watch(nullptr);
    progress.reset();
    if (sink.walk_error()) log_warn("At least one inaccessible directory was skipped");
    return {};
}

}  // namespace mordavine
