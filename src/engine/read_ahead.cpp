// The read-ahead layer, the walk's side: the list of nodes in walk order, what the walk takes
// from it and gives back. Invariant: nodes, marks, blocks and cursors change only under the
// lock, and a node is freed only under it, by the walk or by the helper last busy on it.
#include "engine/read_ahead.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/run_error.hpp"
#include "engine/file_system_kind.hpp"

namespace mordavine {

namespace {

// How long an idle helper watches for the walk's next piece on a local file system before it
// sleeps: a directory of a dozen entries takes the walk about that long, and waking a sleeper
// costs the walk a system call and the helper a switch at nearly every directory.
constexpr auto kLocalWatch = std::chrono::microseconds(50);
// Room for every query slot's ticket, and as many stale ones (taken by the walk before a helper
// came to them) below.
constexpr std::uint32_t kStackSize = 2 * QueryPool::kCapacity;
// Chains followed at once at most (read_ahead_work.cpp): room is made for them up front, so that
// following one never allocates once a node is made for it.
constexpr std::size_t kChainRoom = 8;

}  // namespace

ReadAhead::ReadAhead(unsigned status_mask, StatusQuery query, std::size_t extra_handle_limit,
                     FileSystemProbe kind_of)
    : extra_limit_(extra_handle_limit),
      kind_of_(kind_of),
      pool_(status_mask, query),
      // A quarter of the extra handles stays for those that queued queries keep open.
      read_ahead_limit_(extra_handle_limit - extra_handle_limit / 4),
      chain_limit_(extra_handle_limit - extra_handle_limit / 8),
      stacked_(std::make_unique<std::atomic<Ticket>[]>(kStackSize)),
      readers_(kMaxThreads),
      prefixes_(kMaxThreads),
      helpers_([this](unsigned helper) { return run_one(helper); }) {
    MutexLock lock(mu_);
    chains_.reserve(kChainRoom);
}

ReadAhead::~ReadAhead() {
    MutexLock lock(mu_);
    check_always(root_ == nullptr && busy_ == 0, "read-ahead destroyed during a walk");
}

// A helper that cannot be started (a process or thread limit) only means fewer helpers: the
// walk does what they would have done.
int ReadAhead::grow(unsigned n) {
    walk_.check("helpers started off the walk's thread");
    helpers_.set_watch(latency_bound_.load(std::memory_order_relaxed) ? std::chrono::microseconds(0)
                                                                      : kLocalWatch);
    const int error = helpers_.grow_to(std::min(n, kMaxThreads));
    if (error != 0)
        log_debug("Could not start a helper thread: {}; walking on with {} helper threads",
                  os_error_text(error), helpers_.running());
    return error;
}

int ReadAhead::follow_plan(const ThreadPlan& plan) {
    walk_.check("a plan followed off the walk's thread");
    plan_ = plan;
    alone_ = false;
    if (plan.read_ahead == true) return treat_as_latency_bound();
    return grow(plan.helpers_for(FileSystemKind::Local));
}

int ReadAhead::ensure_helpers(unsigned n) {
    if (n > 0) alone_ = false;
    return grow(n);
}

int ReadAhead::file_system_met(int fd) {
    walk_.check("a file system met off the walk's thread");
    if (!adapts_to_mounts() || plan_.read_ahead == false ||
        kind_of_(fd) != FileSystemKind::LatencyBound)
        return 0;
    return treat_as_latency_bound();
}

// From here on helpers read ahead through the list of nodes: the local hand-over stack is
// emptied, so that no helper pops a ticket of it again; its entries' queries stay queued, for
// helpers to claim through the entries or for the walk to take.
int ReadAhead::treat_as_latency_bound() {
    walk_.check("reading ahead begun off the walk's thread");
    alone_ = false;
    {
        MutexLock lock(mu_);
        latency_bound_.store(true, std::memory_order_relaxed);
        stack_top_.store(0, std::memory_order_release);
    }
    const int error = grow(plan_.helpers_for(FileSystemKind::LatencyBound));
    wake_helpers(helpers_.count());
    return error;
}

void ReadAhead::begin_walk(DirNode& root, const WalkRules& rules) {
    walk_.check("a walk begun off the walk's thread");
    {
        MutexLock lock(mu_);
        check_always(root_ == nullptr, "a walk begun before the last one ended");
        rules_ = rules;
        check_always(root.walk_owned(), "a walk begun from a node the walk does not own");
        root.begin.prev = root.end.next = nullptr;
        root.begin.next = &root.end;
        root.end.prev = &root.begin;
        root_ = top_ = &root;
        if (root.handle != nullptr) ++walk_handles_;
    }
    wake_helpers(1);
}

void ReadAhead::end_walk() {
    walk_.check("a walk ended off the walk's thread");
    {
        MutexLock lock(mu_);
        if (root_ != nullptr) drop(*root_);
        root_ = top_ = nullptr;
        stack_top_.store(0, std::memory_order_release);
        wait_for_helpers();
    }
    pool_.wait_abandoned();
    note_stopped_helpers();
}

// The walk says in the log, on its own thread, that helpers stopped after a failure.
void ReadAhead::note_stopped_helpers() {
    if (stopped_unreported_.load(std::memory_order_relaxed) == 0) [[likely]]
        return;
    for (std::uint32_t n = stopped_unreported_.exchange(0, std::memory_order_acq_rel); n > 0; --n)
        log_debug("A helper thread stopped: {}; walking on with {} helper threads",
                  os_error_text(ENOMEM), helpers_.running());
}

// The walk sleeps until a helper has done something it waits for.
void ReadAhead::wait_walk() {
    walk_waiting_ = true;
    const std::uint32_t epoch = walk_epoch_.load(std::memory_order_acquire);
    mu_.unlock();
    walk_sleep(&walk_epoch_, epoch, wait_hook_);
    mu_.lock();
    walk_waiting_ = false;
}

void ReadAhead::wait_for_helpers() {
    while (busy_ > 0) wait_walk();
}

// The walk reads the frame's next piece itself, or waits for the helper that reads it.
void ReadAhead::read_piece(DirNode& frame, ListingReader& reader, std::string_view prefix) {
    if (frame.busy) {
        wait_walk();
        return;
    }
    check_always(frame.handle != nullptr, "a frame without a handle is listed");
    frame.busy = true;
    DirHandle& handle = *frame.handle;
    const EntryPlanner& planner = *rules_.planner;
    mu_.unlock();
    ListingReader::Piece piece;
    try {
        piece = reader.read(handle, planner, prefix);
    } catch (...) {
        mu_.lock();
        frame.busy = false;
        throw;
    }
    mu_.lock();
    frame.busy = false;
    frame.take_piece(piece);
    if (!latency_bound_.load(std::memory_order_relaxed)) {
        if (piece.queries > 1 && helpers_.running() > 0) queue_piece(frame, *piece.block);
        return;
    }
    wake_helpers(piece.queries + 1);
}
// Local file systems: the piece's queries queued and stacked for helpers, its last on top. What
// older pieces left stays below: those are the entries of the frames above, which the walk comes
// back to only after this directory's subtree, so helpers turn to them once this piece is done.
void ReadAhead::queue_piece(DirNode& frame, ListingBlock& block) {
    std::uint32_t top = stack_top_.load(std::memory_order_acquire);
    // No room above (stale tickets pile up where the walk took its entries itself): the older
    // pieces' tickets are dropped, and their queries are left to the walk.
    if (block.count > kStackSize - top) top = 0;
    // Written above the top, where no helper looks, then published at once: a helper busy on an
    // older piece must not pop this one's first entries, which the walk needs next.
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < block.count; ++i) {
        ListedEntry& entry = block.entries()[i];
        if ((entry.plan & kPlanQuery) == 0) continue;
        const Ticket ticket = pool_.queue(*frame.handle, block.name(entry), entry.name_len);
        if (ticket == kNoTicket) break;
        entry.ticket.store(ticket, std::memory_order_release);
        stacked_[top + count++].store(ticket, std::memory_order_relaxed);
    }
    if (count == 0) return;
    // Only the walk pushes, so the top can only have come down meanwhile (helpers popped): the
    // piece moves down onto it, so that no popped ticket shows again.
    std::uint32_t seen = stack_top_.load(std::memory_order_relaxed);
    do {
        if (seen < top) {
            for (std::uint32_t k = 0; k < count; ++k)
                stacked_[seen + k].store(stacked_[top + k].load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
            top = seen;
        }
    } while (!stack_top_.compare_exchange_weak(seen, top + count, std::memory_order_acq_rel));
    wake_helpers(1);
}

ListingBlock* ReadAhead::advance(DirNode& frame, bool pass_first, ListingReader& reader,
                                 std::string_view prefix) {
    walk_.check("a frame advanced off the walk's thread");
    note_stopped_helpers();
    MutexLock lock(mu_);
    if (pass_first) frame.pass_first_block();
    while (frame.first == nullptr && !frame.ended) read_piece(frame, reader, prefix);
    return frame.first;
}

DirNode* ReadAhead::descend(DirNode& frame, std::uint32_t index, const char* name) {
    walk_.check("a descent off the walk's thread");
    bool wake = false;
    DirNode* child = nullptr;
    {
        MutexLock lock(mu_);
        // Nothing before this entry may be read ahead from now on: the walk has passed it.
        past_walk(frame, index);
        child = frame.first->entries()[index].child;
        if (child == nullptr) {
            child = new DirNode(&frame, name);
            child->owner = NodeOwner::Walk;
            link_before(*frame.begin.next, *child);
            top_ = child;
            return child;
        }
        frame.first->entries()[index].child = nullptr;
        // Children of earlier entries were passed or popped: this one comes first.
        check_always(frame.begin.next == &child->begin, "a directory read ahead out of walk order");
        child_gone(*child);
        leave_chains(*child);
        child->take_over();
        count_down(ahead_bytes_, child->bytes + sizeof(DirNode), "read-ahead bytes below zero");
        if (child->handle != nullptr) ++walk_handles_;
        top_ = child;
        // A helper opening, listing or parking it writes what the walk reads next (its state,
        // handle, first piece, identity): the walk waits for that step, which it needs.
        while (child->busy) wait_walk();
        wake = latency_bound_.load(std::memory_order_relaxed);
    }
    if (wake) wake_helpers(1);
    return child;
}

void ReadAhead::queue_rest(DirNode& frame, std::uint32_t from) {
    walk_.check("queries queued for the walk off its thread");
    if (!latency_bound_.load(std::memory_order_relaxed) || helpers_.running() == 0) return;
    unsigned queued = 0;
    {
        MutexLock lock(mu_);
        ListingBlock& block = *frame.first;
        for (std::uint32_t i = from; i < block.count; ++i) {
            ListedEntry& entry = block.entries()[i];
            if ((entry.plan & kPlanQuery) == 0 ||
                entry.ticket.load(std::memory_order_acquire) != kNoTicket)
                continue;
            if (queue_entry(frame, block, entry) == kNoTicket) break;
            ++queued;
        }
    }
    if (queued > 0) wake_helpers(queued);
}

// A helper may queue the entry's query between the walk's look and its own queueing (with the
// lock or without it): the entry keeps the helper's ticket, and the walk gives up its own through
// cancel(), which handles every state a ticket can be in, a running claim included.
Ticket ReadAhead::queue_entry(DirNode& frame, ListingBlock& block, ListedEntry& entry) {
    walk_.check("an entry's query queued off the walk's thread");
    Ticket held = entry.ticket.load(std::memory_order_acquire);
    if (held != kNoTicket || frame.handle == nullptr) return held;
    const Ticket mine = pool_.queue(*frame.handle, block.name(entry), entry.name_len);
    if (mine == kNoTicket) return kNoTicket;
    if (entry.ticket.compare_exchange_strong(held, mine, std::memory_order_acq_rel)) return mine;
    pool_.cancel(mine);
    return held;
}

QueryTaken ReadAhead::take_query(ListedEntry& entry, FileStatus& status, int& error) {
    walk_.check("an entry's query taken off the walk's thread");
    const Ticket ticket = entry.ticket.exchange(kTicketTaken, std::memory_order_acq_rel);
    if (!is_ticket(ticket))
        return ticket == kNoTicket ? QueryTaken::NotQueued : QueryTaken::RunHere;
    const int taken = pool_.take(ticket, status, take_wait());
    if (taken == QueryPool::kRunHere) return QueryTaken::RunHere;
    error = taken;
    return QueryTaken::Done;
}

void ReadAhead::forget_query(ListedEntry& entry) {
    walk_.check("an entry's query dropped off the walk's thread");
    const Ticket ticket = entry.ticket.exchange(kTicketTaken, std::memory_order_acq_rel);
    if (is_ticket(ticket)) pool_.cancel(ticket);
}

// The ticket the walk settles with is the entry's own, queued now if need be, so that a helper
// coming to the entry meanwhile finds it and never runs the query a second time (nor keeps the
// handle open for a result nobody takes). With no slot free, the entry is marked taken, so that
// no helper queues it either; with the frame's handle closed, only a ticket queued already is of
// use.
std::optional<int> ReadAhead::settle_query(DirNode& frame, ListingBlock& block,
                                           ListedEntry& entry) {
    walk_.check("a query settled off the walk's thread");
    if (alone_) return std::nullopt;
    Ticket ticket = entry.ticket.load(std::memory_order_acquire);
    if (frame.handle != nullptr) {
        ticket = queue_entry(frame, block, entry);
        // A helper may queue it between the walk's try and this mark: then its ticket it is.
        if (ticket == kNoTicket)
            entry.ticket.compare_exchange_strong(ticket, kTicketTaken, std::memory_order_acq_rel);
    }
    if (!is_ticket(ticket)) return std::nullopt;
    return pool_.await(ticket);
}

void ReadAhead::opened(DirNode& node, int fd, int error) {
    walk_.check("a directory opened for the walk off its thread");
    // Made before the lock: a failed allocation leaves the node as it was, and fd to close.
    DirHandle* handle = nullptr;
    if (fd >= 0) {
        try {
            handle = DirHandle::adopt(fd, &open_handles_);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    {
        MutexLock lock(mu_);
        if (handle != nullptr) {
            check_always(node.handle == nullptr, "a directory opened twice for one frame");
            node.handle = handle;
            ++walk_handles_;
        }
        // A frame opened again (closed, or taken over parked) is Open already.
        if (node.state == NodeState::Opening)
            node.move_to(handle != nullptr ? NodeState::Open : NodeState::Failed);
        node.open_error = error;
    }
    if (latency_bound_.load(std::memory_order_relaxed)) wake_helpers(1);
}

// Moves the frame's subdirectory cursor past the walk's entry, never back: entries beyond it
// whose nodes were given back stay without one (the walk opens those itself), since a node made
// for them now would come after the nodes of later entries, out of walk order.
void ReadAhead::past_walk(DirNode& frame, std::uint32_t index) {
    ListingCursor& cursor = frame.children;
    if (cursor.block == nullptr || (cursor.block == frame.first && cursor.index <= index))
        cursor = ListingCursor{frame.first, index + 1};
}

void ReadAhead::pass_entry(DirNode& frame, std::uint32_t index) {
    walk_.check("an entry passed off the walk's thread");
    if (!latency_bound_.load(std::memory_order_relaxed)) return;  // nothing is read ahead
    MutexLock lock(mu_);
    past_walk(frame, index);
    DirNode* child = std::exchange(frame.first->entries()[index].child, nullptr);
    if (child == nullptr) return;
    child_gone(*child);
    drop(*child);
}

void ReadAhead::pop(DirNode& frame, bool handle_kept) {
    walk_.check("a frame popped off the walk's thread");
    {
        MutexLock lock(mu_);
        check_always(frame.walk_owned(), "a node popped that is no frame of the walk");
        top_ = frame.parent;
        if (&frame == root_) root_ = nullptr;
        DirHandle* const handle = std::exchange(frame.handle, nullptr);
        if (handle != nullptr) count_down(walk_handles_, 1u, "frame handles below zero");
        drop(frame);  // unlinked first: no helper finds work on the handle from now on
        if (handle != nullptr) let_go_of(*handle, handle_kept ? 2 : 1);
    }
    if (latency_bound_.load(std::memory_order_relaxed)) wake_helpers(1);
}

void ReadAhead::cede(DirNode& frame, ListingCursor from) {
    walk_.check("entries handed over off the walk's thread");
    MutexLock lock(mu_);
    frame.stop = from;
    bool cursor_seen[2] = {false, false};
    ListingCursor* const cursors[2] = {&frame.queries, &frame.children};
    for (ListingBlock* block = from.block; block != nullptr; block = block->next) {
        const std::uint32_t first = block == from.block ? from.index : 0;
        for (std::size_t c = 0; c < 2; ++c) {
            // A cursor at or past `from` goes back to it: nothing from there on is picked.
            if (cursors[c]->block == block && cursors[c]->index >= first) cursor_seen[c] = true;
        }
        for (std::uint32_t i = first; i < block->count; ++i) {
            ListedEntry& entry = block->entries()[i];
            const Ticket ticket = entry.ticket.exchange(kTicketTaken, std::memory_order_acq_rel);
            if (is_ticket(ticket)) pool_.cancel(ticket);
            if (DirNode* child = std::exchange(entry.child, nullptr)) {
                child_gone(*child);
                drop(*child);
            }
        }
    }
    for (std::size_t c = 0; c < 2; ++c)
        if (cursor_seen[c]) *cursors[c] = from;
}

ListingCursor ReadAhead::children_reached(DirNode& frame) {
    walk_.check("a frame's read-ahead looked at off the walk's thread");
    MutexLock lock(mu_);
    return frame.children;
}

void ReadAhead::link_before(NodeMark& mark, DirNode& node) {
    NodeMark* prev = mark.prev;
    node.begin.prev = prev;
    node.begin.next = &node.end;
    node.end.prev = &node.begin;
    node.end.next = &mark;
    mark.prev = &node.end;
    if (prev != nullptr) prev->next = &node.begin;
}

// A child read ahead leaves its parent's subtree (adopted or dropped): the parent's count of
// children with work below them no longer counts it.
void ReadAhead::child_gone(DirNode& child) {
    if (!child.subtree_done && child.parent != nullptr && !child.parent->walk_owned())
        count_down(child.parent->live_children, 1u, "a node's live children below zero");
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
            leave_chains(gone);
            cancel_tickets(gone);
            if (!gone.walk_owned())
                count_down(ahead_bytes_, gone.bytes + sizeof(DirNode),
                           "read-ahead bytes below zero");
            while (gone.first != nullptr) gone.pass_first_block();
            if (gone.handle != nullptr) {
                if (gone.walk_owned()) count_down(walk_handles_, 1u, "frame handles below zero");
                std::exchange(gone.handle, nullptr)->release();
            }
            if (gone.busy)
                gone.move_to(NodeState::Dropped);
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

}  // namespace mordavine
