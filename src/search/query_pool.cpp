// The ordered query pool on a fixed array of slots and a lock-free free list shared by every
// lister. Invariant: a slot's query, name and handle are written before it becomes Queued and
// read by whoever moved it out of Queued, so a claim always sees one consistent query.
#include "search/query_pool.hpp"

#include <chrono>
#include <cstring>

#include "search/invariant.hpp"

namespace mordavine {

namespace {

enum SlotState : std::uint32_t { kFree, kQueued, kClaimed, kWaiting, kDone, kBorrowed, kAbandoned };

constexpr std::uint32_t kIndexBits = 12;  // kCapacity slots
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
// Generations wrap before a ticket could reach kNoTicket.
constexpr std::uint32_t kGenerationMask = (1u << (31 - kIndexBits)) - 1;
constexpr std::uint32_t kNoSlot = UINT32_MAX;
static_assert(QueryPool::kCapacity <= (std::size_t{1} << kIndexBits));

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
    std::atomic<std::uint32_t> state{kFree};
    std::atomic<std::uint32_t> next_free{kNoSlot};
    // Moved on whenever the slot is freed, before it can be queued again (atomic only so that a
    // ticket used twice reads it without a race).
    std::atomic<std::uint32_t> generation{0};
    DirHandle* dir = nullptr;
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
        if (slots_[i].dir != nullptr) slots_[i].dir->release();
}

QueryPool::Slot& QueryPool::slot_of(Ticket ticket) const {
    Slot& slot = slots_[ticket & kIndexMask];
    // A ticket of an earlier use of the slot: it was taken or cancelled already.
    check_always(ticket != kNoTicket &&
                     (ticket >> kIndexBits) == slot.generation.load(std::memory_order_relaxed),
                 "a query ticket was used after it was taken or cancelled");
    return slot;
}

Ticket QueryPool::ticket_for(std::uint32_t index) const {
    return slots_[index].generation.load(std::memory_order_relaxed) << kIndexBits | index;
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

// The ticket dies here: its generation moves on before the slot can be queued again.
void QueryPool::free_slot(Slot& slot, FreedBy by) {
    if (slot.dir != nullptr) slot.dir->release();
    slot.dir = nullptr;
    slot.run_by_walk = false;
    const std::uint32_t generation = slot.generation.load(std::memory_order_relaxed);
    slot.generation.store((generation + 1) & kGenerationMask, std::memory_order_relaxed);
    slot.state.store(kFree, std::memory_order_relaxed);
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
                       std::uint32_t state) {
    if (ticket == kNoTicket) return kNoTicket;
    Slot& slot = slots_[ticket & kIndexMask];
    dir.hold();
    slot.dir = &dir;
    std::memcpy(slot.name, name, len);
    slot.name[len] = '\0';
    slot.name_len = static_cast<std::uint16_t>(len);
    slot.state.store(state, std::memory_order_release);
    return ticket;
}

void QueryPool::withdraw(Ticket ticket) {
    Slot& slot = slots_[ticket & kIndexMask];
    for (;;) {
        std::uint32_t state = kQueued;
        if (slot.state.compare_exchange_strong(state, kBorrowed, std::memory_order_acquire) ||
            state == kClaimed || state == kDone)
            break;
        std::this_thread::yield();  // borrowed by a drain for a moment
    }
    free_slot(slot, FreedBy::Anyone);
}

bool QueryPool::claim(Ticket ticket) {
    std::uint32_t state = kQueued;
    return slots_[ticket & kIndexMask].state.compare_exchange_strong(state, kClaimed,
                                                                     std::memory_order_acquire);
}

void QueryPool::run_claimed(Ticket ticket) {
    Slot& slot = slots_[ticket & kIndexMask];
    run_query(slot);
    // Let go of the handle before Done: once Done, the walk may free and reuse the slot.
    slot.dir->release();
    slot.dir = nullptr;
    const std::uint32_t before = slot.state.exchange(kDone, std::memory_order_acq_rel);
    if (before == kWaiting) {
        slot.state.notify_one();
    } else if (before == kAbandoned) {
        free_slot(slot, FreedBy::Anyone);  // nobody will take it
        abandoned_.fetch_sub(1, std::memory_order_release);
    }
}

bool QueryPool::outcome(Ticket ticket, Outcome& out) const {
    const Slot& slot = slots_[ticket & kIndexMask];
    if (slot.state.load(std::memory_order_acquire) != kDone) return false;
    out.error = slot.outcome_error.load(std::memory_order_acquire);
    out.directory = (slot.mode.load(std::memory_order_acquire) & S_IFMT) == S_IFDIR;
    out.dev = slot.dev.load(std::memory_order_acquire);
    return true;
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
    std::uint32_t state = kQueued;
    if (slot.state.compare_exchange_strong(state, kBorrowed, std::memory_order_acquire)) {
        ++by_walk_;
        free_slot(slot, FreedBy::Walk);
        return kRunHere;
    }
    check_always(state == kClaimed || state == kDone, "a query ticket in no state to be taken");
    if (wait == TakeWait::Briefly && state == kClaimed) {
        const auto until = std::chrono::steady_clock::now() + kBriefWait;
        do {
            for (int i = 0; i < 16; ++i) cpu_relax();
            state = slot.state.load(std::memory_order_acquire);
        } while (state == kClaimed && std::chrono::steady_clock::now() < until);
        abandoned_.fetch_add(1, std::memory_order_relaxed);
        if (state == kClaimed &&
            slot.state.compare_exchange_strong(state, kAbandoned, std::memory_order_acq_rel)) {
            // The helper frees the slot when it is done; its result is thrown away.
            ++by_walk_;
            ++run_twice_;
            return kRunHere;
        }
        abandoned_.fetch_sub(1, std::memory_order_relaxed);
    }
    wait_done(slot);
    return take_done(slot, status);
}

int QueryPool::await(Ticket ticket) {
    walk_.check("a ticket awaited off the walk's thread");
    Slot& slot = slot_of(ticket);
    std::uint32_t state = kQueued;
    if (slot.state.compare_exchange_strong(state, kBorrowed, std::memory_order_acquire))
        run_borrowed(slot);
    else
        wait_done(slot);
    return slot.error;
}

void QueryPool::wait_done(Slot& slot) const {
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    while (state != kDone) {
        if (state == kClaimed &&
            !slot.state.compare_exchange_weak(state, kWaiting, std::memory_order_acquire))
            continue;  // state now holds what the helper left
        slot.state.wait(kWaiting, std::memory_order_acquire);
        state = slot.state.load(std::memory_order_acquire);
    }
}

void QueryPool::cancel(Ticket ticket) {
    walk_.check("a ticket cancelled off the walk's thread");
    Slot& slot = slot_of(ticket);
    std::uint32_t state = kQueued;
    if (slot.state.compare_exchange_strong(state, kBorrowed, std::memory_order_acquire)) {
        free_slot(slot, FreedBy::Walk);
        return;
    }
    check_always(state == kClaimed || state == kDone, "a query ticket in no state to be cancelled");
    if (state == kClaimed) {
        // Counted first, so that wait_abandoned() never misses a helper still running it.
        abandoned_.fetch_add(1, std::memory_order_relaxed);
        if (slot.state.compare_exchange_strong(state, kAbandoned, std::memory_order_acq_rel))
            return;  // the helper frees it
        abandoned_.fetch_sub(1, std::memory_order_relaxed);
    }
    free_slot(slot, FreedBy::Walk);  // done meanwhile
}

void QueryPool::run_query(Slot& slot) {
    slot.error = query_(slot.dir->fd(), slot.name, status_mask_, slot.status);
    slot.outcome_error.store(slot.error, std::memory_order_release);
    slot.mode.store(slot.error == 0 ? slot.status.mode() : 0, std::memory_order_release);
    slot.dev.store(slot.error == 0 ? slot.status.dev() : 0, std::memory_order_release);
}

// The walk runs a query it borrowed ahead of its turn, as a helper would: the result stays in
// the slot, Done, for its ticket to take.
void QueryPool::run_borrowed(Slot& slot) {
    slot.run_by_walk = true;
    run_query(slot);
    slot.dir->release();
    slot.dir = nullptr;
    slot.state.store(kDone, std::memory_order_release);
}

void QueryPool::drain(const DirHandle* dir) {
    for (std::size_t i = 0; i < kCapacity; ++i) {
        Slot& slot = slots_[i];
        std::uint32_t state = kQueued;
        if (slot.state.compare_exchange_strong(state, kBorrowed, std::memory_order_acquire)) {
            if (dir == nullptr || slot.dir == dir)
                run_borrowed(slot);
            else
                slot.state.store(kQueued, std::memory_order_release);
            continue;
        }
        // A running query may be on dir: its helper lets go of the handle before it is Done.
        while (state == kClaimed || state == kWaiting || state == kAbandoned) {
            cpu_relax();
            std::this_thread::yield();
            state = slot.state.load(std::memory_order_acquire);
        }
    }
}

void QueryPool::wait_abandoned() {
    while (abandoned_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

}  // namespace mordavine
