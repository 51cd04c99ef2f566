// The read-ahead layer: helper threads open and list directories ahead of the walk and run their
// entries' status queries, in depth-first order from where the walk stands, within a window of
// handles and listing bytes. Invariant: the walk alone consumes, in walk order, what helpers read;
// a helper only does what the walk would have done itself, and never opens or lists a directory
// the walk would not enter, nor one whose own status the walk has still to read with -a accessed.
//
// Which directories are worth reading ahead: those the walk enters soonest. Every directory the
// walk holds or reads ahead is a node in one list, in pre-order, as its begin and end marks:
//
//   [root [frame [top  [A [A1 [A11 ]] ] [B ] top] ...frame] ...root]
//                 ^ scan starts here, at most kScanMarks marks
//
// A helper walks that list from the top frame's begin mark and takes the first work it finds:
// at a begin mark, the node's listing (its next piece) and its entries' queries; at an end mark,
// the node's next listed subdirectory without a node (made and opened now, its marks placed
// just before that end mark), and for a frame of the walk the queries of the frame above it,
// whose remaining entries come right after this subtree. So the chain below the next
// subdirectory is read first (A, A1, A11), as the walk will enter it, then its siblings; the
// one path that stays serial is a start's deepest chain, each directory known only once its
// parent is listed. On a local file system helpers only run queries, from the end of the
// newest piece while the walk works from its front: opening and listing ahead cost a helper
// what they save the walk there.
//
// A node, and who moves it:
//   made by a helper (an end mark) or the walk (descending) -> opening (busy) -> Open | Failed
//   Open: pieces read by a helper or the walk (busy while one reads) until the listing ends
//   read ahead -> a frame of the walk (the walk, descending) -> popped and freed (the walk)
//   read ahead -> dropped (the walk passed its entry, or stopped): unlinked with its subtree,
//                 freed at once, or by the helper busy on it when that one is done
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "search/helper_threads.hpp"
#include "search/listing.hpp"
#include "search/query_pool.hpp"
#include "search/thread_plan.hpp"

namespace mordavine {

class ReadAhead {
  public:
    // At most 64 handles beyond the walk's own, and never more than a quarter of the descriptor
    // limit.
    static std::size_t default_extra_handle_limit();

    explicit ReadAhead(unsigned status_mask, StatusQuery query = &query_status,
                       std::size_t extra_handle_limit = default_extra_handle_limit());
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Helpers: starts those the plan gives for a local file system and keeps the plan for
    // file_system_met(); grows to n (tests). Both return the error number of a thread that
    // could not be started (0 when all did): the walk goes on with those that run.
    int follow_plan(const ThreadPlan& plan);
    int ensure_helpers(unsigned n);
    unsigned helpers() const { return helpers_.count(); }
    // The walk has entered the file system of handle fd (a start, or a mount crossed): on a
    // latency-bound one, an automatic plan grows the helpers and reading ahead begins.
    int file_system_met(int fd);
    int treat_as_latency_bound();
    bool watches_file_systems() const { return !latency_bound_; }

    QueryPool& pool() { return pool_; }
    std::atomic<std::uint32_t>* open_counter() { return &open_handles_; }
    TakeWait take_wait() const { return latency_bound_ ? TakeWait::Asleep : TakeWait::Briefly; }
    // Whether helpers may run queries: without any, listing queues nothing.
    bool queues_queries() const { return helpers_.count() > 0; }

    // --- The walk's side (one walk at a time, on the thread that made this). ---
    struct WalkRules {
        const EntryPlanner* planner = nullptr;
        bool xdev = false;
        std::uint64_t start_dev = 0;
        bool status_before_open = false;  // -a accessed: a directory's own status comes first
    };
    // The walk of a start begins with root, opened by the walk (fd), as its only frame.
    void begin_walk(DirNode& root, const WalkRules& rules);
    // Ends the walk however it ended: everything read ahead is dropped, every ticket still held
    // is cancelled, every frame freed; returns once no helper works on any of it.
    void end_walk();
    // The frame's first block once pass_first (when set) has freed the one the walk is done
    // with; lists the next piece here unless a helper reads it (then waits for it). Null when
    // the listing has ended (listing_error then says whether it failed).
    ListingBlock* advance(DirNode& frame, bool pass_first, ListingReader& reader,
                          std::string_view prefix);
    // The walk enters the directory of entry `index` of the frame's first block: the node read
    // ahead for it, waited for while a helper opens it (Open or Failed then), or a new one for
    // the walk to open (Opening). Either way the walk's top frame from now on.
    DirNode* descend(DirNode& frame, std::uint32_t index, const char* name);
    // The walk opened node itself: fd, or the error of the opening.
    void opened(DirNode& node, int fd, int error);
    // The walk passes entry `index` of the frame's first block without entering it.
    void pass(DirNode& frame, std::uint32_t index);
    // The frame is done (or given up): what remains of it is dropped, and it is freed.
    void pop(DirNode& frame);
    // The frame's handle is to be closed (a deeper frame needs the room): its listing is read
    // to its end first, and queries queued on it beyond the extra-handle limit run here.
    void finish_listing(DirNode& frame, ListingReader& reader, std::string_view prefix);
    void release_handle(DirNode& frame);
    // A closed frame was reopened as fd.
    void reopen(DirNode& frame, int fd);
    // Out of descriptors: drops what is read ahead and runs the queries that keep closed
    // handles open; true when that closed one.
    bool give_back_handles();

    std::size_t extra_handle_limit() const { return extra_limit_; }
    // Handles open beyond the walk's frames right now (for tests of the bound).
    std::size_t extra_handles() const;
    // Directories opened and listing pieces read by helpers (for tests and the benchmark).
    std::size_t opened_ahead() const { return opened_ahead_; }
    std::size_t listed_ahead() const { return listed_ahead_; }

  private:
    struct Work;

    void wait_walk(std::unique_lock<std::mutex>& lock);
    void read_piece(DirNode& frame, ListingReader& reader, std::string_view prefix,
                    std::unique_lock<std::mutex>& lock);
    bool may_list(const DirNode& node) const;
    void notify_walk();
    bool run_one(unsigned helper);
    bool pick(Work& work);
    bool pick_local(DirNode& frame, Work& work);
    bool pick_listing(DirNode& node, Work& work);
    bool pick_queries(DirNode& node, Work& work);
    bool pick_child(DirNode& node, Work& work);
    bool child_candidate(const ListedEntry& entry, bool& wait) const;
    void do_queries(Work& work);
    void do_open(Work& work, unsigned helper);
    void do_list(Work& work, unsigned helper);
    void finish_busy(DirNode& node, std::unique_lock<std::mutex>& lock);
    void link_before(NodeMark& mark, DirNode& node);
    void unlink(DirNode& node);
    void drop(DirNode& node);
    void cancel_tickets(DirNode& node);
    void wait_for_helpers(std::unique_lock<std::mutex>& lock);
    void wake_helpers(unsigned n);
    int grow(unsigned n);

    const std::size_t extra_limit_;
    QueryPool pool_;
    std::mutex mu_;
    ThreadPlan plan_{1, 1, {}};  // no helpers until a plan is followed
    bool latency_bound_ = false;  // the walk's; helpers read it under mu_
    WalkRules rules_;
    DirNode* top_ = nullptr;
    DirNode* root_ = nullptr;
    std::size_t ahead_bytes_ = 0;   // of the blocks of nodes read ahead
    std::uint32_t walk_handles_ = 0;  // frames that hold a handle
    std::uint32_t opening_ = 0;       // openings ahead in progress
    std::size_t read_ahead_limit_;    // handles read ahead may take
    std::uint32_t busy_ = 0;          // nodes a helper is busy on
    std::atomic<std::uint32_t> open_handles_{0};
    // The walk sleeps on this while it waits for a helper; helpers bump it when it does.
    std::atomic<std::uint32_t> walk_epoch_{0};
    bool walk_waiting_ = false;
    std::size_t opened_ahead_ = 0;
    std::size_t listed_ahead_ = 0;
    std::vector<std::unique_ptr<ListingReader>> readers_;  // one per helper
    std::vector<std::string> prefixes_;                    // one per helper
    HelperThreads helpers_;  // last: its threads stop before the rest goes
};

}  // namespace mordavine
