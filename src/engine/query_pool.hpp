// The ordered query pool: the status queries of listed entries, queued in listing order by whoever
// lists a directory, run ahead by helper threads, and taken by the walk in walk order.
// Invariant: a slot's use (its generation) and its state are one word, moved only by
// compare-and-swap from the use a ticket names, so a ticket acts on its own query or on none.
//
// A slot's states, each edge with the call that moves it and the thread that makes the call:
//
//   Free ------queue (walk)-------------------------------------> Queued
//   Free ------queue_claimed (a lister, for itself)-------------> Claimed
//   Queued ----claim (a helper)---------------------------------> Claimed
//   Queued ----take, await, cancel, drain (walk)----------------> Borrowed
//   Borrowed --take (walk runs it itself), cancel (walk)--------> Free
//   Borrowed --await, drain (walk runs it into the slot)--------> Done
//   Claimed ---run_claimed (its claimer)------------------------> Done
//   Claimed ---give_up_claim (its claimer, never run)-----------> Free
//   Claimed ---take, await, drain (walk waits, asleep)----------> Waiting
//   Claimed ---take briefly, cancel (walk gives up waiting)-----> Abandoned
//   Waiting ---run_claimed (its claimer): the waiter woken------> Done
//   Waiting ---give_up_claim (its claimer): the waiter woken----> Free
//   Abandoned -run_claimed (its claimer): result thrown away----> Free
//   Abandoned -drain (walk waits, asleep, for its handle)-------> AbandonedWaited
//   AbandonedWaited -run_claimed (its claimer): the drain woken-> Free
//   Done ------take, cancel (walk)------------------------------> Free
//
// Only the two Waited states have a sleeper, so a claimer makes the wake-up call only then. The
// walk sleeps at most kWaitHookInterval at a time, and runs its wait hook in between.
//
// Every move to Free starts the slot's next use: its generation moves on, so every ticket of the
// use that ended is stale from then on. A stale ticket is expected (a helper pops a ticket off
// the hand-over stack after the walk took the entry, reads an entry's ticket just before the walk
// takes it) and harmless: its claim and its outcome fail, because the word no longer holds its
// use. Any other call with a stale ticket, or in a state its edge does not leave from, is a broken
// invariant: the run ends as an internal failure instead of reading another entry's result.
//
// The stale pop, step by step, with the rule that makes it harmless:
//   1. the walk queues entry E in slot 5, use 7 (ticket 7:5), and stacks it for helpers;
//   2. the walk takes E itself (5 becomes Free, use 8) and queues entry F in slot 5 (8:5, Queued);
//   3. a helper pops the stale 7:5 and claims it: the compare-and-swap expects (7, Queued) and
//      finds (8, Queued), so the claim fails; F's query stays for its own ticket 8:5.
// Without the use in the word, step 3 would claim F's query under E's ticket, and the walk could
// free a slot a helper is running, or read F's status for E.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/invariant.hpp"
#include "engine/dir_handle.hpp"
#include "engine/file_status.hpp"
#include "engine/futex.hpp"

namespace mordavine {

// A slot's number and the use of it (its generation) a query was queued in.
using Ticket = std::uint64_t;
inline constexpr Ticket kNoTicket = UINT64_MAX;  // not queued
// An entry's ticket once the walk has taken its query over (or decided it needs none).
inline constexpr Ticket kTicketTaken = UINT64_MAX - 1;

inline bool is_ticket(Ticket ticket) {
    return ticket < kTicketTaken;
}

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
    // A lister (any thread): a query claimed by the lister itself, for it to run or to give up
    // (kNoTicket as for queue()).
    Ticket queue_claimed(DirHandle& dir, const char* name, std::size_t len);
    // The claimer: gives up a claim it holds on a query it has not run (it never handed the
    // ticket on); the slot is free again.
    void give_up_claim(Ticket ticket);
    // Helpers: claims a queued query; false when the walk or another helper got it first, or
    // when the ticket is stale. Then runs a query it claimed.
    bool claim(Ticket ticket);
    void run_claimed(Ticket ticket);
    // The outcome of a ticket's query once it has run and until its slot is freed: its error
    // number, whether it found a directory, and on which device. False otherwise (not run yet,
    // or the ticket stale); never another query's outcome.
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
    // The walk: frees a ticket whose result will not be used, without waiting for a helper
    // that runs it (that helper frees the slot when done).
    void cancel(Ticket ticket);
    // The walk: afterwards no slot holds dir (any handle, when null): queries queued on it run
    // here, into their slots, and queries running on it are waited for, asleep.
    void drain(const DirHandle* dir);
    // The walk: waits, asleep, until no helper runs a query whose ticket the walk gave up.
    void wait_abandoned();
    // The walk: what to run while it sleeps for a helper (see WaitHook).
    void set_wait_hook(WaitHook hook) { wait_hook_ = hook; }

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
    // The slot's word, checked to hold the ticket's use in one of the states of `allowed` (a
    // mask of state bits): a broken invariant otherwise.
    std::uint64_t checked_word(const Slot& slot, Ticket ticket, unsigned allowed,
                               const char* what) const;
    Ticket fill(Ticket ticket, DirHandle& dir, const char* name, std::size_t len,
                std::uint64_t state);
    void run_query(Slot& slot);
    void run_borrowed(Slot& slot, std::uint64_t use);
    Ticket ticket_for(std::uint32_t index) const;
    Ticket pop_free();
    Ticket pop_walk_free();  // the walk's own free slots first, then the shared list
    void push_free(std::uint32_t index);
    // Who frees a slot: the walk keeps a few for its own next queries, without atomic
    // operations; everybody else, and the walk beyond those few, goes through the shared list.
    enum class FreedBy : std::uint8_t { Walk, Anyone };
    void free_slot(Slot& slot, FreedBy by);
    void wait_done(Slot& slot, std::uint64_t use) const;
    void sleep_on(const Slot& slot, std::uint64_t word) const;
    void wait_released(Slot& slot, const DirHandle* dir);
    int take_done(Slot& slot, FileStatus& status);
    void abandoned_one_less();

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
    // Queries given up by the walk that a helper still runs; the walk sleeps on it to see none.
    std::atomic<std::uint32_t> abandoned_{0};
    std::size_t by_helpers_ = 0;
    std::size_t by_walk_ = 0;
    std::size_t run_twice_ = 0;
    WaitHook wait_hook_;
    ThreadOwner walk_;  // tickets are the walk's alone
};

}  // namespace mordavine
