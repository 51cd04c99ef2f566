// Status prefetch on a fixed pool of slots and a stack of slot numbers to work on. A slot
// moves Free -> Queued -> (Claimed by a helper [-> Abandoned] -> Done | MainOwned | Dropped)
// -> Free; only the main thread makes it Free, Queued, Dropped or Abandoned, so a helper that
// claims a slot owns a consistent query, and a handle no Queued, Claimed or Abandoned slot
// names can be closed. A handle a slot opened ahead is the slot's until taken, and closed when
// the slot is freed without being taken, after the queries queued ahead in it are cancelled.
#include "search/status_prefetch.hpp"

#include "search/invariant.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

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

// Twice the slots: a slot taken by the main thread leaves a stale entry on the work stack until
// a helper pops it, and stale entries should rarely leave no room for live ones (a live one that
// finds no room is run by the main thread).
constexpr std::uint32_t kStack = 2 * StatusPrefetch::kCapacity;
// How long the main thread waits for a helper that runs the query it needs before running it
// itself: a cached query takes a few microseconds, so a helper still busy after that has most
// likely lost its core.
constexpr auto kMainWait = std::chrono::microseconds(8);
// How long an idle helper watches for new work before it sleeps: the walk queues its next batch
// within microseconds, and waking a sleeping helper costs the main thread a system call.
constexpr auto kHelperWatch = std::chrono::microseconds(50);
// Directories opened ahead at most at once: enough to hide the round trips of the next few
// descents, few enough to leave the descriptors to the walk.
constexpr std::size_t kMaxOpensAhead = 16;
// Lists of queries queued ahead: one per directory opened ahead, and one per handle the walk
// took from them and has not queued all of (at most its open frames).
constexpr std::size_t kAheadLists = 2 * kMaxOpensAhead;
// Queries queued ahead for one directory at most: enough to keep the helpers busy until the
// walk gets there, few enough to leave slots for the walk's own.
constexpr std::size_t kMaxAheadPerDirectory = 64;
constexpr std::uint32_t kNoAhead = UINT32_MAX;
// Rounds of polling before a wait for a helper sleeps.
constexpr int kWaitSpin = 200;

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
    int open_flags = -1;  // >= 0: a directory to open ahead with these flags, not a status query
    int opened = -1;      // the handle it opened, until taken
    std::uint32_t listing = 0;       // its listing buffer
    std::uint32_t ahead = kNoAhead;  // its list of queries queued ahead
    bool looked = false;             // its listing was looked at for queries to queue ahead
    StatusPrefetch::ListedAhead listed;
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
      stack_(new std::atomic<PrefetchTicket>[kStack]) {
    free_.reserve(kCapacity);
    pending_.reserve(kCapacity);
    for (std::size_t i = kCapacity; i > 0; --i) free_.push_back(static_cast<PrefetchTicket>(i - 1));
    for (std::uint32_t i = 0; i < kStack; ++i) stack_[i].store(0, std::memory_order_relaxed);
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
    if (watches_file_systems() && file_system_kind_of(fd) == FileSystemKind::LatencyBound)
        treat_as_latency_bound();
}

void StatusPrefetch::treat_as_latency_bound() {
    if (!listings_) {
        listings_.reset(new char[kMaxOpensAhead * kListingAhead]);
        for (std::uint32_t i = kMaxOpensAhead; i > 0; --i) free_listings_.push_back(i - 1);
        ahead_.resize(kAheadLists);
        for (std::uint32_t i = kAheadLists; i > 0; --i) {
            ahead_[i - 1].tickets.reserve(kMaxAheadPerDirectory);
            free_ahead_.push_back(i - 1);
        }
    }
    latency_bound_met_.store(true, std::memory_order_relaxed);
    ensure_helpers(plan_.helpers_for(FileSystemKind::LatencyBound));
}

PrefetchTicket StatusPrefetch::queue(int dir_fd, const char* name, std::size_t len) {
    if (adopted_ahead_ > 0) {
        const PrefetchTicket queued = match_ahead(dir_fd, name, len, false);
        if (queued != kNoTicket) return queued;
    }
    const PrefetchTicket ticket = fill_slot(dir_fd, name, len);
    if (ticket != kNoTicket) slots_[ticket].state.store(kQueued, std::memory_order_release);
    return ticket;
}

PrefetchTicket StatusPrefetch::queue_open(int dir_fd, const char* name, std::size_t len,
                                          int flags) {
    // Only where an opening is a round trip: on a local file system it costs a helper what it
    // saves the main thread (measured no faster), and the walk keeps to its own 10 handles.
    // Handles opened ahead share the extra handles with those kept for queued queries, and
    // take at most half of them.
    if (watches_file_systems()) return kNoTicket;
    if (adopted_ahead_ > 0) {
        const PrefetchTicket queued = match_ahead(dir_fd, name, len, true);
        if (queued != kNoTicket) return queued;
    }
    return fill_open(dir_fd, name, len, flags);
}

PrefetchTicket StatusPrefetch::fill_open(int dir_fd, const char* name, std::size_t len, int flags) {
    if (opens_held_ >= std::min(kMaxOpensAhead, extra_handle_limit_ / 2) ||
        opens_held_ + kept_ >= extra_handle_limit_)
        return kNoTicket;
    const PrefetchTicket ticket = fill_slot(dir_fd, name, len);
    if (ticket == kNoTicket) return kNoTicket;
    slots_[ticket].open_flags = flags;
    slots_[ticket].listing = free_listings_.back();
    free_listings_.pop_back();
    ++opens_held_;
    slots_[ticket].state.store(kQueued, std::memory_order_release);
    return ticket;
}

// A free slot filled for a query of name relative to dir_fd, not yet visible to helpers.
PrefetchTicket StatusPrefetch::fill_slot(int dir_fd, const char* name, std::size_t len) {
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
    pending_.push_back(ticket);
    return ticket;
}

// Pushes what was queued since the last call. On a local file system the batch goes on in
// queue order, so helpers start at its end while this thread runs its first entries, and the
// two meet once; where queries are round trips, in reverse, so helpers run the entries in the
// order this thread waits for them.
void StatusPrefetch::publish() {
    if (pending_.empty()) return;
    std::uint32_t top = top_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t room = std::min<std::size_t>(pending_.size(), kStack - top);
        for (std::size_t i = 0; i < room; ++i) {
            const std::size_t from = !watches_file_systems() ? pending_.size() - 1 - i : i;
            stack_[top + i].store(pending_[from], std::memory_order_relaxed);
        }
        // Sequentially consistent with the sleepers' count, so a helper going to sleep either
        // sees the new top or is counted here and woken. A helper that popped meanwhile makes
        // this fail, and the batch goes on again from the new top.
        if (top_.compare_exchange_strong(top, top + static_cast<std::uint32_t>(room))) break;
    }
    pending_.clear();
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
    // A helper runs this one: wait a little, as the helper has most likely just started it.
    // When it is still not done (on a busy machine it may have lost its core), run it here
    // too: the helper's result is then thrown away. Not where queries are round trips: there a
    // helper waits for the server, not for a core.
    if (watches_file_systems()) {
        const auto until = std::chrono::steady_clock::now() + kMainWait;
        while (slot.state.load(std::memory_order_acquire) != kDone) {
            for (int i = 0; i < 16; ++i) cpu_relax();
            if (std::chrono::steady_clock::now() >= until) break;
        }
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

int StatusPrefetch::take_open(PrefetchTicket ticket, int& error, char* listing,
                              std::size_t capacity, ListedAhead& listed) {
    check_always(capacity >= kListingAhead, "no room for a listing read ahead");
    Slot& slot = slots_[ticket];
    std::uint32_t state = kQueued;
    if (slot.state.compare_exchange_strong(state, kMainOwned, std::memory_order_acquire) ||
        state == kDropped) {
        free_slot(ticket);
        return kNotOpened;
    }
    wait_done(slot);
    const int fd = slot.opened;
    error = slot.error;
    listed = slot.listed;
    if (fd >= 0) std::memcpy(listing, &listings_[slot.listing * kListingAhead], listed.bytes);
    if (fd >= 0 && slot.ahead != kNoAhead) {
        // The queries queued ahead go with the handle, to be matched by the walk's own.
        ahead_[slot.ahead].fd = fd;
        ++adopted_ahead_;
        if (ahead_[slot.ahead].tickets.empty()) drop_ahead(slot.ahead);
        slot.ahead = kNoAhead;
    }
    slot.opened = -1;
    free_slot(ticket);
    // Out of descriptors on a helper: the caller's own opening knows how to make room.
    if (fd < 0 && (error == EMFILE || error == ENFILE)) return kNotOpened;
    if (fd >= 0) ++opened_by_helpers_;
    return fd;
}

void StatusPrefetch::release(PrefetchTicket ticket) {
    Slot& slot = slots_[ticket];
    std::uint32_t state = kQueued;
    if (slot.state.compare_exchange_strong(state, kMainOwned, std::memory_order_acquire) ||
        state == kDropped || state == kDone) {
        free_slot(ticket);
        return;
    }
    // A helper runs it: the slot, and its hold on the handle, stay until the helper is done.
    if (slot.state.compare_exchange_strong(state, kAbandoned, std::memory_order_acquire))
        abandoned_.push_back(ticket);
    else
        free_slot(ticket);  // done meanwhile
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
    // Every ticket is cancelled below, those queued ahead too: the lists are only forgotten.
    free_ahead_.clear();
    for (std::uint32_t i = static_cast<std::uint32_t>(ahead_.size()); i > 0; --i) {
        AheadQueries& list = ahead_[i - 1];
        list.fd = -1;
        list.next = 0;
        list.tickets.clear();
        free_ahead_.push_back(i - 1);
    }
    adopted_ahead_ = 0;
    for (std::size_t i = 0; i < kCapacity; ++i) {
        slots_[i].ahead = kNoAhead;
        if (slots_[i].state.load(std::memory_order_relaxed) != kFree)
            cancel(static_cast<PrefetchTicket>(i));
    }
    abandoned_.clear();
}

// Frees the abandoned slots whose helpers have finished.
void StatusPrefetch::sweep_abandoned() {
    std::size_t kept = 0;
    for (const PrefetchTicket ticket : abandoned_) {
        const std::uint32_t state = slots_[ticket].state.load(std::memory_order_acquire);
        if (state == kDone || state == kDropped)
            free_slot(ticket);
        else
            abandoned_[kept++] = ticket;
    }
    abandoned_.resize(kept);
}

void StatusPrefetch::wait_done(Slot& slot) {
    // Where queries are round trips the answer is far off, and the processor better left to
    // the file system's own processes.
    const int spin = watches_file_systems() ? kWaitSpin : 0;
    for (int i = 0; i < spin; ++i) {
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
    if (slot.open_flags >= 0) {
        if (slot.ahead != kNoAhead) drop_ahead(std::exchange(slot.ahead, kNoAhead));
        slot.looked = false;
        if (slot.opened >= 0) ::close(slot.opened);  // opened ahead and never taken
        slot.opened = -1;
        free_listings_.push_back(slot.listing);
        slot.open_flags = -1;
        --opens_held_;
    }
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
    if (adopted_ahead_ > 0) drop_ahead_of_handle(fd);
    const std::size_t index = static_cast<std::size_t>(fd);
    if (index >= handles_.size() || handles_[index].tickets == 0) {
        ::close(fd);
        return;
    }
    if (kept_ + opens_held_ < extra_handle_limit_) {
        handles_[index].kept = true;
        ++kept_;
        return;
    }
    detach_handle(fd);
    ::close(fd);
}

bool StatusPrefetch::release_kept_handles() {
    const bool dropped = drop_opened_ahead();
    if (kept_ == 0) return dropped;
    for (std::size_t fd = 0; fd < handles_.size(); ++fd) {
        if (!handles_[fd].kept) continue;
        detach_handle(static_cast<int>(fd));
        handles_[fd].kept = false;
        ::close(static_cast<int>(fd));
    }
    kept_ = 0;
    return true;
}

// Closes the handles opened ahead and leaves the openings still queued to the walk; true when
// a handle was closed.
bool StatusPrefetch::drop_opened_ahead() {
    bool closed = false;
    for (std::size_t i = 0; i < kCapacity && opens_held_ > 0; ++i) {
        Slot& slot = slots_[i];
        if (slot.open_flags < 0 || slot.state.load(std::memory_order_relaxed) == kFree) continue;
        std::uint32_t state = kQueued;
        if (slot.state.compare_exchange_strong(state, kDropped, std::memory_order_acquire) ||
            state == kDropped)
            continue;  // nothing opened
        wait_done(slot);
        if (slot.ahead != kNoAhead) drop_ahead(std::exchange(slot.ahead, kNoAhead));
        if (slot.opened >= 0) {
            ::close(slot.opened);
            slot.opened = -1;
            closed = true;
        }
        // Left to take_open() as Dropped (or, when abandoned, to the sweep).
        slot.state.store(kDropped, std::memory_order_relaxed);
    }
    return closed;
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

StatusPrefetch::AheadListing StatusPrefetch::listing_ahead(PrefetchTicket open_ticket,
                                                           const char*& bytes, std::size_t& size) {
    Slot& slot = slots_[open_ticket];
    if (slot.looked) return AheadListing::Nothing;
    if (slot.state.load(std::memory_order_acquire) != kDone) return AheadListing::NotYet;
    slot.looked = true;
    if (slot.opened < 0 || free_ahead_.empty()) return AheadListing::Nothing;
    slot.ahead = free_ahead_.back();
    free_ahead_.pop_back();
    bytes = &listings_[slot.listing * kListingAhead];
    size = slot.listed.bytes;
    return AheadListing::Listed;
}

bool StatusPrefetch::queue_ahead(PrefetchTicket open_ticket, const char* name, std::size_t len,
                                 int open_flags) {
    const Slot& opening = slots_[open_ticket];
    if (opening.ahead == kNoAhead) return false;
    AheadQueries& list = ahead_[opening.ahead];
    if (list.tickets.size() >= kMaxAheadPerDirectory) return false;
    PrefetchTicket ticket = kNoTicket;
    if (open_flags >= 0) {
        ticket = fill_open(opening.opened, name, len, open_flags);
    } else {
        ticket = fill_slot(opening.opened, name, len);
        if (ticket != kNoTicket) slots_[ticket].state.store(kQueued, std::memory_order_release);
    }
    if (ticket == kNoTicket) return false;
    list.tickets.push_back(ticket);
    return true;
}

// The ticket queued ahead for name in the directory the walk holds as dir_fd, when it is the
// next one of that directory's list; a name out of that order drops the rest of the list.
PrefetchTicket StatusPrefetch::match_ahead(int dir_fd, const char* name, std::size_t len,
                                           bool open) {
    for (std::uint32_t i = 0; i < ahead_.size(); ++i) {
        AheadQueries& list = ahead_[i];
        if (list.fd != dir_fd || dir_fd < 0) continue;
        const PrefetchTicket ticket = list.tickets[list.next];
        const Slot& slot = slots_[ticket];
        if ((slot.open_flags >= 0) != open || len > kMaxName ||
            std::memcmp(slot.name, name, len) != 0 || slot.name[len] != '\0') {
            drop_ahead(i);
            return kNoTicket;
        }
        ++queued_ahead_taken_;
        if (++list.next == list.tickets.size()) drop_ahead(i);
        return ticket;
    }
    return kNoTicket;
}

// Cancels the queries of a list the walk will not take (waiting for those running, as they
// use its handle) and frees the list.
void StatusPrefetch::drop_ahead(std::uint32_t list_index) {
    AheadQueries& list = ahead_[list_index];
    for (std::size_t i = list.next; i < list.tickets.size(); ++i) cancel(list.tickets[i]);
    if (list.fd >= 0) --adopted_ahead_;
    list.fd = -1;
    list.next = 0;
    list.tickets.clear();
    free_ahead_.push_back(list_index);
}

void StatusPrefetch::drop_ahead_of_handle(int fd) {
    for (std::uint32_t i = 0; i < ahead_.size(); ++i)
        if (ahead_[i].fd == fd) drop_ahead(i);
}

void StatusPrefetch::helper_loop() {
    while (!stopping_.load(std::memory_order_acquire)) {
        if (claim_and_run()) continue;
        // Where queries are round trips, an idle helper sleeps at once: waking it costs little
        // beside a round trip, and the processor is better left to the file system's processes.
        const auto watch = watches_file_systems() ? kHelperWatch : std::chrono::microseconds(0);
        const auto until = std::chrono::steady_clock::now() + watch;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 64 && !seen; ++i) {
                cpu_relax();
                seen = top_.load(std::memory_order_relaxed) > 0;
            }
        }
        if (seen) continue;
        const std::uint32_t wake = wake_.load();
        sleepers_.fetch_add(1);
        if (top_.load() == 0 && !stopping_.load()) wake_.wait(wake);
        sleepers_.fetch_sub(1);
    }
}

// Opens a directory and reads its listing as far as the slot's buffer allows, as the walk's own
// first reading would (it continues from there on the same handle).
void StatusPrefetch::open_ahead(Slot& slot) {
    // The longest record getdents64 can give is under 300 bytes; with less room it would fail.
    constexpr std::size_t kRecordRoom = 1024;
    slot.listed = {};
    slot.opened = sys_openat(slot.dir_fd, slot.name, slot.open_flags);
    slot.error = slot.opened < 0 ? errno : 0;
    if (slot.opened < 0) return;
    char* buffer = &listings_[slot.listing * kListingAhead];
    while (kListingAhead - slot.listed.bytes >= kRecordRoom) {
        const ssize_t n = sys_getdents64(slot.opened, buffer + slot.listed.bytes,
                                         kListingAhead - slot.listed.bytes);
        if (n <= 0) {
            slot.listed.ended = true;
            slot.listed.error = n < 0 ? errno : 0;
            return;
        }
        slot.listed.bytes += static_cast<std::size_t>(n);
    }
}

// Pops the top of the work stack and runs its slot's query, unless that slot is no longer
// queued (taken or cancelled by the main thread, or claimed through an older entry). False when
// the stack is empty.
bool StatusPrefetch::claim_and_run() {
    std::uint32_t top = top_.load(std::memory_order_acquire);
    PrefetchTicket ticket = 0;
    for (;;) {
        if (top == 0) return false;
        // Read before popping: once popped, the main thread may push over this position.
        ticket = stack_[top - 1].load(std::memory_order_relaxed);
        if (top_.compare_exchange_weak(top, top - 1, std::memory_order_acq_rel)) break;
    }
    Slot& slot = slots_[ticket];
    std::uint32_t state = kQueued;
    if (!slot.state.compare_exchange_strong(state, kClaimed, std::memory_order_acquire))
        return true;
    if (slot.open_flags >= 0) {
        open_ahead(slot);
    } else {
        slot.error = query_(slot.dir_fd, slot.name, status_mask_, slot.status);
    }
    const std::uint32_t before = slot.state.exchange(kDone, std::memory_order_acq_rel);
    if (before == kClaimedWaiting || before == kAbandonedWaiting) slot.state.notify_one();
    return true;
}

}  // namespace mordavine
