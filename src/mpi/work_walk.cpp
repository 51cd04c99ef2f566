// One work item at a time, with the walk engine: a start from its own entry down, a directory
// reached through the trail and walked from its handle. Invariant: every directory below a start
// is reached through the trail, checked by device and inode at each step, or opened by the
// walker relative to its parent's handle without following a link, so a directory swapped since
// its parent was listed is a walk error, never a different tree.
#include "mpi/work_walk.hpp"

#include <cerrno>

#include "base/log.hpp"
#include "search/attributes.hpp"
#include "search/walk_startdirs.hpp"

namespace mordavine {

bool WorkWalk::Consumer::consume(const WalkEntry& entry) {
    if (entry.status_error != 0) {
        log_status_failure(entry.path, entry.status_error);
        return true;
    }
    SystemTime time;
    if (!try_read_time_attribute(cfg_.time_attribute, *entry.status, time)) {
        if (!error_ || compare_places(error_place_, entry.place, entry.position) > 0) {
            error_ = read_time_attribute(cfg_.time_attribute, *entry.status).error();
            error_place_.assign(entry.place.begin(), entry.place.end());
            error_place_.push_back(entry.position);
        }
        return false;
    }
    sink_.offer(time, entry.status->size(), entry.path, entry.place, entry.position);
    return true;
}

WorkWalk::WorkWalk(const Cfg& cfg, CandidateSink& sink, WorkList& pending, bool watched)
    : cfg_(cfg),
      pending_(pending),
      consumer_(cfg, sink),
      stage_(cfg, consumer_),
      trail_(cfg.startdirs) {
    const unsigned mask = status_mask_for(cfg.time_attribute);
    read_ahead_ = std::make_unique<ReadAhead>(mask);
    // The same helpers as a single-process search; the first process has said what was wrong
    // with the variables.
    follow_thread_plan(*read_ahead_, false);
    walker_ = std::make_unique<Walker>(WalkOptions{cfg.xdev, mask, read_ahead_.get(), watched});
}

WorkWalk::~WorkWalk() = default;

// Once a time error is known nothing later in walk order can change the outcome.
bool WorkWalk::later_than_error(const WorkItem& item) const {
    if (!consumer_.error_) return false;
    const Place& at = consumer_.error_place_;
    return item.kind == WorkKind::Batch ? compare_places(at, item.place, item.first_position) < 0
                                        : compare_places(at, item.place) < 0;
}

void WorkWalk::run(const WorkItem& item) {
    if (later_than_error(item)) return;
    current_ = &item;
    walker_->set_place(item.place);
    bool whole = true;
    if (item.kind == WorkKind::Start) {
        whole = walker_->walk(item.path, stage_);
    } else if (trail_.reach(item)) {
        WalkRoot root;
        root.fd = trail_.take_handle();
        root.path = item.path;
        root.depth = item.place.size() - 1;
        // This host's own device numbers, which the item does not carry.
        root.identity = trail_.identities().back();
        root.start_dev = trail_.identities().front().dev;
        if (item.kind == WorkKind::Batch) root.names = &item.names;
        root.first_position = item.first_position;
        whole = walker_->walk_from(root, stage_);
    } else {
        walk_error_ = true;
    }
    current_ = nullptr;
    counts_.entries += walker_->counts().entries;
    counts_.directories += walker_->counts().directories;
    // A time error: what is left here comes later in walk order than it, or is another
    // process's to judge.
    if (!whole) pending_.clear();
}

bool WorkWalk::cede(CedeChoice choice, std::size_t files_worth) {
    if (current_ == nullptr || !walker_->cede(choice, ceded_, files_worth)) return false;
    WorkItem item;
    item.kind = WorkKind::Batch;
    item.path = std::move(ceded_.directory);
    item.place = std::move(ceded_.place);
    // The directories above the walk's root as the trail reached them, then the walk's own from
    // its root down.
    std::vector<DirectoryIdentity> levels;
    if (current_->kind != WorkKind::Start) {
        const auto above = trail_.identities().first(current_->place.size() - 1);
        levels.assign(above.begin(), above.end());
    }
    levels.insert(levels.end(), ceded_.identities.begin(), ceded_.identities.end());
    item.identities = portable_identities(levels);
    item.first_position = ceded_.first_position;
    item.names = std::move(ceded_.names);
    pending_.push_front(std::move(item));
    return true;
}

}  // namespace mordavine
