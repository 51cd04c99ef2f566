// The read-ahead layer, the helpers' side: the scan of the list for work in walk order, and that
// work (queries, openings, listings, parking). Invariant: a helper claims work under the lock
// (a node busy, a slot claimed) and does it outside, holding the handle it works on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "base/invariant.hpp"
#include "engine/read_ahead.hpp"
#include "engine/system_calls.hpp"

namespace mordavine {

namespace {

// Marks a helper's scan visits at most, a subtree read to its end counting as one.
constexpr std::size_t kScanMarks = 4096;
// Nodes and blocks read ahead, all together, and blocks one node holds before the walk reaches
// them (a frame of the walk included, so that its next piece is read while it works).
constexpr std::size_t kAheadBytes = std::size_t{4} << 20;
constexpr std::size_t kNodeAheadBytes = std::size_t{96} << 10;
// Chains followed at once at most (room for them is made in the constructor, read_ahead.cpp), and
// the other entries a chain link may have (queried as it is followed down).
constexpr std::size_t kMaxChains = 4;
constexpr unsigned kChainQueries = 4;
// Slots the read-ahead leaves to the walk's frames.
constexpr std::size_t kSlotReserve = QueryPool::kCapacity / 4;
constexpr int kSubdirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// An opening that failed for want of something the walk may still have, or find again once
// helpers let go of theirs: the walk opens the directory itself then.
bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// The entry a cursor stands at, moving it past blocks it has finished; null when it has passed
// every entry listed so far.
ListedEntry* entry_at(ListingCursor& cursor, const DirNode& node) {
    if (cursor.block == nullptr) cursor = ListingCursor{node.first, 0};
    while (cursor.block != nullptr && cursor.index == cursor.block->count) {
        if (cursor.block->next == nullptr) return nullptr;
        cursor = ListingCursor{cursor.block->next, 0};
    }
    // The entries from the node's stop on were handed to another walk.
    if (cursor.block == nullptr ||
        (cursor.block == node.stop.block && cursor.index >= node.stop.index))
        return nullptr;
    return &cursor.block->entries()[cursor.index];
}

// Whether a cursor has passed every entry listed so far.
bool at_end(const ListingCursor& cursor, const DirNode& node) {
    if (node.first == nullptr) return true;
    return cursor.block == node.last && cursor.index == node.last->count;
}

}  // namespace

struct ReadAhead::Work {
    enum class Kind : std::uint8_t { Queries, Open, List, Park };
    Kind kind = Kind::Queries;
    DirNode* node = nullptr;
    DirHandle* handle = nullptr;  // held for the work: the parent's to open, the node's else
    Ticket ticket = kNoTicket;    // the query claimed
    const EntryPlanner* planner = nullptr;  // for a listing
};

// A failure stops this helper only. Every step below allocates before it claims anything, or
// gives back what it claimed before the failure leaves it, so nothing is left half done; a
// broken invariant (std::logic_error) is not a failure of the helper, and ends the run.
HelperStep ReadAhead::run_one(unsigned helper) {
    try {
        return run_step(helper) ? HelperStep::Worked : HelperStep::Idle;
    } catch (const std::bad_alloc&) {
        stopped_unreported_.fetch_add(1, std::memory_order_acq_rel);
        {
            MutexLock lock(mu_);
            notify_walk();  // it may wait for this helper, which will not come
        }
        wake_helpers(1);  // another one does what this one would have
        return HelperStep::Stopped;
    }
}

bool ReadAhead::run_step(unsigned helper) {
    if (run_stacked()) return true;
    Work work;
    {
        MutexLock lock(mu_);
        if (!pick(work, helper)) return false;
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
        case Work::Kind::Park:
            do_park(work);
            break;
    }
    return true;
}

bool ReadAhead::pick(Work& work, unsigned helper) {
    if (top_ == nullptr) return false;
    // Queries come through the stack on a local file system.
    if (!latency_bound_.load(std::memory_order_relaxed)) return false;
    // What the walk needs now, then the chains, then everything in walk order.
    return pick_queries(*top_, work) || pick_chain(work, helper) || scan(work, helper);
}

bool ReadAhead::scan(Work& work, unsigned helper) {
    NodeMark* mark = &top_->begin;
    for (std::size_t visits = 0; mark != nullptr && visits < kScanMarks; ++visits) {
        DirNode& node = *mark->node;
        if (!mark->is_end && node.subtree_done && !node.walk_owned()) {
            mark = node.end.next;  // nothing left there, nor below
            continue;
        }
        if (mark->is_end ? pick_at_end(node, work) : pick_at_begin(node, work, helper)) return true;
        mark = mark->next;
    }
    return false;
}

// The chains: each node down one is listed, and once it proves a link of the chain (one
// subdirectory, few queries), its queries run and its subdirectory is opened, then it parks.
bool ReadAhead::pick_chain(Work& work, unsigned helper) {
    for (std::size_t i = 0; i < chains_.size(); ++i) {
        DirNode& node = *chains_[i];
        if (node.settled_ahead() || (node.ended && !chain_link(node))) {
            leave_chains(node);
            --i;
            continue;
        }
        if (pick_listing(node, work, helper)) return true;
        if (!node.ended) continue;
        if (pick_queries(node, work) || pick_park(node, work)) return true;
        // Room for the next link before its node is made, which must then join at once.
        chains_.reserve(chains_.size() + 1);
        if (pick_child(node, work, chain_limit_)) {
            // The next link down joins in its parent's stead (the parent leaves once parked).
            work.node->in_chain = true;
            chains_.push_back(work.node);
            return true;
        }
    }
    return false;
}

// A node whose whole listing holds one subdirectory and at most kChainQueries queries.
bool ReadAhead::chain_link(const DirNode& node) const {
    unsigned directories = 0;
    unsigned queries = 0;
    for (ListingBlock* block = node.first; block != nullptr; block = block->next) {
        for (std::uint32_t i = 0; i < block->count; ++i) {
            const ListedEntry& entry = block->entries()[i];
            directories += entry.type == DT_DIR || entry.type == DT_UNKNOWN;
            queries += (entry.plan & kPlanQuery) != 0;
            if (directories > 1 || queries > kChainQueries) return false;
        }
    }
    return directories == 1;
}

void ReadAhead::leave_chains(DirNode& node) {
    if (!node.in_chain) return;
    node.in_chain = false;
    chains_.erase(std::find(chains_.begin(), chains_.end(), &node));
}

// A node read ahead is listed first, since its listing is what tells what else to do there.
bool ReadAhead::pick_at_begin(DirNode& node, Work& work, unsigned helper) {
    return pick_listing(node, work, helper) || pick_queries(node, work);
}

// Below the top, a frame's remaining entries come right after its child's subtree; then the
// node's next subdirectory, and once read to its end, its parking.
bool ReadAhead::pick_at_end(DirNode& node, Work& work) {
    if (node.walk_owned() && node.parent != nullptr && pick_queries(*node.parent, work))
        return true;
    return pick_child(node, work, read_ahead_limit_) || pick_park(node, work);
}

// From the end of the frame's newest piece, while the walk takes entries from the front.
// Pops the newest stacked ticket and runs its query; a stale one (the walk took its entry
// meanwhile) fails to claim, and is dropped. False when the stack is empty.
bool ReadAhead::run_stacked() {
    std::uint32_t top = stack_top_.load(std::memory_order_acquire);
    Ticket ticket = kNoTicket;
    do {
        if (top == 0) return false;
        // Read before popping: once popped, the walk may push over this position.
        ticket = stacked_[top - 1].load(std::memory_order_relaxed);
    } while (!stack_top_.compare_exchange_weak(top, top - 1, std::memory_order_acq_rel));
    if (pool_.claim(ticket)) pool_.run_claimed(ticket);
    return true;
}

// Claims an entry's query for this helper: the ticket the walk queued for it, or, where none
// was, one queued and claimed now, unless the walk has taken the entry over meanwhile. Nobody
// queues at listing time: the walk runs the queries no helper came to without any pool work.
Ticket ReadAhead::claim_query(DirNode& node, ListingBlock& block, ListedEntry& entry,
                              bool& no_slot) {
    if ((entry.plan & kPlanQuery) == 0) return kNoTicket;
    Ticket ticket = entry.ticket.load(std::memory_order_acquire);
    if (ticket != kNoTicket) return is_ticket(ticket) && pool_.claim(ticket) ? ticket : kNoTicket;
    if (node.handle == nullptr) return kNoTicket;
    // A node read ahead leaves the last slots to what the walk's frames need next.
    no_slot = !node.walk_owned() && pool_.free_slots() <= kSlotReserve;
    if (!no_slot) ticket = pool_.queue_claimed(*node.handle, block.name(entry), entry.name_len);
    no_slot = ticket == kNoTicket;
    if (no_slot) return kNoTicket;
    Ticket expected = kNoTicket;
    if (entry.ticket.compare_exchange_strong(expected, ticket, std::memory_order_acq_rel))
        return ticket;
    pool_.give_up_claim(ticket);  // the walk took the entry over meanwhile
    return kNoTicket;
}

bool ReadAhead::may_list(const DirNode& node) const {
    if (node.state != NodeState::Open || node.handle == nullptr || node.ended ||
        node.bytes >= kNodeAheadBytes)
        return false;
    return node.walk_owned() || ahead_bytes_ < kAheadBytes;
}

bool ReadAhead::pick_listing(DirNode& node, Work& work, unsigned helper) {
    if (node.busy || !may_list(node)) return false;
    prepare_listing(node, work, helper);  // before the node is busy: it may allocate
    node.busy = true;
    ++busy_;
    return true;
}

// The work of listing node's next piece, its prefix made for this helper (which may allocate,
// before anything is held) and its handle held.
void ReadAhead::prepare_listing(DirNode& node, Work& work, unsigned helper) {
    prefixes_[helper].clear();
    if (rules_.planner->needs_prefix()) append_directory_prefix(node, prefixes_[helper]);
    node.handle->hold();
    work = Work{Work::Kind::List, &node, node.handle, kNoTicket, rules_.planner};
}

// The node's next query from the front, in listing order: queued by its lister (a frame of the
// walk), or queued now, while slots are left beyond those kept for the walk's frames.
bool ReadAhead::pick_queries(DirNode& node, Work& work) {
    ListingCursor& cursor = node.queries;
    while (ListedEntry* const entry = entry_at(cursor, node)) {
        bool no_slot = false;
        const Ticket ticket = claim_query(node, *cursor.block, *entry, no_slot);
        if (no_slot) return false;  // later, once slots are given back
        ++cursor.index;
        if (ticket != kNoTicket) {
            work = Work{Work::Kind::Queries, &node, nullptr, ticket};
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
        // Not run yet; or the walk took the entry meanwhile, and its next look says so.
        wait = true;
        return false;
    }
    return outcome.error == 0 && outcome.directory &&
           (!rules_.xdev || outcome.dev == rules_.start_dev);
}

// The node's next subdirectory that has no node yet, made and opened now, in listing order.
bool ReadAhead::pick_child(DirNode& node, Work& work, std::size_t handle_limit) {
    if (node.state != NodeState::Open || node.handle == nullptr) return false;
    if (opening_ + extra_handles_locked() >= handle_limit || ahead_bytes_ >= kAheadBytes)
        return false;
    ListingCursor& cursor = node.children;
    while (ListedEntry* const at = entry_at(cursor, node)) {
        ListedEntry& entry = *at;
        bool wait = false;
        if (entry.child != nullptr || !child_candidate(entry, wait)) {
            if (wait) return false;  // its query decides, and it comes first
            ++cursor.index;
            continue;
        }
        // Made first: a failed allocation leaves the entry for the walk, nothing claimed.
        seam_allocation();
        auto* child =
            new DirNode(&node, std::string_view(cursor.block->name(entry), entry.name_len));
        child->busy = true;
        ++busy_;
        ++opening_;
        ahead_bytes_ += sizeof(DirNode);
        if (!node.walk_owned()) ++node.live_children;
        link_before(node.end, *child);
        entry.child = child;
        ++cursor.index;
        node.handle->hold();
        work = Work{Work::Kind::Open, child, node.handle};
        return true;
    }
    return false;
}

// A node read ahead to its end: listed, every query claimed, every subdirectory made.
bool ReadAhead::read_to_end(const DirNode& node) const {
    return !node.walk_owned() && !node.busy && node.state == NodeState::Open && node.ended &&
           node.handle != nullptr && at_end(node.queries, node) && at_end(node.children, node);
}

bool ReadAhead::pick_park(DirNode& node, Work& work) {
    if (!read_to_end(node)) return false;
    node.busy = true;
    ++busy_;
    node.handle->hold();
    work = Work{Work::Kind::Park, &node, node.handle};
    return true;
}

void ReadAhead::do_queries(Work& work) {
    pool_.run_claimed(work.ticket);
}

// Opens the node's directory, then lists its first piece. Out of descriptors or memory, the
// node is left Opening for the walk, which opens it itself when it gets there; a failed
// allocation then stops this helper.
void ReadAhead::do_open(Work& work, unsigned helper) {
    DirNode& node = *work.node;
    const int fd = sys_openat(work.handle->fd(), node.name.c_str(), kSubdirectoryFlags);
    int error = fd < 0 ? errno : 0;
    work.handle->release();
    DirHandle* handle = nullptr;
    std::exception_ptr failure;
    if (fd >= 0) {
        try {
            seam_allocation();
            handle = DirHandle::adopt(fd, &open_handles_);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            error = ENOMEM;
            failure = std::current_exception();
        }
    }
    bool list_next = false;
    {
        MutexLock lock(mu_);
        count_down(opening_, 1u, "openings ahead below zero");
        ++directories_opened_ahead_;
        notify_walk();  // it may wait for the parent's handle this opening held
        if (node.state == NodeState::Dropped) {
            if (handle != nullptr) handle->release();  // nobody will list it
        } else if (handle != nullptr) {
            node.handle = handle;
            if (node.walk_owned()) ++walk_handles_;
            node.move_to(NodeState::Open);
        } else if (!is_shortage(error)) {
            // Nothing more to do there: the walk reports the error when it gets there.
            node.move_to(NodeState::Failed);
            node.open_error = error;
            node.ended = true;
        }
        // Its listing next, by this helper, still busy on it: whoever came to it next would
        // read it anyway.
        if (failure == nullptr && may_list(node)) {
            try {
                prepare_listing(node, work, helper);
                list_next = true;
            } catch (const std::bad_alloc&) {
                failure = std::current_exception();
            }
        }
        if (!list_next) finish_busy(node);
    }
    if (failure != nullptr) std::rethrow_exception(failure);
    if (list_next) do_list(work, helper);
}

// Reads the node's next piece. A failure gives the piece back to the directory (the reader
// rewinds it) and the node back to whoever lists it next, and stops this helper.
void ReadAhead::do_list(Work& work, unsigned helper) {
    DirNode& node = *work.node;
    ListingReader::Piece piece;
    std::exception_ptr failure;
    try {
        if (readers_[helper] == nullptr) {
            seam_allocation();
            readers_[helper] = std::make_unique<ListingReader>();
        }
        piece = readers_[helper]->read(*work.handle, *work.planner, prefixes_[helper],
                                       ListingReader::OnFailure::RewindAndThrow);
    } catch (const std::bad_alloc&) {
        failure = std::current_exception();
    }
    work.handle->release();
    unsigned work_there = 0;
    {
        MutexLock lock(mu_);
        if (failure == nullptr) {
            ++pieces_listed_ahead_;
            work_there = (piece.block != nullptr ? piece.block->count : 0) + 1;
            take_piece(node, piece);
        }
        finish_busy(node);
    }
    if (failure != nullptr) std::rethrow_exception(failure);
    wake_helpers(work_there);
}

// Under the lock: a piece a helper read joins its node, unless the node was dropped meanwhile.
void ReadAhead::take_piece(DirNode& node, const ListingReader::Piece& piece) {
    if (node.state == NodeState::Dropped) {
        if (piece.block != nullptr) ListingBlock::destroy(piece.block);  // nobody saw it
        return;
    }
    if (piece.block != nullptr && !node.walk_owned()) ahead_bytes_ += piece.block->bytes;
    node.take_piece(piece);
    if (node.ended && !node.walk_owned() && !node.in_chain && chains_.size() < kMaxChains &&
        chain_link(node)) {
        node.in_chain = true;
        chains_.push_back(&node);  // room was made up front
    }
}

// Reads the node's identity, then lets its handle go, unless the walk took it over meanwhile.
void ReadAhead::do_park(Work& work) {
    DirNode& node = *work.node;
    struct stat st {};
    const int error = sys_fstat(work.handle->fd(), &st) != 0 ? errno : 0;
    work.handle->release();
    MutexLock lock(mu_);
    node.identity_known = error == 0;
    node.identity_error = error;
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    if (node.state == NodeState::Open && !node.walk_owned()) {
        node.move_to(NodeState::Parked);
        // Closed before the node stops being busy: a walk that ends waits for busy nodes only.
        std::exchange(node.handle, nullptr)->release();
    }
    finish_busy(node);
}

// Under the lock: wakes the walk when it waits for a helper.
void ReadAhead::notify_walk() {
    if (!walk_waiting_) return;
    walk_epoch_.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(walk_epoch_, 1u);
}

// A node parked or failed with nothing left below it makes its subtree one step for the scan,
// and may make its parent's so too.
void ReadAhead::note_subtree_done(DirNode& node) {
    for (DirNode* done = &node; done != nullptr && !done->walk_owned() && !done->subtree_done &&
                                done->settled_ahead() && !done->busy && done->live_children == 0;) {
        done->subtree_done = true;
        DirNode* parent = done->parent;
        if (parent == nullptr || parent->walk_owned()) break;
        count_down(parent->live_children, 1u, "a node's live children below zero");
        done = parent;
    }
}

// The helper is done with node: a dropped node is freed now, and the walk is woken if it waits.
void ReadAhead::finish_busy(DirNode& node) {
    check_always(node.busy, "a helper finished with a node it was not busy on");
    node.busy = false;
    count_down(busy_, 1u, "busy nodes below zero");
    if (node.state == NodeState::Dropped)
        delete &node;
    else
        note_subtree_done(node);
    notify_walk();
}

}  // namespace mordavine
