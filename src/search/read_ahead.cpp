// The read-ahead layer under one lock: the list of nodes in walk order, the window, and the
// work helpers pick from it. Invariant: nodes, marks, blocks and cursors change only under the
// lock, and a node is freed only under it, by the walk or by the helper last busy on it.
#include "search/read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <algorithm>
#include <cerrno>

#include "driver/log.hpp"
#include "driver/run_error.hpp"
#include "search/file_system_kind.hpp"
#include "search/invariant.hpp"
#include "search/system_calls.hpp"

namespace mordavine {

namespace {

// Marks a helper looks at for work, from the top frame on: read ahead of that is far off.
constexpr std::size_t kScanMarks = 256;
// Blocks held for nodes read ahead, all together, and blocks one node holds before the walk
// reaches them (a frame of the walk included, so that its next piece is read while it works).
constexpr std::size_t kAheadBytes = std::size_t{4} << 20;
constexpr std::size_t kNodeAheadBytes = std::size_t{96} << 10;
// Queries a helper claims at once on a local file system (a round trip each where they are
// round trips, so one at a time there).
constexpr unsigned kLocalClaim = 8;
// Frames whose newest piece helpers look at on a local file system.
constexpr unsigned kLocalFrames = 4;
constexpr auto kLocalWatch = std::chrono::microseconds(50);
constexpr int kSubdirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

bool is_ticket(Ticket ticket) {
    return ticket < kTicketTaken;
}

}  // namespace

struct ReadAhead::Work {
    enum class Kind : std::uint8_t { Queries, Open, List };
    Kind kind = Kind::Queries;
    DirNode* node = nullptr;
    DirHandle* handle = nullptr;  // held for the work: the parent's to open, the node's to list
    unsigned count = 0;
    Ticket tickets[kLocalClaim];
};

std::size_t ReadAhead::default_extra_handle_limit() {
    constexpr std::size_t kMaxExtra = 64;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxExtra;
    return std::min<std::size_t>(kMaxExtra, static_cast<std::size_t>(limit.rlim_cur / 4));
}

ReadAhead::ReadAhead(unsigned status_mask, StatusQuery query, std::size_t extra_handle_limit)
    : extra_limit_(extra_handle_limit),
      pool_(status_mask, query),
      // A quarter of the extra handles stays for those that queued queries keep open.
      read_ahead_limit_(extra_handle_limit - extra_handle_limit / 4),
      readers_(kMaxThreads),
      prefixes_(kMaxThreads),
      helpers_([this](unsigned helper) { return run_one(helper); }) {}

ReadAhead::~ReadAhead() {
    check_always(top_ == nullptr, "read-ahead destroyed during a walk");
}

// A helper that cannot be started (a process or thread limit) only means fewer helpers: the
// walk does what they would have done.
int ReadAhead::grow(unsigned n) {
    helpers_.set_watch(latency_bound_ ? std::chrono::microseconds(0) : kLocalWatch);
    const int error = helpers_.grow_to(std::min(n, kMaxThreads));
    if (error != 0)
        log_debug("Could not start a helper thread: {}; walking on with {} helper threads",
                  os_error_text(error), helpers_.count());
    return error;
}

int ReadAhead::follow_plan(const ThreadPlan& plan) {
    plan_ = plan;
    return grow(plan.helpers_for(FileSystemKind::Local));
}

int ReadAhead::ensure_helpers(unsigned n) {
    return grow(n);
}

int ReadAhead::file_system_met(int fd) {
    if (latency_bound_ || file_system_kind_of(fd) != FileSystemKind::LatencyBound) return 0;
    return treat_as_latency_bound();
}

int ReadAhead::treat_as_latency_bound() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        latency_bound_ = true;
    }
    const int error = grow(plan_.helpers_for(FileSystemKind::LatencyBound));
    wake_helpers(helpers_.count());
    return error;
}

std::size_t ReadAhead::extra_handles() const {
    const std::uint32_t open = open_handles_.load(std::memory_order_relaxed);
    return open > walk_handles_ ? open - walk_handles_ : 0;
}

void ReadAhead::wake_helpers(unsigned n) {
    helpers_.wake(n);
}

// --- The walk's side ---

void ReadAhead::begin_walk(DirNode& root, const WalkRules& rules) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        check_always(top_ == nullptr, "a walk begun before the last one ended");
        rules_ = rules;
        root.walk_owned = true;
        root.begin.prev = root.end.next = nullptr;
        root.begin.next = &root.end;
        root.end.prev = &root.begin;
        root_ = top_ = &root;
        if (root.handle != nullptr) ++walk_handles_;
    }
    wake_helpers(1);
}

void ReadAhead::end_walk() {
    std::unique_lock<std::mutex> lock(mu_);
    if (root_ != nullptr) drop(*root_);
    root_ = top_ = nullptr;
    wait_for_helpers(lock);
    lock.unlock();
    pool_.wait_abandoned();
}

void ReadAhead::wait_for_helpers(std::unique_lock<std::mutex>& lock) {
    while (busy_ > 0) wait_walk(lock);
}

// The walk sleeps until a helper has done something it waits for.
void ReadAhead::wait_walk(std::unique_lock<std::mutex>& lock) {
    walk_waiting_ = true;
    const std::uint32_t epoch = walk_epoch_.load(std::memory_order_acquire);
    lock.unlock();
    futex_wait(walk_epoch_, epoch);
    lock.lock();
    walk_waiting_ = false;
}

// The walk reads the frame's next piece itself, or waits for the helper that reads it.
void ReadAhead::read_piece(DirNode& frame, ListingReader& reader, std::string_view prefix,
                           std::unique_lock<std::mutex>& lock) {
    if (frame.busy) {
        wait_walk(lock);
        return;
    }
    check_always(frame.handle != nullptr, "a frame without a handle is listed");
    frame.busy = true;
    DirHandle& handle = *frame.handle;
    lock.unlock();
    const ListingReader::Piece piece =
        reader.read(handle, *rules_.planner, prefix, queues_queries() ? &pool_ : nullptr);
    lock.lock();
    frame.busy = false;
    if (piece.block != nullptr) frame.append(piece.block);
    frame.ended = piece.ended;
    frame.listing_error = piece.error;
    if (piece.queued > 0 || latency_bound_) wake_helpers(piece.queued + 1);
}

ListingBlock* ReadAhead::advance(DirNode& frame, bool pass_first, ListingReader& reader,
                                 std::string_view prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    if (pass_first) frame.pass_first_block();
    while (frame.first == nullptr && !frame.ended) read_piece(frame, reader, prefix, lock);
    return frame.first;
}

DirNode* ReadAhead::descend(DirNode& frame, std::uint32_t index, const char* name) {
    std::unique_lock<std::mutex> lock(mu_);
    // Nothing before this entry may be read ahead from now on: the walk has passed it.
    frame.children = ListingCursor{frame.first, index + 1};
    ListedEntry& entry = frame.first->entries()[index];
    DirNode* child = std::exchange(entry.child, nullptr);
    if (child == nullptr) {
        child = new DirNode(&frame, name);
        child->walk_owned = true;
        link_before(*frame.begin.next, *child);
        top_ = child;
        return child;
    }
    // Children of earlier entries were passed or popped: this one comes first.
    check_always(frame.begin.next == &child->begin, "a directory read ahead out of walk order");
    child->walk_owned = true;
    ahead_bytes_ -= child->bytes;
    if (child->handle != nullptr) ++walk_handles_;
    top_ = child;
    while (child->opening == DirNode::Opening::Opening) wait_walk(lock);
    lock.unlock();
    wake_helpers(1);
    return child;
}

void ReadAhead::opened(DirNode& node, int fd, int error) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (fd >= 0) {
            node.handle = DirHandle::adopt(fd, &open_handles_);
            ++walk_handles_;
        }
        node.opening = fd >= 0 ? DirNode::Opening::Open : DirNode::Opening::Failed;
        node.open_error = error;
    }
    if (latency_bound_) wake_helpers(1);
}

void ReadAhead::pass(DirNode& frame, std::uint32_t index) {
    if (!latency_bound_) return;  // nothing is read ahead
    std::lock_guard<std::mutex> lock(mu_);
    frame.children = ListingCursor{frame.first, index + 1};
    ListedEntry& entry = frame.first->entries()[index];
    if (entry.child != nullptr) drop(*std::exchange(entry.child, nullptr));
}

void ReadAhead::pop(DirNode& frame) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        top_ = frame.parent;
        if (&frame == root_) root_ = nullptr;
        drop(frame);
    }
    if (latency_bound_) wake_helpers(1);
}

void ReadAhead::finish_listing(DirNode& frame, ListingReader& reader, std::string_view prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!frame.ended) read_piece(frame, reader, prefix, lock);
}

void ReadAhead::release_handle(DirNode& frame) {
    DirHandle* handle = nullptr;
    bool over = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        handle = std::exchange(frame.handle, nullptr);
        --walk_handles_;
        // Kept open by queued queries, it would be one more handle beyond the walk's.
        over = !handle->sole_holder() && extra_handles() + 1 > extra_limit_;
    }
    if (over) pool_.drain(handle);
    handle->release();
}

void ReadAhead::reopen(DirNode& frame, int fd) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        frame.handle = DirHandle::adopt(fd, &open_handles_);
        ++walk_handles_;
    }
    if (latency_bound_) wake_helpers(1);
}

bool ReadAhead::give_back_handles() {
    const std::uint32_t before = open_handles_.load(std::memory_order_relaxed);
    {
        std::unique_lock<std::mutex> lock(mu_);
        // Every node read ahead hangs below a frame: drop them all, and open fewer from now on.
        for (NodeMark* mark = root_ != nullptr ? &root_->begin : nullptr; mark != nullptr;) {
            DirNode& node = *mark->node;
            NodeMark* next = mark->next;
            if (!mark->is_end && !node.walk_owned) {
                next = node.end.next;
                ListingBlock* block = node.parent->first;
                for (; block != nullptr; block = block->next)
                    for (std::uint32_t i = 0; i < block->count; ++i)
                        if (block->entries()[i].child == &node) block->entries()[i].child = nullptr;
                drop(node);
            }
            mark = next;
        }
        read_ahead_limit_ /= 2;
        wait_for_helpers(lock);
    }
    pool_.drain(nullptr);
    return open_handles_.load(std::memory_order_relaxed) < before;
}

// --- The list ---

void ReadAhead::link_before(NodeMark& mark, DirNode& node) {
    NodeMark* prev = mark.prev;
    node.begin.prev = prev;
    node.begin.next = &node.end;
    node.end.prev = &node.begin;
    node.end.next = &mark;
    mark.prev = &node.end;
    if (prev != nullptr) prev->next = &node.begin;
}

// Unlinks node with everything read ahead below it and lets each go: tickets cancelled, blocks
// and handles released, and the node freed unless a helper is busy on it (it frees it then).
void ReadAhead::drop(DirNode& node) {
    NodeMark* const before = node.begin.prev;
    NodeMark* const after = node.end.next;
    if (before != nullptr) before->next = after;
    if (after != nullptr) after->prev = before;
    for (NodeMark* mark = &node.begin; mark != after;) {
        NodeMark* const next = mark->next;
        if (mark->is_end) {
            DirNode& gone = *mark->node;
            cancel_tickets(gone);
            if (!gone.walk_owned) ahead_bytes_ -= gone.bytes;
            while (gone.first != nullptr) gone.pass_first_block();
            if (gone.handle != nullptr) {
                if (gone.walk_owned) --walk_handles_;
                std::exchange(gone.handle, nullptr)->release();
            }
            if (gone.busy)
                gone.dropped = true;
            else
                delete &gone;
        }
        mark = next;
    }
}

void ReadAhead::cancel_tickets(DirNode& node) {
    for (ListingBlock* block = node.first; block != nullptr; block = block->next) {
        for (std::uint32_t i = 0; i < block->count; ++i) {
            const Ticket ticket =
                block->entries()[i].ticket.exchange(kTicketTaken, std::memory_order_acq_rel);
            if (is_ticket(ticket)) pool_.cancel(ticket);
        }
    }
}

// --- The helpers' side ---

bool ReadAhead::run_one(unsigned helper) {
    Work work;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!pick(work)) return false;
        if (work.kind == Work::Kind::List) {
            prefixes_[helper].clear();
            if (rules_.planner->needs_prefix())
                append_directory_prefix(*work.node, prefixes_[helper]);
        }
    }
    switch (work.kind) {
        case Work::Kind::Queries:
            do_queries(work);
            break;
        case Work::Kind::Open:
            do_open(work, helper);
            break;
        case Work::Kind::List:
            do_list(work, helper);
            break;
    }
    return true;
}

bool ReadAhead::pick(Work& work) {
    if (top_ == nullptr) return false;
    if (!latency_bound_) {
        unsigned frames = 0;
        for (DirNode* frame = top_; frame != nullptr && frames < kLocalFrames;
             frame = frame->parent, ++frames)
            if (pick_local(*frame, work)) return true;
        return false;
    }
    std::size_t marks = 0;
    for (NodeMark* mark = &top_->begin; mark != nullptr && marks < kScanMarks;
         mark = mark->next, ++marks) {
        DirNode& node = *mark->node;
        if (!mark->is_end) {
            // The top frame's queries come before its next piece; a node read ahead is listed
            // first, since its listing is what tells what else to do there.
            if (&node == top_ ? pick_queries(node, work) || pick_listing(node, work)
                              : pick_listing(node, work) || pick_queries(node, work))
                return true;
        } else {
            // Below the top, a frame's remaining entries come right after its child's subtree.
            if (node.walk_owned && node.parent != nullptr && pick_queries(*node.parent, work))
                return true;
            if (pick_child(node, work)) return true;
        }
    }
    return false;
}

// From the end of the frame's newest piece, while the walk takes entries from the front.
bool ReadAhead::pick_local(DirNode& frame, Work& work) {
    ListingBlock* const block = frame.last;
    if (block == nullptr) return false;
    if (frame.back.block != block) frame.back = ListingCursor{block, block->count};
    while (frame.back.index > 0 && work.count < kLocalClaim) {
        const Ticket ticket =
            block->entries()[--frame.back.index].ticket.load(std::memory_order_acquire);
        if (is_ticket(ticket) && pool_.claim(ticket)) work.tickets[work.count++] = ticket;
    }
    work.kind = Work::Kind::Queries;
    return work.count > 0;
}

bool ReadAhead::may_list(const DirNode& node) const {
    if (node.opening != DirNode::Opening::Open || node.handle == nullptr || node.ended ||
        node.bytes >= kNodeAheadBytes)
        return false;
    return node.walk_owned || ahead_bytes_ < kAheadBytes;
}

bool ReadAhead::pick_listing(DirNode& node, Work& work) {
    if (node.busy || !may_list(node)) return false;
    node.busy = true;
    ++busy_;
    node.handle->hold();
    work = Work{Work::Kind::List, &node, node.handle, 0, {}};
    return true;
}

// The node's next query from the front, in listing order: queued by its lister, or queued now
// for an entry that found no free slot then.
bool ReadAhead::pick_queries(DirNode& node, Work& work) {
    ListingCursor& cursor = node.queries;
    if (cursor.block == nullptr) cursor = ListingCursor{node.first, 0};
    while (cursor.block != nullptr) {
        if (cursor.index == cursor.block->count) {
            if (cursor.block->next == nullptr) return false;
            cursor = ListingCursor{cursor.block->next, 0};
            continue;
        }
        ListedEntry& entry = cursor.block->entries()[cursor.index];
        Ticket ticket = entry.ticket.load(std::memory_order_acquire);
        if ((entry.plan & kPlanQuery) != 0 && ticket == kNoTicket && node.handle != nullptr) {
            ticket = pool_.queue_claimed(*node.handle, cursor.block->name(entry), entry.name_len);
            if (ticket == kNoTicket) return false;  // no free slot yet: try again later
            Ticket expected = kNoTicket;
            if (!entry.ticket.compare_exchange_strong(expected, ticket,
                                                      std::memory_order_acq_rel)) {
                pool_.withdraw(ticket);  // the walk took the entry over meanwhile
                ticket = kNoTicket;
            }
        } else if (!is_ticket(ticket) || !pool_.claim(ticket)) {
            ticket = kNoTicket;
        }
        ++cursor.index;
        if (ticket != kNoTicket) {
            work = Work{Work::Kind::Queries, &node, nullptr, 1, {ticket}};
            return true;
        }
    }
    return false;
}

// Whether the entry is a directory the walk will enter, as far as can be told before the walk
// gets there; wait is set when that needs a query still to be run.
bool ReadAhead::child_candidate(const ListedEntry& entry, bool& wait) const {
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) return false;
    const bool gated = (entry.plan & kPlanQuery) != 0 &&
                       (entry.type == DT_UNKNOWN || rules_.xdev || rules_.status_before_open);
    if (!gated) return entry.type == DT_DIR;
    const Ticket ticket = entry.ticket.load(std::memory_order_acquire);
    if (ticket == kTicketTaken) return false;  // the walk is there: it decides
    QueryPool::Outcome outcome;
    if (ticket == kNoTicket || !pool_.outcome(ticket, outcome)) {
        wait = true;
        return false;
    }
    // Read while the entry held the ticket, or it may be the outcome of the slot's next query.
    if (entry.ticket.load(std::memory_order_acquire) != ticket) return false;
    return outcome.error == 0 && outcome.directory &&
           (!rules_.xdev || outcome.dev == rules_.start_dev);
}

// The node's next subdirectory that has no node yet, made and opened now, in listing order.
bool ReadAhead::pick_child(DirNode& node, Work& work) {
    if (node.opening != DirNode::Opening::Open || node.handle == nullptr) return false;
    if (opening_ + extra_handles() >= read_ahead_limit_) return false;
    ListingCursor& cursor = node.children;
    if (cursor.block == nullptr) cursor = ListingCursor{node.first, 0};
    while (cursor.block != nullptr) {
        if (cursor.index == cursor.block->count) {
            if (cursor.block->next == nullptr) return false;
            cursor = ListingCursor{cursor.block->next, 0};
            continue;
        }
        ListedEntry& entry = cursor.block->entries()[cursor.index];
        bool wait = false;
        if (entry.child != nullptr || !child_candidate(entry, wait)) {
            if (wait) return false;  // its query decides, and it comes first
            ++cursor.index;
            continue;
        }
        auto* child =
            new DirNode(&node, std::string_view(cursor.block->name(entry), entry.name_len));
        child->busy = true;
        ++busy_;
        ++opening_;
        link_before(node.end, *child);
        entry.child = child;
        ++cursor.index;
        node.handle->hold();
        work = Work{Work::Kind::Open, child, node.handle, 0, {}};
        return true;
    }
    return false;
}

void ReadAhead::do_queries(Work& work) {
    for (unsigned i = 0; i < work.count; ++i) pool_.run_claimed(work.tickets[i]);
}

void ReadAhead::do_open(Work& work, unsigned helper) {
    DirNode& node = *work.node;
    const int fd = sys_openat(work.handle->fd(), node.name.c_str(), kSubdirectoryFlags);
    const int error = fd < 0 ? errno : 0;
    work.handle->release();
    std::unique_lock<std::mutex> lock(mu_);
    --opening_;
    ++opened_ahead_;
    if (fd >= 0) {
        node.handle = DirHandle::adopt(fd, &open_handles_);
        if (node.walk_owned) ++walk_handles_;
    }
    node.opening = fd >= 0 ? DirNode::Opening::Open : DirNode::Opening::Failed;
    node.open_error = error;
    // Its listing next, by this helper: whoever came to it next would read it anyway.
    if (!node.dropped && may_list(node)) {
        notify_walk();
        node.handle->hold();
        work = Work{Work::Kind::List, &node, node.handle, 0, {}};
        prefixes_[helper].clear();
        if (rules_.planner->needs_prefix()) append_directory_prefix(node, prefixes_[helper]);
        lock.unlock();
        do_list(work, helper);
        return;
    }
    finish_busy(node, lock);
}

void ReadAhead::do_list(Work& work, unsigned helper) {
    DirNode& node = *work.node;
    if (readers_[helper] == nullptr) readers_[helper] = std::make_unique<ListingReader>();
    const ListingReader::Piece piece =
        readers_[helper]->read(*work.handle, *rules_.planner, prefixes_[helper], &pool_);
    work.handle->release();
    std::unique_lock<std::mutex> lock(mu_);
    ++listed_ahead_;
    if (node.dropped) {
        // Nobody saw this piece: its tickets are this helper's to give back.
        for (std::uint32_t i = 0; piece.block != nullptr && i < piece.block->count; ++i) {
            const Ticket ticket = piece.block->entries()[i].ticket.load(std::memory_order_relaxed);
            if (is_ticket(ticket)) pool_.withdraw(ticket);
        }
        if (piece.block != nullptr) ListingBlock::destroy(piece.block);
    } else {
        if (piece.block != nullptr) {
            node.append(piece.block);
            if (!node.walk_owned) ahead_bytes_ += piece.block->bytes;
        }
        node.ended = piece.ended;
        node.listing_error = piece.error;
    }
    finish_busy(node, lock);
    wake_helpers(piece.queued + 2);
}

// Under the lock: wakes the walk when it waits for a helper.
void ReadAhead::notify_walk() {
    if (!walk_waiting_) return;
    walk_epoch_.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(walk_epoch_, 1);
}

// The helper is done with node: a dropped node is freed now, and the walk is woken if it waits.
void ReadAhead::finish_busy(DirNode& node, std::unique_lock<std::mutex>& lock) {
    node.busy = false;
    --busy_;
    if (node.dropped) delete &node;
    notify_walk();
    lock.unlock();
}

}  // namespace mordavine
