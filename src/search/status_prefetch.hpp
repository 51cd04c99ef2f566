// Status prefetch: helper threads run the walk's status queries (and, where those are round
// trips, the openings of subdirectories) ahead of the main thread, which takes each result in walk
// order. Invariant: helpers only fill a slot's result; the main thread alone queues, takes and
// frees slots, and no handle is closed while a helper may still use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "search/file_status.hpp"
#include "search/thread_plan.hpp"

namespace mordavine {

// The status query run for a queued entry: 0 or the error number, like query_status.
using StatusQuery = int (*)(int dir_fd, const char* name, unsigned mask, FileStatus& status);

using PrefetchTicket = std::uint32_t;
inline constexpr PrefetchTicket kNoTicket = UINT32_MAX;

class StatusPrefetch {
  public:
    // Room for this many queries queued or done and not yet taken.
    static constexpr std::size_t kCapacity = 1024;
    // Longest name a slot holds; a longer one is queried by the main thread itself.
    static constexpr std::size_t kMaxName = 255;

    // At most 64 handles kept open for held tickets, and never more than a quarter of the
    // descriptor limit.
    static std::size_t default_extra_handle_limit();

    StatusPrefetch(unsigned status_mask, StatusQuery query = &query_status,
                   std::size_t extra_handle_limit = default_extra_handle_limit());
    ~StatusPrefetch();
    StatusPrefetch(const StatusPrefetch&) = delete;
    StatusPrefetch& operator=(const StatusPrefetch&) = delete;

    // Grows the helpers to n threads (never shrinks). With none, queue() hands out no tickets.
    void ensure_helpers(unsigned n);
    // Starts the helpers the plan gives for a local file system, and keeps the plan for
    // file_system_met().
    void follow_plan(const ThreadPlan& plan);
    // The walk has entered the file system holding the directory handle fd (a start directory,
    // or a mount crossed): on a latency-bound one an automatic plan grows the helpers, and the
    // main thread stops running queries ahead of its own.
    void file_system_met(int fd);
    // Behaves from now on as on a latency-bound file system (file_system_met() calls it when
    // it meets one; tests call it directly).
    void treat_as_latency_bound();
    // Whether file_system_met() can still change anything.
    bool watches_file_systems() const {
        return !latency_bound_met_.load(std::memory_order_relaxed);
    }
    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

    // Queues the query of name (len bytes) relative to dir_fd. kNoTicket when there are no
    // helpers, no free slot or the name is too long: the caller then queries itself. The
    // handle must stay open until the ticket is taken or cancelled.
    PrefetchTicket queue(int dir_fd, const char* name, std::size_t len);
    // Queues opening the directory name relative to dir_fd with flags, for a walk that will
    // descend into it, where queries are round trips: kNoTicket as for queue(), on a local file
    // system, or when the handles opened ahead would pass their share of the extra handles. The
    // ticket is given back with take_open() or release().
    PrefetchTicket queue_open(int dir_fd, const char* name, std::size_t len, int flags);
    // What a helper listed of a directory it opened ahead: the first bytes getdents64 gave, and
    // whether the listing ended there (or failed with error, after those bytes).
    struct ListedAhead {
        std::size_t bytes = 0;
        bool ended = false;
        int error = 0;
    };
    // Room a listing ahead may take; take_open() wants at least this much to copy it into.
    static constexpr std::size_t kListingAhead = 32 * 1024;
    // The handle opened ahead (the caller owns it, its listing read as far as listed says, the
    // bytes copied to listing), or -1 with error set, or kNotOpened when the caller is to open
    // it itself (no helper got to it, or its opening ran out of descriptors, which the caller
    // handles). Frees the ticket.
    static constexpr int kNotOpened = -2;
    int take_open(PrefetchTicket ticket, int& error, char* listing, std::size_t capacity,
                  ListedAhead& listed);
    // Frees a ticket whose result is not needed (a handle opened ahead is closed), without
    // waiting for a helper that runs it.
    void release(PrefetchTicket ticket);

    // Where queries are round trips, the walk may queue the queries of a subdirectory opened
    // ahead before it gets there, so that helpers never wait for work: whether the listing read
    // ahead for open_ticket is there to look at (its bytes then set), and queue_ahead() for
    // the names the walk will queue there, in its order. The walk's own queue() of such a name
    // in that directory, once it has taken the handle, gets the ticket queued ahead.
    enum class AheadListing : std::uint8_t { NotYet, Nothing, Listed };
    AheadListing listing_ahead(PrefetchTicket open_ticket, const char*& bytes, std::size_t& size);
    // With open_flags >= 0, the opening of a subdirectory ahead (as queue_open()), which the
    // walk's own queue_open() of it there gets.
    bool queue_ahead(PrefetchTicket open_ticket, const char* name, std::size_t len,
                     int open_flags = -1);
    // Whether no queued work waits for a helper.
    bool helpers_have_nothing_queued() const {
        return top_.load(std::memory_order_relaxed) == 0 && pending_.empty();
    }
    // Lets the helpers see what was queued since the last call, waking one that sleeps.
    void publish();
    // The query's outcome (0 or the error number, status filled on 0), waiting for a helper
    // that runs it, or running it here when no helper has taken it yet (relative to dir_fd, the
    // entry's directory handle now, if the one it was queued with has been closed since).
    // Frees the ticket.
    int take(PrefetchTicket ticket, int dir_fd, FileStatus& status);
    // Frees a ticket whose result will not be used; waits only if a helper is running it.
    void cancel(PrefetchTicket ticket);
    // Cancels every ticket still held: afterwards no helper touches any directory handle, and
    // every handle kept for tickets is closed.
    void cancel_all();

    // Closes a directory handle the walk is done with: at once when no held ticket uses it,
    // else once the last such ticket is freed. Beyond the extra-handle limit it waits for the
    // queries running on it and leaves the queued ones to take(), and closes it now.
    void close_handle(int fd);
    // Closes every handle kept only for held tickets (as close_handle does beyond the limit) and
    // every handle opened ahead; true when one was closed. For a walk that ran out of
    // descriptors.
    bool release_kept_handles();
    std::size_t kept_handles() const { return kept_; }

    std::size_t tickets_held() const { return kCapacity - free_.size() - abandoned_.size(); }
    // Queries that helpers ran and the main thread ran itself (for tests and the benchmark).
    std::size_t taken_from_helpers() const { return from_helpers_; }
    std::size_t run_by_main() const { return by_main_; }
    std::size_t opened_by_helpers() const { return opened_by_helpers_; }
    // Tickets queued ahead that the walk's own queue() or queue_open() got.
    std::size_t queued_ahead_taken() const { return queued_ahead_taken_; }

  private:
    struct Slot;

    void helper_loop();
    bool claim_and_run();
    PrefetchTicket fill_slot(int dir_fd, const char* name, std::size_t len);
    bool drop_opened_ahead();
    void open_ahead(Slot& slot);
    void wait_done(Slot& slot);
    void free_slot(PrefetchTicket ticket);
    void sweep_abandoned();
    void detach_handle(int fd);
    PrefetchTicket fill_open(int dir_fd, const char* name, std::size_t len, int flags);
    PrefetchTicket match_ahead(int dir_fd, const char* name, std::size_t len, bool open);
    void drop_ahead(std::uint32_t list);
    void drop_ahead_of_handle(int fd);

    const unsigned status_mask_;
    ThreadPlan plan_{1, 1};  // no helpers until a plan is followed
    // Set by the main thread; helpers read it to choose between watching for work and sleeping.
    std::atomic<bool> latency_bound_met_{false};
    const StatusQuery query_;
    const std::size_t extra_handle_limit_;
    std::unique_ptr<Slot[]> slots_;
    std::vector<PrefetchTicket> free_;  // main thread only
    // Slots whose results were not waited for, freed once their helpers are done.
    std::vector<PrefetchTicket> abandoned_;
    // Per descriptor number (main thread only): held tickets using it, and whether the walk has
    // closed it, so that it is closed when the count drops to 0.
    struct HandleUse {
        std::uint32_t tickets = 0;
        bool kept = false;
    };
    std::vector<HandleUse> handles_;
    std::size_t kept_ = 0;
    std::size_t opens_held_ = 0;  // tickets of directories to open ahead
    // Listing buffers of the directories opened ahead, one per ticket, and the free ones.
    std::unique_ptr<char[]> listings_;
    std::vector<std::uint32_t> free_listings_;
    // Queries queued ahead for a directory opened ahead, in the walk's order: first held by the
    // opening's slot, then, once the walk took the handle, matched against its own queue()
    // calls there. At most one list per handle.
    struct AheadQueries {
        int fd = -1;  // the handle the walk took; -1 while the opening's slot holds the list
        std::uint32_t next = 0;
        std::vector<PrefetchTicket> tickets;
    };
    std::vector<AheadQueries> ahead_;
    std::vector<std::uint32_t> free_ahead_;
    std::size_t adopted_ahead_ = 0;  // lists whose handle the walk took
    // The work stack: slot numbers that helpers pop from the top, so that the batch queued
    // last, which the walk needs soonest, is worked on first. Only the main thread pushes
    // (publish); helpers pop. An entry may be stale (its slot taken since, or reused): a helper
    // claims a slot only through its state, so a stale or lost entry costs nothing but time.
    std::unique_ptr<std::atomic<PrefetchTicket>[]> stack_;
    std::vector<PrefetchTicket> pending_;  // queued since the last publish (main thread only)
    alignas(64) std::atomic<std::uint32_t> top_{0};
    alignas(64) std::atomic<std::uint32_t> wake_{0};  // bumped to wake sleeping helpers
    std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    std::size_t from_helpers_ = 0;
    std::size_t by_main_ = 0;
    std::size_t opened_by_helpers_ = 0;
    std::size_t queued_ahead_taken_ = 0;
};

}  // namespace mordavine
