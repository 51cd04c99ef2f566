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
#include "search/attributes.hpp"
#include "search/candidate_selection.hpp"

namespace mordavine {

namespace {

// The caller's watcher, with the counts of the start directories walked before added.
class CountsAcrossStarts final : public WalkWatcher {
  public:
    explicit CountsAcrossStarts(WalkWatcher& watcher) : watcher_(watcher) {}

    void progress(const WalkCounts& counts, std::string_view directory) override {
        watcher_.progress(with_earlier(counts), directory);
    }
    std::uint32_t progress_stride() const override { return watcher_.progress_stride(); }
    void waiting(const WalkCounts& counts, std::string_view directory) override {
        watcher_.waiting(with_earlier(counts), directory);
    }
    void walk_ended() override { watcher_.walk_ended(); }

    // Adds a finished start directory's counts to the totals shown.
    void walked(const WalkCounts& counts) {
        done_.entries += counts.entries;
        done_.directories += counts.directories;
    }

  private:
    WalkCounts with_earlier(const WalkCounts& counts) const {
        return {done_.entries + counts.entries, done_.directories + counts.directories};
    }

    WalkWatcher& watcher_;
    WalkCounts done_;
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

Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer, WalkWatcher* watcher) {
    EntryStage sink(cfg, consumer);
    const unsigned mask = status_mask_for(cfg.time_attribute);
    // One set of helpers for all start directories; the walkers take what they read in walk
    // order, so everything below sees the entries exactly as a walk on this thread alone would.
    ReadAhead read_ahead(mask);
    follow_thread_plan(read_ahead, true);
    std::optional<CountsAcrossStarts> across;
    if (watcher != nullptr) sink.watch(&across.emplace(*watcher));
    const WalkOptions options{cfg.xdev, mask, &read_ahead, watcher != nullptr};
    for (const std::string& start : cfg.startdirs) {
        Walker walker(options);
        if (!walker.walk(start, sink)) {
            if (watcher != nullptr) watcher->walk_ended();
            return consumer.error();
        }
        if (across) across->walked(walker.counts());
    }
    sink.watch(nullptr);
    // Before the warning: a display of the walk goes when the walk does.
    if (watcher != nullptr) watcher->walk_ended();
    if (sink.walk_error()) log_warn("At least one inaccessible directory was skipped");
    return {};
}

}  // namespace mordavine
