// Status prefetch on a fixed pool of slots and a ring of slot numbers in queue order. A slot
// moves Free -> Queued -> (Claimed by a helper [-> Abandoned] -> Done | MainOwned | Dropped)
// -> Free; only the main thread makes it Free, Queued, Dropped or Abandoned, so a helper that
// claims a slot owns a consistent query, and a handle no Queued, Claimed or Abandoned slot
// names can be closed.
#include "search/status_prefetch.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mordavine {

namespace {

enum SlotState : std::uint32_t {
    kFree,
    kQueued,
    kClaimed,
    kClaimedWaiting,  // claimed, and the main thread sleeps until it is done
    kDone,
    kMainOwned,  // taken or cancelled by the main thread before any helper claimed it
    kDropped,    // its handle was closed before any helper claimed it: take() runs it
    kAbandoned,  // claimed, but the main thread ran the query itself rather than wait
    kAbandonedWaiting,
};

// Twice the slots: a slot taken by the main thread leaves a stale ring entry behind, and stale
// entries should rarely push out live ones (a live one pushed out is run by the main thread).
constexpr std::uint64_t kRing = 2 * StatusPrefetch::kCapacity;
// Rounds of polling before sleeping: long enough to cover a cached query on a spare core,
// short enough not to steal a shared core from the helpers or a file system's own daemon.
constexpr int kMainSpin = 200;
constexpr int kHelperSpin = 500;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct StatusPrefetch::Slot {
    alignas(64) std::atomic<std::uint32_t> state{kFree};
    int dir_fd = -1;
    int error = 0;
    FileStatus status;
    char name[kMaxName + 1];
};

std::size_t StatusPrefetch::default_extra_handle_limit() {
    constexpr std::size_t kMaxExtra = 64;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxExtra;
    return std::min<std::size_t>(kMaxExtra, static_cast<std::size_t>(limit.rlim_cur / 4));
}

StatusPrefetch::StatusPrefetch(unsigned status_mask, StatusQuery query,
                               std::size_t extra_handle_limit)
    : status_mask_(status_mask),
      query_(query),
      extra_handle_limit_(extra_handle_limit),
      slots_(new Slot[kCapacity]),
      ring_(new std::atomic<PrefetchTicket>[kRing]) {
    free_.reserve(kCapacity);
    for (std::size_t i = kCapacity; i > 0; --i) free_.push_back(static_cast<PrefetchTicket>(i - 1));
    for (std::uint64_t i = 0; i < kRing; ++i) ring_[i].store(0, std::memory_order_relaxed);
}

StatusPrefetch::~StatusPrefetch() {
    cancel_all();
    stopping_.store(true);
    wake_.fetch_add(1);
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void StatusPrefetch::ensure_helpers(unsigned n) {
    while (threads_.size() < n) threads_.emplace_back([this] { helper_loop(); });
}

void StatusPrefetch::follow_plan(const ThreadPlan& plan) {
    plan_ = plan;
    ensure_helpers(plan.helpers_for(FileSystemKind::Local));
}

void StatusPrefetch::file_system_met(int fd) {
    if (latency_bound_met_ || file_system_kind_of(fd) != FileSystemKind::LatencyBound) return;
    latency_bound_met_ = true;
    ensure_helpers(plan_.helpers_for(FileSystemKind::LatencyBound));
}

PrefetchTicket StatusPrefetch::queue(int dir_fd, const char* name, std::size_t len) {
    if (!abandoned_.empty()) sweep_abandoned();
    if (threads_.empty() || free_.empty() || len > kMaxName || dir_fd < 0) return kNoTicket;
    const PrefetchTicket ticket = free_.back();
    free_.pop_back();
    Slot& slot = slots_[ticket];
    slot.dir_fd = dir_fd;
    if (static_cast<std::size_t>(dir_fd) >= handles_.size())
        handles_.resize(static_cast<std::size_t>(dir_fd) + 1);
    ++handles_[static_cast<std::size_t>(dir_fd)].tickets;
    std::memcpy(slot.name, name, len);
    slot.name[len] = '\0';
    slot.state.store(kQueued, std::memory_order_release);
    ring_[tail_ % kRing].store(ticket, std::memory_order_relaxed);
    ++tail_;
    return ticket;
}

void StatusPrefetch::publish() {
    if (published_.load(std::memory_order_relaxed) == tail_) return;
    // Sequentially consistent with the sleepers' count, so a helper going to sleep either sees
    // the new tail or is counted here and woken.
    published_.store(tail_);
    if (sleepers_.load() > 0) {
        wake_.fetch_add(1);
        wake_.notify_all();
    }
}

int StatusPrefetch::take(PrefetchTicket ticket, int dir_fd, FileStatus& status) {
    Slot& slot = slots_[ticket];
    std::uint32_t state = kQueued;
    if (slot.state.compare_exchange_strong(state, kMainOwned, std::memory_order_acquire) ||
        state == kDropped) {
        const int error =
            query_(state == kDropped ? dir_fd : slot.dir_fd, slot.name, status_mask_, status);
        ++by_main_;
        free_slot(ticket);
        return error;
    }
    // A helper runs this one. Rather than wait, run the next queries no helper has claimed yet:
    // with helpers as fast as this thread, waiting would leave one of them idle for every entry.
    // And when there are none and the helper is still not done (on a busy machine it may have
    // lost its core), run this query here too: the helper's result is then thrown away. Neither
    // where queries are round trips: one of those could hold this thread long after its own
    // result is in, and there a helper waits for the server, not for a core.
    if (!latency_bound_met_) {
        while (slot.state.load(std::memory_order_acquire) != kDone && claim_and_run()) {
        }
        for (int i = 0; i < kMainSpin && slot.state.load(std::memory_order_acquire) != kDone; ++i)
            cpu_relax();
        std::uint32_t claimed = kClaimed;
        if (slot.state.compare_exchange_strong(claimed, kAbandoned, std::memory_order_acquire)) {
            // The slot, and the ticket's hold on its handle, stay until the helper is done.
            abandoned_.push_back(ticket);
            ++by_main_;
            return query_(slot.dir_fd, slot.name, status_mask_, status);
        }
    }
    wait_done(slot);
    const int error = slot.error;
    if (error == 0) status = slot.status;
    ++from_helpers_;
    free_slot(ticket);
    return error;
}

void StatusPrefetch::cancel(PrefetchTicket ticket) {
    Slot& slot = slots_[ticket];
    std::uint32_t state = kQueued;
    if (!slot.state.compare_exchange_strong(state, kMainOwned, std::memory_order_acquire) &&
        state != kDropped)
        wait_done(slot);
    free_slot(ticket);
}

void StatusPrefetch::cancel_all() {
    for (std::size_t i = 0; i < kCapacity; ++i)
        if (slots_[i].state.load(std::memory_order_relaxed) != kFree)
            cancel(static_cast<PrefetchTicket>(i));
    abandoned_.clear();
}

// Frees the abandoned slots whose helpers have finished.
void StatusPrefetch::sweep_abandoned() {
    std::size_t kept = 0;
    for (const PrefetchTicket ticket : abandoned_) {
        if (slots_[ticket].state.load(std::memory_order_acquire) == kDone)
            free_slot(ticket);
        else
            abandoned_[kept++] = ticket;
    }
    abandoned_.resize(kept);
}

void StatusPrefetch::wait_done(Slot& slot) {
    for (int i = 0; i < kMainSpin; ++i) {
        if (slot.state.load(std::memory_order_acquire) == kDone) return;
        cpu_relax();
    }
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    while (state != kDone) {
        const std::uint32_t waiting =
            state == kAbandoned || state == kAbandonedWaiting ? kAbandonedWaiting : kClaimedWaiting;
        if (state != waiting &&
            !slot.state.compare_exchange_weak(state, waiting, std::memory_order_acquire))
            continue;  // state now holds what the helper left
        slot.state.wait(waiting, std::memory_order_acquire);
        state = slot.state.load(std::memory_order_acquire);
    }
}

void StatusPrefetch::free_slot(PrefetchTicket ticket) {
    Slot& slot = slots_[ticket];
    // A slot freed twice would hand one result to two entries: stop rather than mix them.
    if (slot.state.load(std::memory_order_relaxed) == kFree)
        throw std::logic_error("status prefetch: ticket freed twice");
    slot.state.store(kFree, std::memory_order_relaxed);
    free_.push_back(ticket);
    if (slot.dir_fd < 0) return;
    HandleUse& use = handles_[static_cast<std::size_t>(slot.dir_fd)];
    if (--use.tickets == 0 && use.kept) {
        ::close(slot.dir_fd);
        use.kept = false;
        --kept_;
    }
    slot.dir_fd = -1;
}

void StatusPrefetch::close_handle(int fd) {
    if (fd < 0) return;
    const std::size_t index = static_cast<std::size_t>(fd);
    if (index >= handles_.size() || handles_[index].tickets == 0) {
        ::close(fd);
        return;
    }
    if (kept_ < extra_handle_limit_) {
        handles_[index].kept = true;
        ++kept_;
        return;
    }
    detach_handle(fd);
    ::close(fd);
}

bool StatusPrefetch::release_kept_handles() {
    if (kept_ == 0) return false;
    for (std::size_t fd = 0; fd < handles_.size(); ++fd) {
        if (!handles_[fd].kept) continue;
        detach_handle(static_cast<int>(fd));
        handles_[fd].kept = false;
        ::close(static_cast<int>(fd));
    }
    kept_ = 0;
    return true;
}

// Leaves no slot naming fd: queued queries become Dropped (take() runs them on the handle the
// walk has then), running ones are waited for and keep their results.
void StatusPrefetch::detach_handle(int fd) {
    for (std::size_t i = 0; i < kCapacity; ++i) {
        Slot& slot = slots_[i];
        if (slot.dir_fd != fd || slot.state.load(std::memory_order_relaxed) == kFree) continue;
        std::uint32_t state = kQueued;
        if (!slot.state.compare_exchange_strong(state, kDropped, std::memory_order_acquire) &&
            state != kDropped)
            wait_done(slot);
        slot.dir_fd = -1;
    }
    handles_[static_cast<std::size_t>(fd)].tickets = 0;
}

void StatusPrefetch::helper_loop() {
    while (!stopping_.load(std::memory_order_acquire)) {
        if (claim_and_run()) continue;
        bool seen = false;
        for (int i = 0; i < kHelperSpin && !seen; ++i) {
            cpu_relax();
            seen =
                claim_.load(std::memory_order_relaxed) < published_.load(std::memory_order_relaxed);
        }
        if (seen) continue;
        const std::uint32_t wake = wake_.load();
        sleepers_.fetch_add(1);
        if (claim_.load() >= published_.load() && !stopping_.load()) wake_.wait(wake);
        sleepers_.fetch_sub(1);
    }
}

// Claims the oldest published ring position and runs its slot's query, unless the main thread
// has taken or cancelled it since. False when nothing is published beyond the claims.
bool StatusPrefetch::claim_and_run() {
    std::uint64_t claim = claim_.load(std::memory_order_acquire);
    PrefetchTicket ticket = 0;
    for (;;) {
        const std::uint64_t published = published_.load(std::memory_order_acquire);
        if (claim >= published) return false;
        if (published - claim > kRing) {
            // Positions overwritten by newer ones: start at the oldest still in the ring.
            claim_.compare_exchange_weak(claim, published - kRing, std::memory_order_acq_rel);
            continue;
        }
        // Read before claiming: once claimed, the main thread may overwrite this position.
        ticket = ring_[claim % kRing].load(std::memory_order_relaxed);
        if (claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) break;
    }
    Slot& slot = slots_[ticket];
    std::uint32_t state = kQueued;
    if (!slot.state.compare_exchange_strong(state, kClaimed, std::memory_order_acquire))
        return true;
    slot.error = query_(slot.dir_fd, slot.name, status_mask_, slot.status);
    const std::uint32_t before = slot.state.exchange(kDone, std::memory_order_acq_rel);
    if (before == kClaimedWaiting || before == kAbandonedWaiting) slot.state.notify_one();
    return true;
}

}  // namespace mordavine
