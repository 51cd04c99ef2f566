// The ordered query pool: the status queries of listed entries, queued in listing order by whoever
// lists a directory, run ahead by helper threads, and taken by the walk in walk order.
// Invariant: each ticket is taken or cancelled exactly once, on the walk's thread; a helper runs
// only a query it claimed; a slot holds its directory's handle from queueing until its query ran.
//
//            queue              claim (helper)          run (helper)
//   Free --------------> Queued ---------------> Claimed ------------> Done --take (walk)--> Free
//                          |                      |  \--take: the walk sleeps--> Waiting
//                          |                      |                    --run--> Done (and wake it)
//                          |                      \--cancel, or the walk runs it too--> Abandoned
//                          |                                   --run: the helper frees it--> Free
//                          \--take / cancel: the walk runs or drops it (Borrowed)--> Free
//
// Queued is written by a lister (any thread), Claimed only by a helper's compare-and-swap from
// Queued, Done only by the claiming helper, Borrowed only by the walk's compare-and-swap from
// Queued, and Free by the walk, or by the helper of an abandoned slot. Tickets carry the slot's
// generation, so a ticket used twice is caught instead of reading another entry's result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "search/dir_handle.hpp"
#include "search/file_status.hpp"
#include "search/invariant.hpp"

namespace mordavine {

using Ticket = std::uint32_t;
inline constexpr Ticket kNoTicket = UINT32_MAX;  // not queued

// The status query run for a queued entry: 0 or the error number, like query_status.
using StatusQuery = int (*)(int dir_fd, const char* name, unsigned mask, FileStatus& status);

// How the walk waits for a query a helper is running.
enum class TakeWait : std::uint8_t {
    // Local file system: a query takes microseconds, so a helper still busy after a few of them
    // has most likely lost its core, and the walk runs the query itself instead.
    Briefly,
    // Queries are round trips: the helper waits for the server, and so does the walk, asleep.
    Asleep,
};

class QueryPool {
  public:
    static constexpr std::size_t kCapacity = 2048;
    // Longest name a slot holds; a longer one is queried by the walk itself.
    static constexpr std::size_t kMaxName = 255;

    explicit QueryPool(unsigned status_mask, StatusQuery query = &query_status);
    ~QueryPool();
    QueryPool(const QueryPool&) = delete;
    QueryPool& operator=(const QueryPool&) = delete;

    // The walk: queues the query of name relative to dir (held until the query has run);
    // kNoTicket when no slot is free or the name is too long.
    Ticket queue(DirHandle& dir, const char* name, std::size_t len);
    // A lister's query already claimed by the lister itself, for it to run (kNoTicket as for
    // queue()); withdraw() frees a ticket its lister never handed on, whatever state it is in.
    Ticket queue_claimed(DirHandle& dir, const char* name, std::size_t len);
    void withdraw(Ticket ticket);
    // Helpers: claims a queued query (false when the walk or another helper got it first), then
    // runs it.
    bool claim(Ticket ticket);
    void run_claimed(Ticket ticket);
    // The outcome of a query that has run, while its entry still holds the ticket: its error
    // number, whether it found a directory, and on which device. False while it has not run.
    // The caller checks afterwards that the entry still holds the ticket, or the outcome may be
    // another query's.
    struct Outcome {
        int error = 0;
        bool directory = false;
        std::uint64_t dev = 0;
    };
    bool outcome(Ticket ticket, Outcome& out) const;

    // The walk: the query's outcome (0 or the error number, status filled on 0), waiting for the
    // helper that runs it; kRunHere when the walk is to run it itself (no helper had claimed it,
    // or one was still busy after a brief wait). Frees the ticket either way.
    static constexpr int kRunHere = -1;
    int take(Ticket ticket, FileStatus& status, TakeWait wait);
    // The walk: the query's error number, run here when no helper has claimed it yet, waited
    // for otherwise; the ticket stays to be taken.
    int await(Ticket ticket);
    // The walk: frees a ticket whose result will not be used, without waiting.
    void cancel(Ticket ticket);
    // The walk: afterwards no slot holds dir (any handle, when null): queued queries on it run
    // here, into their slots, and queries running on it are waited for.
    void drain(const DirHandle* dir);
    // The walk: waits until no helper runs a query of a cancelled ticket.
    void wait_abandoned();

    std::size_t free_slots() const {
        return free_count_.load(std::memory_order_relaxed) +
               walk_free_count_.load(std::memory_order_relaxed);
    }
    // Queries taken from helpers, run by the walk itself, and run by both (the walk did not wait).
    std::size_t run_by_helpers() const { return by_helpers_; }
    std::size_t run_by_walk() const { return by_walk_; }
    std::size_t run_twice() const { return run_twice_; }

  private:
    struct Slot;

    Slot& slot_of(Ticket ticket) const;
    Ticket fill(Ticket ticket, DirHandle& dir, const char* name, std::size_t len,
                std::uint32_t state);
    void run_query(Slot& slot);
    void run_borrowed(Slot& slot);
    Ticket ticket_for(std::uint32_t index) const;
    Ticket pop_free();
    Ticket pop_walk_free();  // the walk's own free slots first, then the shared list
    void push_free(std::uint32_t index);
    // Who frees a slot: the walk keeps a few for its own next queries, without atomic
    // operations; everybody else, and the walk beyond those few, goes through the shared list.
    enum class FreedBy : std::uint8_t { Walk, Anyone };
    void free_slot(Slot& slot, FreedBy by);
    void wait_done(Slot& slot) const;
    int take_done(Slot& slot, FileStatus& status);

    const unsigned status_mask_;
    const StatusQuery query_;
    std::unique_ptr<Slot[]> slots_;
    // The free list: a stack of slot numbers with a counter in the upper half against ABA.
    std::atomic<std::uint64_t> free_head_;
    std::atomic<std::size_t> free_count_{0};
    // The walk's own free slots, on top of the shared list: on a local file system the walk
    // queues and frees nearly every slot, and an atomic operation costs about what a query does
    // beside it. Written by the walk alone; the count is atomic only for free_slots().
    static constexpr std::size_t kWalkFree = 64;
    std::uint32_t walk_free_[kWalkFree];
    std::atomic<std::size_t> walk_free_count_{0};
    std::atomic<std::size_t> abandoned_{0};
    std::size_t by_helpers_ = 0;
    std::size_t by_walk_ = 0;
    std::size_t run_twice_ = 0;
    ThreadOwner walk_;  // tickets are the walk's alone
};

}  // namespace mordavine
