// The ordered query pool on a fixed array of slots and a lock-free free list shared by every
// lister. Invariant: a slot's query, name and handle are written before its word shows the new
// use, and read only by whoever moved that word out of Queued, so a claim sees one whole query.
#include "engine/query_pool.hpp"

#include <chrono>
#include <cstring>

#include "base/invariant.hpp"

namespace mordavine {

namespace {

enum SlotState : std::uint64_t {
    kFree,
    kQueued,
    kClaimed,
    kWaiting,
    kDone,
    kBorrowed,
    kAbandoned,
    kAbandonedWaited,
};

// A slot's word: its use (the generation that its tickets carry) above three bits of state.
constexpr unsigned kStateBits = 3;
constexpr std::uint64_t kStateMask = (std::uint64_t{1} << kStateBits) - 1;
// A ticket: the use above the slot's number.
constexpr unsigned kIndexBits = 12;  // kCapacity slots
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
// Uses never wrap in practice (2^48 per slot), and keep tickets clear of kTicketTaken.
constexpr std::uint64_t kUseMask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t kNoSlot = UINT32_MAX;
static_assert(QueryPool::kCapacity <= (std::size_t{1} << kIndexBits));
static_assert(kAbandonedWaited <= kStateMask);

constexpr std::uint64_t word_of(std::uint64_t use, std::uint64_t state) {
    return use << kStateBits | state;
}
constexpr std::uint64_t use_of_word(std::uint64_t word) {
    return word >> kStateBits;
}
constexpr std::uint64_t state_of(std::uint64_t word) {
    return word & kStateMask;
}
constexpr std::uint64_t use_of_ticket(Ticket ticket) {
    return ticket >> kIndexBits;
}
constexpr unsigned bit(std::uint64_t state) {
    return 1u << state;
}
constexpr unsigned kRunning =
    bit(kClaimed) | bit(kWaiting) | bit(kAbandoned) | bit(kAbandonedWaited);

// The half of a slot's word that a futex sleeps on: the low half, with the state and the low
// bits of the use, so that every move of the word changes it (a use would have to move on by
// 2^29 during one sleep to bring it back).
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
const void* futex_half(const std::atomic<std::uint64_t>& word) {
    return &word;
}
std::uint32_t low_half(std::uint64_t word) {
    return static_cast<std::uint32_t>(word);
}
void wake_sleepers(const std::atomic<std::uint64_t>& word) {
    futex_wake(futex_half(word), UINT32_MAX);
}

// A query on a local file system takes a few microseconds: a helper still busy after this long
// has most likely lost its core.
constexpr auto kBriefWait = std::chrono::microseconds(8);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct QueryPool::Slot {
    std::atomic<std::uint64_t> word{word_of(0, kFree)};
    std::atomic<std::uint32_t> next_free{kNoSlot};
    // Held from queueing until the query has run; atomic because a drain looks at the handle of
    // a query another thread runs, to know whether to wait for it.
    std::atomic<DirHandle*> dir{nullptr};
    int error = 0;
    bool run_by_walk = false;  // drained: run by the walk, though taken like a helper's result
    // The outcome's gist for the read-ahead, which reads it without owning the slot.
    std::atomic<int> outcome_error{0};
    std::atomic<std::uint32_t> mode{0};
    std::atomic<std::uint64_t> dev{0};
    FileStatus status;
    std::uint16_t name_len = 0;
    char name[kMaxName + 1];
};

QueryPool::QueryPool(unsigned status_mask, StatusQuery query)
    : status_mask_(status_mask), query_(query), slots_(new Slot[kCapacity]), free_head_(kNoSlot) {
    for (std::size_t i = kCapacity; i > 0; --i) push_free(static_cast<std::uint32_t>(i - 1));
}

QueryPool::~QueryPool() {
    for (std::size_t i = 0; i < kCapacity; ++i)
        if (DirHandle* dir = slots_[i].dir.load(std::memory_order_relaxed)) dir->release();
}

QueryPool::Slot& QueryPool::slot_of(Ticket ticket) const {
    check_always(is_ticket(ticket), "a query ticket that was never queued");
    return slots_[ticket & kIndexMask];
}

std::uint64_t QueryPool::checked_word(const Slot& slot, Ticket ticket, unsigned allowed,
                                      const char* what) const {
    const std::uint64_t word = slot.word.load(std::memory_order_acquire);
    check_always(use_of_word(word) == use_of_ticket(ticket) && (allowed & bit(state_of(word))) != 0,
                 what);
    return word;
}

Ticket QueryPool::ticket_for(std::uint32_t index) const {
    const std::uint64_t word = slots_[index].word.load(std::memory_order_relaxed);
    // A slot off the free list that is not free: the list is broken, and so would be results.
    check_always(state_of(word) == kFree, "a query slot off the free list is in use");
    return use_of_word(word) << kIndexBits | index;
}

Ticket QueryPool::pop_free() {
    std::uint64_t head = free_head_.load(std::memory_order_acquire);
    for (;;) {
        const auto index = static_cast<std::uint32_t>(head);
        if (index == kNoSlot) return kNoTicket;
        const std::uint64_t next =
            ((head >> 32) + 1) << 32 | slots_[index].next_free.load(std::memory_order_relaxed);
        if (free_head_.compare_exchange_weak(head, next, std::memory_order_acquire)) {
            free_count_.fetch_sub(1, std::memory_order_relaxed);
            return ticket_for(index);
        }
    }
}

void QueryPool::push_free(std::uint32_t index) {
    free_count_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t head = free_head_.load(std::memory_order_relaxed);
    for (;;) {
        slots_[index].next_free.store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
        const std::uint64_t next = ((head >> 32) + 1) << 32 | index;
        if (free_head_.compare_exchange_weak(head, next, std::memory_order_release)) return;
    }
}

// The use ends here: the word moves on to the next use, Free, before the slot can be queued again,
// so that every ticket of this use is stale from now on. A slot freed by the walk is its own
// (Borrowed or Done), with nobody asleep on it; one freed by a claimer may have the walk asleep
// on it (Waiting, or AbandonedWaited), which the exchange tells and the wake-up then reaches.
void QueryPool::free_slot(Slot& slot, FreedBy by) {
    if (DirHandle* dir = slot.dir.exchange(nullptr, std::memory_order_relaxed)) dir->release();
    slot.run_by_walk = false;
    const std::uint64_t use = use_of_word(slot.word.load(std::memory_order_relaxed));
    const std::uint64_t freed = word_of((use + 1) & kUseMask, kFree);
    if (by == FreedBy::Walk) {
        slot.word.store(freed, std::memory_order_release);
    } else {
        const std::uint64_t before = slot.word.exchange(freed, std::memory_order_acq_rel);
        if (state_of(before) == kWaiting || state_of(before) == kAbandonedWaited)
            wake_sleepers(slot.word);
    }
    const auto index = static_cast<std::uint32_t>(&slot - slots_.get());
    const std::size_t kept = walk_free_count_.load(std::memory_order_relaxed);
    if (by == FreedBy::Walk && kept < kWalkFree) {
        walk_free_[kept] = index;
        walk_free_count_.store(kept + 1, std::memory_order_relaxed);
    } else {
        push_free(index);
    }
}

Ticket QueryPool::pop_walk_free() {
    const std::size_t kept = walk_free_count_.load(std::memory_order_relaxed);
    if (kept == 0) return pop_free();
    walk_free_count_.store(kept - 1, std::memory_order_relaxed);
    return ticket_for(walk_free_[kept - 1]);
}

Ticket QueryPool::queue(DirHandle& dir, const char* name, std::size_t len) {
    walk_.check("a query queued for the walk off the walk's thread");
    if (len > kMaxName) return kNoTicket;
    return fill(pop_walk_free(), dir, name, len, kQueued);
}

Ticket QueryPool::queue_claimed(DirHandle& dir, const char* name, std::size_t len) {
    if (len > kMaxName) return kNoTicket;
    return fill(pop_free(), dir, name, len, kClaimed);
}

Ticket QueryPool::fill(Ticket ticket, DirHandle& dir, const char* name, std::size_t len,
                       std::uint64_t state) {
    if (ticket == kNoTicket) return kNoTicket;
    Slot& slot = slots_[ticket & kIndexMask];
    dir.hold();
    slot.dir.store(&dir, std::memory_order_relaxed);
    std::memcpy(slot.name, name, len);
    slot.name[len] = '\0';
    slot.name_len = static_cast<std::uint16_t>(len);
    slot.word.store(word_of(use_of_ticket(ticket), state), std::memory_order_release);
    return ticket;
}

void QueryPool::give_up_claim(Ticket ticket) {
    Slot& slot = slot_of(ticket);
    checked_word(slot, ticket, bit(kClaimed) | bit(kWaiting),
                 "a claim given up that its caller does not hold");
    free_slot(slot, FreedBy::Anyone);  // wakes a drain that sleeps on it
}

bool QueryPool::claim(Ticket ticket) {
    std::uint64_t expected = word_of(use_of_ticket(ticket), kQueued);
    return slot_of(ticket).word.compare_exchange_strong(
        expected, word_of(use_of_ticket(ticket), kClaimed), std::memory_order_acquire);
}

void QueryPool::run_claimed(Ticket ticket) {
    Slot& slot = slot_of(ticket);
    const std::uint64_t use = use_of_ticket(ticket);
    std::uint64_t word = checked_word(slot, ticket, kRunning, "a query run without its claim");
    run_query(slot);
    // Let go of the handle before Done (once Done, the walk may free and reuse the slot), and
    // before the slot stops showing it: a drain that finds the handle here waits for the slot
    // to move on, and one that finds none may count on the handle being let go of already.
    slot.dir.load(std::memory_order_relaxed)->release();
    slot.dir.store(nullptr, std::memory_order_release);
    for (;;) {
        // The walk may have moved it meanwhile: to Waiting (it sleeps), Abandoned (it left), or
        // from there to AbandonedWaited (a drain sleeps on it).
        check_always(use_of_word(word) == use && (kRunning & bit(state_of(word))) != 0,
                     "a claimed query moved by someone else while it ran");
        if (state_of(word) == kAbandoned || state_of(word) == kAbandonedWaited) {
            free_slot(slot, FreedBy::Anyone);  // nobody will take it; a drain asleep is woken
            abandoned_one_less();
            return;
        }
        if (slot.word.compare_exchange_weak(word, word_of(use, kDone), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            if (state_of(word) == kWaiting) wake_sleepers(slot.word);
            return;
        }
    }
}

bool QueryPool::outcome(Ticket ticket, Outcome& out) const {
    const Slot& slot = slot_of(ticket);
    const std::uint64_t done = word_of(use_of_ticket(ticket), kDone);
    if (slot.word.load(std::memory_order_acquire) != done) return false;
    out.error = slot.outcome_error.load(std::memory_order_relaxed);
    out.directory = (slot.mode.load(std::memory_order_relaxed) & S_IFMT) == S_IFDIR;
    out.dev = slot.dev.load(std::memory_order_relaxed);
    // Read again after the fields: had the slot's next query written any of them, the word
    // would have moved on before (a sequence lock, with the use as its count).
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.word.load(std::memory_order_relaxed) == done;
}

int QueryPool::take_done(Slot& slot, FileStatus& status) {
    const int error = slot.error;
    if (error == 0) status = slot.status;
    ++(slot.run_by_walk ? by_walk_ : by_helpers_);
    free_slot(slot, FreedBy::Walk);
    return error;
}

int QueryPool::take(Ticket ticket, FileStatus& status, TakeWait wait) {
    walk_.check("a ticket taken off the walk's thread");
    Slot& slot = slot_of(ticket);
    const std::uint64_t use = use_of_ticket(ticket);
    std::uint64_t word = checked_word(slot, ticket, bit(kQueued) | bit(kClaimed) | bit(kDone),
                                      "a query ticket taken after it was taken or cancelled");
    if (state_of(word) == kQueued &&
        slot.word.compare_exchange_strong(word, word_of(use, kBorrowed),
                                          std::memory_order_acquire)) {
        ++by_walk_;
        free_slot(slot, FreedBy::Walk);
        return kRunHere;
    }
    // Claimed by a helper meanwhile, or done.
    check_always(word == word_of(use, kClaimed) || word == word_of(use, kDone),
                 "a query ticket in no state to be taken");
    if (wait == TakeWait::Briefly && state_of(word) == kClaimed) {
        const auto until = std::chrono::steady_clock::now() + kBriefWait;
        do {
            for (int i = 0; i < 16; ++i) cpu_relax();
            word = slot.word.load(std::memory_order_acquire);
        } while (state_of(word) == kClaimed && std::chrono::steady_clock::now() < until);
        // Counted first, so that wait_abandoned() never misses a helper still running it.
        abandoned_.fetch_add(1, std::memory_order_relaxed);
        if (state_of(word) == kClaimed &&
            slot.word.compare_exchange_strong(word, word_of(use, kAbandoned),
                                              std::memory_order_acq_rel)) {
            // The helper frees the slot when it is done; its result is thrown away.
            ++by_walk_;
            ++run_twice_;
            return kRunHere;
        }
        abandoned_.fetch_sub(1, std::memory_order_relaxed);
    }
    wait_done(slot, use);
    return take_done(slot, status);
}

int QueryPool::await(Ticket ticket) {
    walk_.check("a ticket awaited off the walk's thread");
    Slot& slot = slot_of(ticket);
    const std::uint64_t use = use_of_ticket(ticket);
    std::uint64_t word = checked_word(slot, ticket, bit(kQueued) | bit(kClaimed) | bit(kDone),
                                      "a query ticket awaited after it was taken or cancelled");
    if (state_of(word) == kQueued &&
        slot.word.compare_exchange_strong(word, word_of(use, kBorrowed), std::memory_order_acquire))
        run_borrowed(slot, use);
    else
        wait_done(slot, use);
    return slot.error;
}

// Sleeps on the slot's word until the helper running the query has made it Done.
void QueryPool::wait_done(Slot& slot, std::uint64_t use) const {
    std::uint64_t word = slot.word.load(std::memory_order_acquire);
    for (;;) {
        check_always(use_of_word(word) == use &&
                         (bit(state_of(word)) & (bit(kClaimed) | bit(kWaiting) | bit(kDone))) != 0,
                     "a query waited for was moved by someone else");
        if (state_of(word) == kDone) return;
        if (state_of(word) == kClaimed &&
            !slot.word.compare_exchange_weak(word, word_of(use, kWaiting),
                                             std::memory_order_acquire))
            continue;  // word now holds what the helper left
        sleep_on(slot, word_of(use, kWaiting));
        word = slot.word.load(std::memory_order_acquire);
    }
}

// One sleep of the walk on the slot's word while it holds `word`, its hook run when it lasts.
void QueryPool::sleep_on(const Slot& slot, std::uint64_t word) const {
    walk_sleep(futex_half(slot.word), low_half(word), wait_hook_);
}

void QueryPool::cancel(Ticket ticket) {
    walk_.check("a ticket cancelled off the walk's thread");
    Slot& slot = slot_of(ticket);
    const std::uint64_t use = use_of_ticket(ticket);
    std::uint64_t word = checked_word(slot, ticket, bit(kQueued) | bit(kClaimed) | bit(kDone),
                                      "a query ticket cancelled after it was taken or cancelled");
    if (state_of(word) == kQueued &&
        slot.word.compare_exchange_strong(word, word_of(use, kBorrowed),
                                          std::memory_order_acquire)) {
        free_slot(slot, FreedBy::Walk);
        return;
    }
    check_always(word == word_of(use, kClaimed) || word == word_of(use, kDone),
                 "a query ticket in no state to be cancelled");
    if (state_of(word) == kClaimed) {
        // Counted first, so that wait_abandoned() never misses a helper still running it.
        abandoned_.fetch_add(1, std::memory_order_relaxed);
        if (slot.word.compare_exchange_strong(word, word_of(use, kAbandoned),
                                              std::memory_order_acq_rel))
            return;  // the helper frees it
        abandoned_.fetch_sub(1, std::memory_order_relaxed);
        check_always(word == word_of(use, kDone), "a cancelled query moved by someone else");
    }
    free_slot(slot, FreedBy::Walk);  // done meanwhile
}

void QueryPool::abandoned_one_less() {
    if (abandoned_.fetch_sub(1, std::memory_order_release) == 1) futex_wake(abandoned_, 1);
}

void QueryPool::run_query(Slot& slot) {
    slot.error = query_(slot.dir.load(std::memory_order_relaxed)->fd(), slot.name, status_mask_,
                        slot.status);
    slot.outcome_error.store(slot.error, std::memory_order_release);
    slot.mode.store(slot.error == 0 ? slot.status.mode() : 0, std::memory_order_release);
    slot.dev.store(slot.error == 0 ? slot.status.dev() : 0, std::memory_order_release);
}

// The walk runs a query it borrowed ahead of its turn, as a helper would: the result stays in
// the slot, Done, for its ticket to take.
void QueryPool::run_borrowed(Slot& slot, std::uint64_t use) {
    slot.run_by_walk = true;
    run_query(slot);
    slot.dir.exchange(nullptr, std::memory_order_relaxed)->release();
    slot.word.store(word_of(use, kDone), std::memory_order_release);
}

void QueryPool::drain(const DirHandle* dir) {
    walk_.check("queries drained off the walk's thread");
    for (std::size_t i = 0; i < kCapacity; ++i) wait_released(slots_[i], dir);
}

// Until the slot no longer holds dir (any handle, when null): its query run here when queued,
// waited for, asleep, when a helper runs it.
void QueryPool::wait_released(Slot& slot, const DirHandle* dir) {
    for (;;) {
        std::uint64_t word = slot.word.load(std::memory_order_acquire);
        const DirHandle* held = slot.dir.load(std::memory_order_acquire);
        // A runner lets go of the handle before the slot shows none, and before it leaves its
        // running states (compared only: the handle may be gone by now).
        if (held == nullptr || (dir != nullptr && held != dir)) return;
        const std::uint64_t use = use_of_word(word);
        switch (state_of(word)) {
            case kQueued:
                if (slot.word.compare_exchange_strong(word, word_of(use, kBorrowed),
                                                      std::memory_order_acquire))
                    run_borrowed(slot, use);
                continue;
            case kClaimed:
            case kAbandoned: {
                const std::uint64_t waited =
                    word_of(use, state_of(word) == kClaimed ? kWaiting : kAbandonedWaited);
                if (!slot.word.compare_exchange_strong(word, waited, std::memory_order_acquire))
                    continue;
                sleep_on(slot, waited);
                continue;
            }
            case kWaiting:
            case kAbandonedWaited:
                sleep_on(slot, word);
                continue;
            default:
                return;  // Free, Done: no handle held; Borrowed is the walk's own, done by now
        }
    }
}

void QueryPool::wait_abandoned() {
    walk_.check("abandoned queries waited for off the walk's thread");
    for (std::uint32_t n = abandoned_.load(std::memory_order_acquire); n != 0;
         n = abandoned_.load(std::memory_order_acquire))
        walk_sleep(&abandoned_, n, wait_hook_);
}

}  // namespace mordavine
