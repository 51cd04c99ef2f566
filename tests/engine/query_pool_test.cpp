// The ordered query pool: each ticket gets its own entry's result whoever ran it, a stale ticket
// never claims or reads the slot's next query, a handle stays open exactly as long as a queued or
// running query can use it, a helper that stalls never holds up the walk, and a ticket used
// twice, or in a state its call does not take, ends in an internal failure instead of a wrong
// result or a hang.
#include "engine/query_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "search/attributes.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/search_fixture.hpp"

namespace mordavine {
namespace {

using testing::check;
using testing::TempDir;

// A query that answers from the name and the handle alone: size = the number in the name,
// ino = the handle. Names starting with "x" fail with ENOENT.
int fake_query(int dir_fd, const char* name, unsigned, FileStatus& status) {
    if (name[0] == 'x') return ENOENT;
    status.stx = {};
    status.stx.stx_size = std::stoull(name);
    status.stx.stx_ino = static_cast<__u64>(dir_fd);
    status.source = StatusSource::Extended;
    return 0;
}

// Holds every query that starts until released.
std::atomic<bool> gate_open{true};
std::atomic<int> gate_started{0};
int gated_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    gate_started.fetch_add(1);
    while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return fake_query(dir_fd, name, mask, status);
}

// Holds the queries of names starting with "g" until released (the rest of the name answers as
// for fake_query), and answers the others at once.
int gated_g_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    if (name[0] != 'g') return fake_query(dir_fd, name, mask, status);
    return gated_query(dir_fd, name + 1, mask, status);
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

DirHandle& open_handle(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open " + path);
    return *DirHandle::adopt(fd, nullptr);
}

Ticket queue_name(QueryPool& pool, DirHandle& dir, const std::string& name) {
    return pool.queue(dir, name.c_str(), name.size());
}

// Threads standing in for the read-ahead's helpers: they claim and run the tickets handed to
// them, in an order of their own (stale ones among them, whose claims must fail), and, as
// listers that lose an entry to the walk, queue claims of their own on `dir` and give them up.
class Claimers {
  public:
    Claimers(QueryPool& pool, unsigned n, DirHandle* dir = nullptr) : pool_(pool), dir_(dir) {
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Claimers() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }
    void hand(Ticket ticket) {
        std::lock_guard<std::mutex> lock(mu_);
        tickets_.push_back(ticket);
    }
    std::size_t given_up() const { return given_up_; }

  private:
    void loop() {
        std::mt19937 random(
            static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        while (!stop_) {
            if (dir_ != nullptr && random() % 8 == 0) {
                const Ticket own = pool_.queue_claimed(*dir_, "0", 1);
                if (own != kNoTicket) {
                    pool_.give_up_claim(own);
                    ++given_up_;
                }
            }
            Ticket ticket = kNoTicket;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (!tickets_.empty()) {
                    const std::size_t at = random() % tickets_.size();
                    ticket = tickets_[at];
                    tickets_.erase(tickets_.begin() + static_cast<std::ptrdiff_t>(at));
                }
            }
            if (ticket == kNoTicket)
                std::this_thread::yield();
            else if (pool_.claim(ticket))
                pool_.run_claimed(ticket);
        }
    }

    QueryPool& pool_;
    DirHandle* const dir_;
    std::mutex mu_;
    std::deque<Ticket> tickets_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> given_up_{0};
    std::vector<std::thread> threads_;
};

// The walk's side of a take: a ticket nobody claimed is the walk's to run, with the same query.
int take_or_run(QueryPool& pool, Ticket ticket, DirHandle& dir, const std::string& name,
                FileStatus& status, StatusQuery query = &query_status) {
    const int error = pool.take(ticket, status, TakeWait::Asleep);
    if (error != QueryPool::kRunHere) return error;
    return query(dir.fd(), name.c_str(), status_mask_for(TimeAttribute::Modified), status);
}

TEST(QueryPool, EveryTicketGetsItsOwnEntrysStatusOnRealFiles) {
    TempDir tmp;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back(std::to_string(i));
        names.back().insert(0, 1, 'f');  // not operator+, which g++ 12 at -O3 warns about falsely
        tmp.file(names.back(), std::string(static_cast<std::size_t>(i % 50), 'x'));
    }
    names.push_back("missing");
    DirHandle& dir = open_handle(tmp.path());
    for (unsigned helpers : {0u, 1u, 8u}) {
        SCOPED_TRACE(helpers);
        QueryPool pool(status_mask_for(TimeAttribute::Modified));
        Claimers claimers(pool, helpers);
        std::vector<Ticket> tickets;
        for (const std::string& name : names) {
            tickets.push_back(queue_name(pool, dir, name));
            claimers.hand(tickets.back());
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            ASSERT_NE(tickets[i], kNoTicket);
            FileStatus status;
            const int error = take_or_run(pool, tickets[i], dir, names[i], status);
            if (i + 1 == names.size()) {
                EXPECT_EQ(error, ENOENT);
            } else {
                ASSERT_EQ(error, 0) << names[i];
                EXPECT_EQ(status.size(), i % 50) << names[i];
            }
        }
        EXPECT_EQ(pool.free_slots(), QueryPool::kCapacity);
        EXPECT_EQ(pool.run_by_helpers() + pool.run_by_walk(), names.size());
    }
    dir.release();
}

// Without a free slot, or for a name too long for a slot, there is no ticket: the walk queries.
TEST(QueryPool, WithoutRoomThereIsNoTicket) {
    TempDir tmp;
    DirHandle& dir = open_handle(tmp.path());
    QueryPool pool(0, &fake_query);
    EXPECT_EQ(queue_name(pool, dir, std::string(QueryPool::kMaxName + 1, '1')), kNoTicket);
    // Twice: every slot the walk freed, whether it kept it for itself or gave it back to the
    // shared list, is there to be queued again.
    for (int round = 0; round < 2; ++round) {
        std::vector<Ticket> tickets;
        for (std::size_t i = 0; i < QueryPool::kCapacity; ++i)
            tickets.push_back(queue_name(pool, dir, std::to_string(i)));
        EXPECT_EQ(std::count(tickets.begin(), tickets.end(), kNoTicket), 0) << "round " << round;
        EXPECT_EQ(queue_name(pool, dir, "1"), kNoTicket);
        EXPECT_EQ(pool.free_slots(), 0u);
        for (Ticket ticket : tickets) pool.cancel(ticket);
        EXPECT_EQ(pool.free_slots(), QueryPool::kCapacity);
    }
    dir.release();
}

// A ticket taken or cancelled is dead: using it again is a broken invariant of the walk, which
// must end the run as an internal failure rather than hand over another entry's status, or wait
// for a query that will never be queued.
TEST(QueryPool, ATicketUsedTwiceIsAnInternalFailure) {
    TempDir tmp;
    DirHandle& dir = open_handle(tmp.path());
    QueryPool pool(0, &fake_query);
    FileStatus status;
    const Ticket done = queue_name(pool, dir, "1");
    ASSERT_TRUE(pool.claim(done));
    pool.run_claimed(done);
    EXPECT_EQ(pool.take(done, status, TakeWait::Asleep), 0);
    // Its slot is queued again at once for another entry: still the old ticket must not pass.
    const Ticket other = queue_name(pool, dir, "2");
    EXPECT_THROW(pool.take(done, status, TakeWait::Asleep), std::logic_error);
    EXPECT_THROW(pool.cancel(done), std::logic_error);
    EXPECT_THROW(pool.await(done), std::logic_error);
    const Ticket cancelled = queue_name(pool, dir, "3");
    pool.cancel(cancelled);
    EXPECT_THROW(pool.take(cancelled, status, TakeWait::Briefly), std::logic_error);
    EXPECT_THROW(pool.cancel(cancelled), std::logic_error);
    EXPECT_THROW(pool.take(kNoTicket, status, TakeWait::Asleep), std::logic_error);
    // The live ticket is untouched by the attempts.
    EXPECT_EQ(pool.take(other, status, TakeWait::Asleep), QueryPool::kRunHere);
    dir.release();
}

// A query's handle stays open while its query is queued or running, whoever let go of it, and
// closes when the query has run; a drain runs what is queued on it at once.
TEST(QueryPool, AHandleStaysOpenWhileAQueryCanUseIt) {
    TempDir tmp;
    QueryPool pool(0, &fake_query);
    DirHandle& a = open_handle(tmp.path());
    const int a_fd = a.fd();
    const Ticket ta = queue_name(pool, a, "7");
    a.release();  // the walk is done with it
    EXPECT_TRUE(is_open(a_fd));
    ASSERT_TRUE(pool.claim(ta));
    pool.run_claimed(ta);
    EXPECT_FALSE(is_open(a_fd));  // run: nothing holds it any more
    FileStatus status;
    EXPECT_EQ(pool.take(ta, status, TakeWait::Asleep), 0);
    EXPECT_EQ(status.size(), 7u);
    EXPECT_EQ(status.stx.stx_ino, static_cast<std::uint64_t>(a_fd));

    DirHandle& b = open_handle(tmp.path());
    const int b_fd = b.fd();
    const Ticket tb1 = queue_name(pool, b, "1");
    const Ticket tb2 = queue_name(pool, b, "x");
    b.hold();
    b.release();
    pool.drain(&b);
    b.release();
    EXPECT_FALSE(is_open(b_fd));  // drained: both ran here and let go
    EXPECT_EQ(pool.take(tb1, status, TakeWait::Asleep), 0);
    EXPECT_EQ(status.size(), 1u);
    EXPECT_EQ(pool.take(tb2, status, TakeWait::Asleep), ENOENT);
    EXPECT_EQ(pool.run_by_walk(), 2u);
}

// On a local file system the walk waits for a busy helper only briefly: past that it runs the
// query itself, and the helper's late result is thrown away with its slot freed.
TEST(QueryPool, AStalledHelperDoesNotHoldUpTheWalk) {
    TempDir tmp;
    DirHandle& dir = open_handle(tmp.path());
    gate_open = false;
    gate_started = 0;
    QueryPool pool(0, &gated_query);
    const Ticket ticket = queue_name(pool, dir, "5");
    std::thread helper([&] {
        if (pool.claim(ticket)) pool.run_claimed(ticket);
    });
    while (gate_started.load() == 0) std::this_thread::yield();
    FileStatus status;
    EXPECT_EQ(pool.take(ticket, status, TakeWait::Briefly), QueryPool::kRunHere);
    EXPECT_EQ(pool.run_twice(), 1u);
    EXPECT_LT(pool.free_slots(), QueryPool::kCapacity);  // the helper still holds it
    gate_open = true;
    helper.join();
    pool.wait_abandoned();
    EXPECT_EQ(pool.free_slots(), QueryPool::kCapacity);
    dir.release();
}

// Where queries are round trips the walk waits for the helper instead, asleep, and gets its result.
TEST(QueryPool, WhereQueriesAreRoundTripsTheWalkWaits) {
    TempDir tmp;
    DirHandle& dir = open_handle(tmp.path());
    gate_open = false;
    gate_started = 0;
    QueryPool pool(0, &gated_query);
    const Ticket ticket = queue_name(pool, dir, "9");
    std::thread helper([&] {
        if (pool.claim(ticket)) pool.run_claimed(ticket);
    });
    while (gate_started.load() == 0) std::this_thread::yield();
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate_open = true;
    });
    FileStatus status;
    EXPECT_EQ(pool.take(ticket, status, TakeWait::Asleep), 0);
    EXPECT_EQ(status.size(), 9u);
    EXPECT_EQ(pool.run_twice(), 0u);
    helper.join();
    opener.join();
    dir.release();
}

// The race of a stale ticket: the walk took an entry's query (or gave it up) and the slot was
// queued again for the next entry; a helper that still holds the old ticket (popped late off
// the hand-over stack, or read from the entry just before the walk took it) must neither claim
// the new query nor read its outcome. Every slot is used twice here, so every slot has a stale
// ticket beside a live one.
TEST(QueryPool, AStaleTicketNeverClaimsNorReadsTheSlotsNextQuery) {
    TempDir tmp;
    DirHandle& dir = open_handle(tmp.path());
    QueryPool pool(0, &fake_query);
    std::vector<Ticket> stale;
    for (std::size_t i = 0; i < QueryPool::kCapacity; ++i)
        stale.push_back(queue_name(pool, dir, "1"));
    FileStatus status;
    for (std::size_t i = 0; i < stale.size(); ++i) {
        if (i % 2 == 0)
            ASSERT_EQ(pool.take(stale[i], status, TakeWait::Asleep), QueryPool::kRunHere);
        else
            pool.cancel(stale[i]);
    }
    std::vector<Ticket> live;
    for (std::size_t i = 0; i < QueryPool::kCapacity; ++i)
        live.push_back(queue_name(pool, dir, std::to_string(100 + i)));
    ASSERT_EQ(pool.free_slots(), 0u);
    QueryPool::Outcome outcome;
    for (const Ticket ticket : stale) {
        EXPECT_FALSE(pool.claim(ticket));
        EXPECT_FALSE(pool.outcome(ticket, outcome));
    }
    // The live queries are untouched: half run by a helper, half still the walk's to run.
    for (std::size_t i = 0; i < live.size(); i += 2) {
        ASSERT_TRUE(pool.claim(live[i]));
        pool.run_claimed(live[i]);
    }
    for (const Ticket ticket : stale) EXPECT_FALSE(pool.outcome(ticket, outcome));
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(pool.outcome(live[i], outcome));
            EXPECT_EQ(outcome.error, 0);
            ASSERT_EQ(pool.take(live[i], status, TakeWait::Asleep), 0);
            EXPECT_EQ(status.size(), 100 + i);
        } else {
            EXPECT_FALSE(pool.outcome(live[i], outcome));  // not run
            EXPECT_EQ(pool.take(live[i], status, TakeWait::Briefly), QueryPool::kRunHere);
        }
    }
    EXPECT_EQ(pool.free_slots(), QueryPool::kCapacity);
    dir.release();
}

// Misuse on the helpers' side is as loud as on the walk's: a query run or a claim given up
// without holding its claim, with a stale ticket or with one never queued, ends in an internal
// failure at once; none of them hangs (giving up a stale claim once waited forever) nor runs a
// query it has no right to.
TEST(QueryPool, MisuseByAClaimerIsAnInternalFailure) {
    TempDir tmp;
    DirHandle& dir = open_handle(tmp.path());
    QueryPool pool(0, &fake_query);
    FileStatus status;
    const Ticket queued = queue_name(pool, dir, "1");
    const Ticket done = queue_name(pool, dir, "2");
    ASSERT_TRUE(pool.claim(done));
    pool.run_claimed(done);
    const Ticket stale = queue_name(pool, dir, "3");
    pool.cancel(stale);
    const Ticket own = pool.queue_claimed(dir, "4", 1);
    ASSERT_NE(own, kNoTicket);
    struct Misuse {
        const char* what;
        std::function<void()> call;
    };
    const Misuse misuses[] = {
        {"run a query not claimed", [&] { pool.run_claimed(queued); }},
        {"run a query that has run", [&] { pool.run_claimed(done); }},
        {"run a stale ticket's query", [&] { pool.run_claimed(stale); }},
        {"give up a claim never made", [&] { pool.give_up_claim(queued); }},
        {"give up a query that has run", [&] { pool.give_up_claim(done); }},
        {"give up a stale claim", [&] { pool.give_up_claim(stale); }},
        {"claim a ticket never queued", [&] { pool.claim(kNoTicket); }},
        {"give up the walk's taken mark", [&] { pool.give_up_claim(kTicketTaken); }},
    };
    for (const Misuse& misuse : misuses)
        EXPECT_THROW(misuse.call(), std::logic_error) << misuse.what;
    // Nothing was moved by the attempts: the queued query is still the walk's, the one that ran
    // still holds its result, and a claim held is given up once and for all.
    EXPECT_FALSE(pool.claim(stale));
    EXPECT_EQ(pool.take(done, status, TakeWait::Asleep), 0);
    EXPECT_EQ(status.size(), 2u);
    EXPECT_EQ(pool.take(queued, status, TakeWait::Asleep), QueryPool::kRunHere);
    pool.give_up_claim(own);
    EXPECT_THROW(pool.give_up_claim(own), std::logic_error);
    EXPECT_EQ(pool.free_slots(), QueryPool::kCapacity);
    dir.release();
}

// A drain waits only for the queries on its own handle: one running on another handle, however
// long it takes, does not hold it up; one running on its handle is waited for, and the handle
// is free of every slot afterwards.
TEST(QueryPool, ADrainWaitsOnlyForItsOwnHandle) {
    TempDir tmp;
    DirHandle& mine = open_handle(tmp.path());
    DirHandle& other = open_handle(tmp.path());
    gate_open = false;
    gate_started = 0;
    QueryPool pool(0, &gated_g_query);
    const Ticket elsewhere = queue_name(pool, other, "g1");
    std::thread helper([&] {
        if (pool.claim(elsewhere)) pool.run_claimed(elsewhere);
    });
    while (gate_started.load() == 0) std::this_thread::yield();
    const Ticket queued = queue_name(pool, mine, "2");
    pool.drain(&mine);
    EXPECT_FALSE(gate_open.load());  // returned while the other handle's query still runs
    FileStatus status;
    EXPECT_EQ(pool.take(queued, status, TakeWait::Asleep), 0);  // run here by the drain
    EXPECT_EQ(status.size(), 2u);
    EXPECT_EQ(pool.run_by_walk(), 1u);
    gate_open = true;
    helper.join();
    EXPECT_EQ(pool.take(elsewhere, status, TakeWait::Asleep), 0);

    // A query running on the drained handle: the drain sleeps until its helper is done.
    gate_open = false;
    gate_started = 0;
    const Ticket running = queue_name(pool, mine, "g3");
    std::thread runner([&] {
        if (pool.claim(running)) pool.run_claimed(running);
    });
    while (gate_started.load() == 0) std::this_thread::yield();
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate_open = true;
    });
    pool.drain(&mine);
    EXPECT_TRUE(gate_open.load());
    EXPECT_TRUE(mine.sole_holder());
    runner.join();
    opener.join();
    EXPECT_EQ(pool.take(running, status, TakeWait::Asleep), 0);
    EXPECT_EQ(status.size(), 3u);
    mine.release();
    other.release();
}

// Helpers claiming in random order (stale tickets among those handed to them, and claims of
// their own given up as listers that lost an entry), the walk taking, cancelling, awaiting,
// draining and queueing in random interleavings, slots reused thousands of times over: every
// take still answers for its own entry, and every slot comes back.
TEST(QueryPool, RandomInterleavingsNeverMixResults) {
    TempDir tmp;
    std::mt19937 random(12);
    auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    QueryPool pool(0, &fake_query);
    std::vector<DirHandle*> dirs;
    for (int i = 0; i < 3; ++i) dirs.push_back(&open_handle(tmp.path()));
    struct Held {
        Ticket ticket;
        std::uint64_t number;
        DirHandle* dir;
    };
    std::deque<Held> held;
    std::uint64_t next = 0;
    std::size_t taken = 0;
    std::size_t given_up = 0;
    const int rounds = sized_for_build(20000, 4000);
    {
        Claimers claimers(pool, 8, dirs[0]);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = below(40); i > 0; --i) {
                DirHandle* dir = dirs[below(dirs.size())];
                const Ticket ticket = queue_name(pool, *dir, std::to_string(next));
                if (ticket != kNoTicket) {
                    held.push_back({ticket, next, dir});
                    if (below(4) != 0) claimers.hand(ticket);
                }
                ++next;
            }
            if (below(50) == 0) pool.drain(dirs[below(dirs.size())]);
            for (std::size_t i = below(held.size() + 1); i > 0; --i) {
                const Held h = held.front();
                held.pop_front();
                // Some of the tickets the walk is done with reach a helper late, stale.
                if (below(3) == 0) claimers.hand(h.ticket);
                if (below(5) == 0) {
                    pool.cancel(h.ticket);
                    continue;
                }
                if (below(7) == 0) {
                    ASSERT_EQ(pool.await(h.ticket), 0);
                }
                FileStatus status;
                const int error =
                    pool.take(h.ticket, status, below(2) ? TakeWait::Briefly : TakeWait::Asleep);
                if (error == QueryPool::kRunHere) continue;  // the walk's own to run
                ASSERT_EQ(error, 0);
                ASSERT_EQ(status.size(), h.number);
                ASSERT_EQ(status.stx.stx_ino, static_cast<std::uint64_t>(h.dir->fd()));
                ++taken;
            }
        }
        for (const Held& h : held) pool.cancel(h.ticket);
        given_up = claimers.given_up();
    }
    pool.wait_abandoned();
    EXPECT_EQ(pool.free_slots(), QueryPool::kCapacity);
    EXPECT_GT(taken, static_cast<std::size_t>(rounds));
    EXPECT_GT(pool.run_by_helpers(), 0u);
    EXPECT_GT(given_up, 0u);
    for (DirHandle* dir : dirs) dir->release();
}

}  // namespace
}  // namespace mordavine
