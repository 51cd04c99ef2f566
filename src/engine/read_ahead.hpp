// The read-ahead layer: helper threads open and list directories ahead of the walk and run their
// entries' status queries, in depth-first order from where the walk stands, within a window of
// handles, listing bytes and query slots. Invariant: the walk alone consumes, in walk order, what
// helpers read; a helper only does what the walk would have done itself, and never opens or lists
// a directory the walk would not enter, nor one whose own status is still to be read when that
// status carries the access time.
//
// Which directories are worth reading ahead: those the walk enters soonest, and the chain below
// them. Every directory the walk holds or reads ahead is a node in one list, in pre-order, as
// its begin and end marks:
//
//   [root [frame [top  [A [A1 [A11 ]] ] [B ] top] ...frame] ...root]
//                 ^ a helper's scan starts here
//
// A helper walks that list from the top frame's begin mark and takes the first work it finds:
// at a begin mark, the node's listing (its next piece) and its entries' queries; at an end mark,
// the node's next listed subdirectory without a node (made and opened now, its marks placed just
// before that end mark, so that the first child's chain comes before its siblings), and for a
// frame of the walk the queries of the frame above it, whose remaining entries come right after
// this subtree. So the chain below the next subdirectory is read first (A, A1, A11), as the walk
// will enter it, then its siblings, then what follows the top frame. Only a start's deepest
// chain stays serial: each directory is known once its parent is listed. A node read to its end
// is parked (its handle let go), so handles bound only the directories with work left, and a
// subtree parked throughout is skipped by the scan in one step. Listing bytes and query slots
// bound how far the read-ahead runs: its queries may not take the last quarter of the slots,
// which stays for what the walk needs next.
//
// Chains are the exception to walk order. A directory whose whole listing holds one
// subdirectory and few other entries is a link of a chain: reading its subdirectory ahead costs
// one more handle at a time, however deep the chain goes, and a chain is the one path that
// cannot be overlapped once the walk reaches it (a round trip or three per level, one after
// the other). So a few chains found anywhere in the window are followed down at once, beside
// the walk-order work, with a little more of the handle window than that work may take.
//
// On a local file system helpers only run queries: opening and listing ahead cost a helper what
// they save the walk there, and a query costs about what handing it over does, so the hand-over
// takes no lock. The walk queues each piece it reads whole and pushes its tickets on a stack,
// the piece's last on top, over what older pieces left; helpers pop from the top, so they work
// from the piece's end while the walk works from its front, and meet in between. What lies
// below is the rest of the directories above, which the walk comes back to only after this
// subtree: helpers turn to it whenever the newest piece is done. A ticket popped after the walk
// took its entry is stale, and its claim fails (query_pool.hpp draws why); when the walk meets a
// latency-bound file system and starts reading ahead, the stack is emptied at once, and its
// entries' queries are claimed through the entries from then on.
//
// A node, and who moves it (its states are drawn and checked in listing.hpp):
//   made by a helper at an end mark (busy: that helper opens it) or by the walk, descending
//   Opening -> Open | Failed, by the helper busy on it or by the walk; a helper that cannot
//         finish (out of descriptors or memory) leaves it Opening, not busy, for the walk
//   Open: pieces read by a helper or the walk (busy while one reads) until the listing ends;
//         read ahead to its end -> Parked (a helper, busy while it reads the identity)
//   read ahead -> a frame of the walk (the walk, descending; Parked becomes Open, without a
//         handle) -> popped and freed (the walk)
//   read ahead -> dropped (the walk passed its entry, or stopped): unlinked with its subtree,
//         freed at once, or Dropped and freed by the helper busy on it when that one is done
//
// A helper that fails (an allocation above all) hands back what it holds, as if it had not
// begun: a claimed query it always runs (running one allocates nothing); a node it was opening
// stays Opening for the walk, a piece it was reading goes back into the directory (the listing
// is rewound to where the call began); then it stops, and the walk and the other helpers do
// the rest. The walk says so in one debug line. So no helper's failure changes a result.
//
// Every field below marked GUARDED_BY(mu_) is checked by clang's thread-safety analysis; the
// nodes' fields are under the same lock once shared (see listing.hpp), which the analysis
// cannot name, and counters that go down are checked against going below zero.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/invariant.hpp"
#include "base/thread_safety.hpp"
#include "engine/adaptive_mutex.hpp"
#include "engine/file_system_kind.hpp"
#include "engine/helper_threads.hpp"
#include "engine/listing.hpp"
#include "engine/query_pool.hpp"
#include "engine/thread_plan.hpp"

namespace mordavine {

// How the walk took over an entry's query (ReadAhead::take_query).
enum class QueryTaken : std::uint8_t {
    Done,       // a helper ran it (or the walk, ahead of its turn): its outcome is in hand
    RunHere,    // queued, but the walk runs it itself (no helper came to it, or one stalled)
    NotQueued,  // nobody queued it: the walk runs it, and may have the rest queued (queue_rest)
};

class ReadAhead {
  public:
    // At most 64 handles beyond the walk's own, and never more than a quarter of the descriptor
    // limit.
    static std::size_t default_extra_handle_limit();

    // Tells the kind of file system of a directory handle (tests put in their own).
    using FileSystemProbe = FileSystemKind (*)(int fd);

    explicit ReadAhead(unsigned status_mask, StatusQuery query = &query_status,
                       std::size_t extra_handle_limit = default_extra_handle_limit(),
                       FileSystemProbe kind_of = &file_system_kind_of);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Helpers: starts those the plan gives for a local file system and keeps the plan for
    // file_system_met(); grows to n (tests). A helper that cannot be started leaves the walk
    // with those that run (one debug line says so); the error number is returned, else 0.
    int follow_plan(const ThreadPlan& plan);
    int ensure_helpers(unsigned n);
    // Helpers running (started, and not stopped by a failure).
    unsigned helpers() const { return helpers_.running(); }
    // The walk is alone: no plan allowed a helper, so nothing it lists is queued, claimed or read
    // ahead, and it may query each entry itself, at its turn (the walk of one thread).
    bool alone() const { return alone_; }
    // The walk has entered the file system of handle fd (a start, or a mount crossed): on a
    // latency-bound one, an automatic plan grows the helpers and reading ahead begins.
    int file_system_met(int fd);
    int treat_as_latency_bound();
    bool latency_bound() const { return latency_bound_.load(std::memory_order_relaxed); }
    // Whether the file system of a directory the walk enters may change how the engine works:
    // helpers are allowed, and reading ahead has not begun.
    bool adapts_to_mounts() const { return !alone_ && !latency_bound(); }

    // The pool of status queries, for tests that look at its slots and counts.
    QueryPool& pool() { return pool_; }
    // What the walk runs while it sleeps for a helper (see WaitHook); none by default.
    void set_wait_hook(WaitHook hook) {
        wait_hook_ = hook;
        pool_.set_wait_hook(hook);
    }
    std::atomic<std::uint32_t>* open_counter() { return &open_handles_; }
    TakeWait take_wait() const {
        return latency_bound_.load(std::memory_order_relaxed) ? TakeWait::Asleep
                                                              : TakeWait::Briefly;
    }

    // --- The walk's side: one walk at a time, on the thread that made this. ---
    struct WalkRules {
        const EntryPlanner* planner = nullptr;
        bool xdev = false;
        std::uint64_t start_dev = 0;
        bool status_before_open = false;  // the status read carries the access time
    };
    // The walk of a start begins with root, opened by the walk, as its only frame.
    void begin_walk(DirNode& root, const WalkRules& rules) EXCLUDES(mu_);
    // Ends the walk however it ended: everything read ahead is dropped, every ticket still held
    // is cancelled, every node freed; returns once no helper works on any of it.
    void end_walk() EXCLUDES(mu_);
    // The frame's first block once pass_first (when set) has freed the one the walk is done
    // with; lists the next piece here unless a helper reads it (then waits for it). Null when
    // the listing has ended (listing_error then says whether it failed).
    ListingBlock* advance(DirNode& frame, bool pass_first, ListingReader& reader,
                          std::string_view prefix) EXCLUDES(mu_);
    // The walk enters the directory of entry `index` of the frame's first block: the node read
    // ahead for it, waited for while a helper is busy on it (then Open, or Failed, or Opening
    // when the walk is to open it), or a new one for the walk to open (Opening). Either way the
    // walk's top frame from now on.
    DirNode* descend(DirNode& frame, std::uint32_t index, const char* name) EXCLUDES(mu_);
    // The walk takes the entry's query over at its turn: its outcome into status and error when
    // a helper ran it (waiting for a helper running it where queries are round trips), or what
    // the walk is to do itself. No helper comes to the entry afterwards.
    QueryTaken take_query(ListedEntry& entry, FileStatus& status, int& error);
    // The walk has the entry's status from elsewhere: a query queued for it meanwhile is dropped.
    void forget_query(ListedEntry& entry);
    // The walk needs the outcome of a later entry's query now (to settle whether the directory
    // may be searched): queued on the frame's handle unless queued already, and awaited (run
    // here unless a helper has it). Nothing when the walk is to run it itself (alone, no slot
    // free, or no handle), with no helper to come to it meanwhile.
    std::optional<int> settle_query(DirNode& frame, ListingBlock& block, ListedEntry& entry);
    // The walk met an entry of the frame's first block whose query nobody queued (no slot was
    // free, or the read-ahead had not come to it): the queries of the entries after it that
    // have none are queued now, for helpers to run while the walk runs that one.
    void queue_rest(DirNode& frame, std::uint32_t from) EXCLUDES(mu_);
    // The walk opened node itself, or again: fd, or the error of the opening.
    void opened(DirNode& node, int fd, int error) EXCLUDES(mu_);
    // The walk passes entry `index` of the frame's first block without entering it.
    void pass_entry(DirNode& frame, std::uint32_t index) EXCLUDES(mu_);
    // The frame is done (or given up): what remains of it is dropped, and it is freed; its
    // handle too, unless the walk kept a hold of its own on it (handle_kept).
    void pop(DirNode& frame, bool handle_kept = false) EXCLUDES(mu_);
    // The frame's handle is to be closed (a deeper frame needs the room): its listing is read
    // to its end first, and queries queued on it beyond the extra-handle limit run here.
    void finish_listing(DirNode& frame, ListingReader& reader, std::string_view prefix)
        EXCLUDES(mu_);
    void release_handle(DirNode& frame) EXCLUDES(mu_);
    // The frame's entries from `from` on (its listing read to the end) go to another walk:
    // nothing more is read ahead for them, and what was is dropped.
    void cede(DirNode& frame, ListingCursor from) EXCLUDES(mu_);
    // Where the frame's subdirectories stop being read ahead: none from this entry on has a
    // directory opened for it yet (no block: none of the listing left).
    ListingCursor children_reached(DirNode& frame) EXCLUDES(mu_);
    // Out of descriptors: drops what is read ahead and runs the queries that keep closed
    // handles open; true when that closed one.
    bool give_back_handles() EXCLUDES(mu_);

    std::size_t extra_handle_limit() const { return extra_limit_; }
    // Handles open beyond the walk's frames right now (for tests of the bound).
    std::size_t extra_handles() EXCLUDES(mu_);
    // Directories opened and listing pieces read by helpers (for tests and the benchmark).
    std::size_t directories_opened_ahead() EXCLUDES(mu_);
    std::size_t pieces_listed_ahead() EXCLUDES(mu_);
    // Times the walk ran out of descriptors and had the read-ahead give its handles back.
    std::size_t handles_given_back() const { return given_back_; }

  private:
    struct Work;

    // The walk's side (read_ahead.cpp).
    void wait_walk() REQUIRES(mu_);
    void read_piece(DirNode& frame, ListingReader& reader, std::string_view prefix) REQUIRES(mu_);
    void link_before(NodeMark& mark, DirNode& node) REQUIRES(mu_);
    void drop(DirNode& node) REQUIRES(mu_);
    void cancel_tickets(DirNode& node) REQUIRES(mu_);
    void child_gone(DirNode& child) REQUIRES(mu_);
    void wait_for_helpers() REQUIRES(mu_);
    int grow(unsigned n);
    void wake_helpers(unsigned n) { helpers_.wake(n); }
    void queue_piece(DirNode& frame, ListingBlock& block) REQUIRES(mu_);
    void let_go_of(DirHandle& handle, std::uint32_t walk_holds) REQUIRES(mu_);
    void past_walk(DirNode& frame, std::uint32_t index) REQUIRES(mu_);
    Ticket queue_entry(DirNode& frame, ListingBlock& block, ListedEntry& entry);
    void note_stopped_helpers();
    std::size_t extra_handles_locked() const REQUIRES(mu_);

    // The helpers' side (read_ahead_work.cpp).
    HelperStep run_one(unsigned helper) EXCLUDES(mu_);
    bool run_step(unsigned helper) EXCLUDES(mu_);
    bool run_stacked();
    bool pick(Work& work, unsigned helper) REQUIRES(mu_);
    bool scan(Work& work, unsigned helper) REQUIRES(mu_);
    bool pick_chain(Work& work, unsigned helper) REQUIRES(mu_);
    bool pick_at_begin(DirNode& node, Work& work, unsigned helper) REQUIRES(mu_);
    bool pick_at_end(DirNode& node, Work& work) REQUIRES(mu_);
    bool pick_listing(DirNode& node, Work& work, unsigned helper) REQUIRES(mu_);
    void prepare_listing(DirNode& node, Work& work, unsigned helper) REQUIRES(mu_);
    bool pick_queries(DirNode& node, Work& work) REQUIRES(mu_);
    bool pick_child(DirNode& node, Work& work, std::size_t handle_limit) REQUIRES(mu_);
    bool pick_park(DirNode& node, Work& work) REQUIRES(mu_);
    Ticket claim_query(DirNode& node, ListingBlock& block, ListedEntry& entry, bool& no_slot)
        REQUIRES(mu_);
    bool child_candidate(const ListedEntry& entry, bool& wait) const REQUIRES(mu_);
    bool chain_link(const DirNode& node) const;
    void leave_chains(DirNode& node) REQUIRES(mu_);
    bool may_list(const DirNode& node) const REQUIRES(mu_);
    bool read_to_end(const DirNode& node) const;
    void do_queries(Work& work);
    void do_open(Work& work, unsigned helper) EXCLUDES(mu_);
    void do_list(Work& work, unsigned helper) EXCLUDES(mu_);
    void do_park(Work& work) EXCLUDES(mu_);
    void take_piece(DirNode& node, const ListingReader::Piece& piece) REQUIRES(mu_);
    void finish_busy(DirNode& node) REQUIRES(mu_);
    void note_subtree_done(DirNode& node) REQUIRES(mu_);
    void notify_walk() REQUIRES(mu_);

    const std::size_t extra_limit_;
    const FileSystemProbe kind_of_;
    ThreadOwner walk_;  // the walk's side is called from the thread that made this
    QueryPool pool_;
    AdaptiveMutex mu_;
    ThreadPlan plan_{1, 1, {}};  // no helpers until a plan is followed (the walk's alone)
    bool alone_ = true;          // the walk's: no plan allowed a helper yet
    // Set by the walk under mu_ (and never cleared); read by the walk and by helpers.
    std::atomic<bool> latency_bound_{false};
    WalkRules rules_ GUARDED_BY(mu_);
    DirNode* top_ GUARDED_BY(mu_) = nullptr;
    DirNode* root_ GUARDED_BY(mu_) = nullptr;
    std::size_t ahead_bytes_ GUARDED_BY(mu_) = 0;     // of the nodes read ahead and their blocks
    std::uint32_t walk_handles_ GUARDED_BY(mu_) = 0;  // frames that hold a handle
    std::uint32_t opening_ GUARDED_BY(mu_) = 0;       // openings ahead in progress
    std::size_t read_ahead_limit_ GUARDED_BY(mu_);    // handles read ahead may take
    std::size_t chain_limit_ GUARDED_BY(mu_);         // handles read ahead may take down a chain
    // Nodes down chains of single subdirectories, read ahead of the walk order (see above).
    std::vector<DirNode*> chains_ GUARDED_BY(mu_);
    std::uint32_t busy_ GUARDED_BY(mu_) = 0;  // nodes a helper is busy on
    std::atomic<std::uint32_t> open_handles_{0};
    // Local file systems: tickets of the walk's pieces, the newest on top, pushed by the walk,
    // popped by helpers (see above); a stale pop's claim fails.
    std::unique_ptr<std::atomic<Ticket>[]> stacked_;
    std::atomic<std::uint32_t> stack_top_{0};
    // The walk sleeps on this while it waits for a helper; helpers bump it when it does.
    std::atomic<std::uint32_t> walk_epoch_{0};
    bool walk_waiting_ GUARDED_BY(mu_) = false;
    std::size_t directories_opened_ahead_ GUARDED_BY(mu_) = 0;
    std::size_t pieces_listed_ahead_ GUARDED_BY(mu_) = 0;
    std::size_t given_back_ = 0;  // the walk's
    WaitHook wait_hook_;          // the walk's
    // Helpers stopped by a failure that the walk has not said so in the log yet.
    std::atomic<std::uint32_t> stopped_unreported_{0};
    // One per helper, each used by its helper alone: its reader (made on first use) and the
    // prefix of the directory it lists.
    std::vector<std::unique_ptr<ListingReader>> readers_;
    std::vector<std::string> prefixes_;
    HelperThreads helpers_;  // last: its threads stop before the rest goes
};

// A counter that must not go below zero, brought down by n (a broken invariant otherwise).
template <class Counter>
void count_down(Counter& counter, Counter n, const char* what) {
    check_always(counter >= n, what);
    counter -= n;
}

}  // namespace mordavine
