// walk_startdirs: the start directories one after another, each with a fresh walker, feeding
// one consumer. Invariant: the filters run before the directory rule, so a rejected path never
// costs the rule's extra query nor produces its debug line.
#include "search/walk_startdirs.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <memory>
#include <string>

#include "driver/log.hpp"
#include "driver/plain_text.hpp"
#include "output/progress_line.hpp"
#include "search/attributes.hpp"
#include "search/candidate_selection.hpp"
#include "search/invariant.hpp"
#include "search/read_ahead.hpp"
#include "search/system_calls.hpp"
#include "search/thread_plan.hpp"

namespace mordavine {

namespace {

// The filters and the directory rule's shortcut run in the walker's selection stage, before any
// status query (CandidateSelection); the directory rule proper runs on each entry offered.
class StartdirSink final : public WalkSink {
  public:
    StartdirSink(const Cfg& cfg, EntryConsumer& consumer)
        : cfg_(cfg), consumer_(consumer), selection_(cfg) {}

    bool selects_by_type_only() const override { return selection_.selects_by_type_only(); }
    void select_prefix(std::string_view prefix, SelectionScratch& scratch) const override {
        selection_.select_prefix(prefix, scratch);
    }
    Selection select(std::string_view name, unsigned char type,
                     SelectionScratch& scratch) const override {
        return selection_.select(name, type, scratch);
    }

    bool entry(const WalkEntry& entry) override {
        // Without a status read, the listed type counts (the walker confirmed that statuses can
        // be read there); a status that cannot be read counts as not a directory.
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

    void error(const WalkError&) override { walk_error_ = true; }

    void progress(const WalkCounts& counts, std::string_view directory) override {
        if (progress_ != nullptr)
            progress_->update(done_.entries + counts.entries,
                              done_.directories + counts.directories, directory);
    }

    bool walk_error() const { return walk_error_; }

    void show_progress(ProgressLine* line) { progress_ = line; }

    // Adds a finished start directory's counts to the totals shown.
    void walked(const WalkCounts& counts) {
        done_.entries += counts.entries;
        done_.directories += counts.directories;
    }

  private:
    const Cfg& cfg_;
    EntryConsumer& consumer_;
    const CandidateSelection selection_;
    bool walk_error_ = false;
    ProgressLine* progress_ = nullptr;
    WalkCounts done_;
    std::string scratch_;
};

}  // namespace

bool link_names_directory(const WalkEntry& entry) {
    FileStatus target;
    return query_status_following(entry.dir_fd, entry.name, STATX_TYPE, target) == 0 &&
           target.is_directory();
}

Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer) {
    StartdirSink sink(cfg, consumer);
    const unsigned mask = status_mask_for(cfg.time_attribute);
    const ThreadPlan plan = thread_plan_from_environment();
    if (!plan.warning.empty()) log_warn("{}", plan.warning);
    // One set of helpers for all start directories; the walkers take what they read in walk
    // order, so everything below sees the entries exactly as a walk on this thread alone would.
    ReadAhead read_ahead(mask);
    // MORDAVINE_THREADS=1: the walk of one thread, not a read-ahead without helpers. So too when
    // a test makes a system call fail, whose N-th call is counted in walk order; one that makes
    // the start of a thread fail wants the helpers tried.
    const bool one_thread =
        plan.threads == 1u ||
        (system_calls_detail::armed && !system_call_fault_planned(SystemCall::ThreadStart));
    if (!one_thread) read_ahead.follow_plan(plan);
    // Erased when the walk ends, however it ends, before the warning or the results.
    std::unique_ptr<ProgressLine> progress = progress_line_for_this_process();
    sink.show_progress(progress.get());
    const WalkOptions options{cfg.xdev, mask, one_thread ? nullptr : &read_ahead,
                              progress != nullptr};
    for (const std::string& start : cfg.startdirs) {
        Walker walker(options);
        if (!walker.walk(start, sink)) return consumer.error();
        sink.walked(walker.counts());
    }
    sink.show_progress(nullptr);
    progress.reset();
    if (sink.walk_error()) log_warn("At least one inaccessible directory was skipped");
    return {};
}

}  // namespace mordavine
