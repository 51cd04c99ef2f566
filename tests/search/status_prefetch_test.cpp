// The status prefetch: each ticket gets its own entry's result whoever ran it, queries run on
// the helpers, handles stay open exactly as long as a queued query can use them, and cancelling
// leaves nothing running.
#include "search/status_prefetch.hpp"

#include "search/attributes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search_fixture.hpp"
#include "support/process.hpp"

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

// Blocks every query until released, and counts the queries that started.
std::atomic<bool> gate_open{true};
std::atomic<int> gate_started{0};
int gated_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    gate_started.fetch_add(1);
    while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return fake_query(dir_fd, name, mask, status);
}

// A file of the given size (sparse), by its full path.
void make_file(const std::string& path, long size) {
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    check(f >= 0 && ::ftruncate(f, size) == 0, "make file " + path);
    ::close(f);
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_directory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open " + path);
    return fd;
}

PrefetchTicket queue_name(StatusPrefetch& prefetch, int fd, const std::string& name) {
    return prefetch.queue(fd, name.c_str(), name.size());
}

TEST(StatusPrefetch, EveryTicketGetsItsOwnEntrysStatusOnRealFiles) {
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back(std::to_string(i));
        names.back().insert(0, 1, 'f');
        make_file(dir.at(names.back()), i * 7 + 1);
    }
    names.push_back("missing");
    const int fd = open_directory(dir.path());
    for (unsigned helpers : {1u, 2u, 8u}) {
        SCOPED_TRACE(helpers);
        StatusPrefetch prefetch(status_mask_for(TimeAttribute::Modified));
        prefetch.ensure_helpers(helpers);
        std::vector<PrefetchTicket> tickets;
        for (const std::string& name : names) tickets.push_back(queue_name(prefetch, fd, name));
        prefetch.publish();
        for (std::size_t i = 0; i < names.size(); ++i) {
            ASSERT_NE(tickets[i], kNoTicket);
            FileStatus status;
            const int error = prefetch.take(tickets[i], fd, status);
            if (i + 1 == names.size()) {
                EXPECT_EQ(error, ENOENT);
            } else {
                ASSERT_EQ(error, 0) << names[i];
                EXPECT_EQ(status.size(), i * 7 + 1) << names[i];
            }
        }
        EXPECT_EQ(prefetch.tickets_held(), 0u);
        EXPECT_EQ(prefetch.taken_from_helpers() + prefetch.run_by_main(), names.size());
    }
    ::close(fd);
}

TEST(StatusPrefetch, WithoutHelpersOrRoomTheCallerQueriesItself) {
    StatusPrefetch none(0, &fake_query);
    EXPECT_EQ(queue_name(none, 3, "1"), kNoTicket);

    StatusPrefetch prefetch(0, &fake_query);
    prefetch.ensure_helpers(1);
    EXPECT_EQ(prefetch.queue(3, std::string(StatusPrefetch::kMaxName + 1, '1').c_str(),
                             StatusPrefetch::kMaxName + 1),
              kNoTicket);
    std::vector<PrefetchTicket> tickets;
    for (std::size_t i = 0; i < StatusPrefetch::kCapacity; ++i)
        tickets.push_back(queue_name(prefetch, 3, std::to_string(i)));
    EXPECT_EQ(queue_name(prefetch, 3, "1"), kNoTicket);  // full
    prefetch.publish();
    FileStatus status;
    ASSERT_EQ(prefetch.take(tickets[5], 3, status), 0);
    EXPECT_EQ(status.size(), 5u);
    EXPECT_NE(queue_name(prefetch, 3, "1"), kNoTicket);  // a slot came free
    prefetch.cancel_all();
    EXPECT_EQ(prefetch.tickets_held(), 0u);
}

TEST(StatusPrefetch, HelpersRunQueuedQueriesBeforeTheyAreTaken) {
    gate_open = false;
    gate_started = 0;
    StatusPrefetch prefetch(0, &gated_query);
    prefetch.ensure_helpers(4);
    std::vector<PrefetchTicket> tickets;
    for (int i = 0; i < 4; ++i) tickets.push_back(queue_name(prefetch, 3, std::to_string(i)));
    prefetch.publish();
    // All four start on the helpers while the main thread takes none.
    for (int i = 0; i < 20000 && gate_started.load() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(gate_started.load(), 4);
    gate_open = true;
    for (int i = 0; i < 4; ++i) {
        FileStatus status;
        ASSERT_EQ(prefetch.take(tickets[static_cast<std::size_t>(i)], 3, status), 0);
        EXPECT_EQ(status.size(), static_cast<std::uint64_t>(i));
    }
    EXPECT_EQ(prefetch.taken_from_helpers() + prefetch.run_by_main(), 4u);
}

// Gated like gated_query, and notes the order in which queries start.
std::mutex started_mutex;
std::vector<std::string> started_names;
int recording_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    {
        std::lock_guard<std::mutex> lock(started_mutex);
        started_names.emplace_back(name);
    }
    return gated_query(dir_fd, name, mask, status);
}

// A helper starts with the batch queued last, from its end: on a local file system the walk
// needs that batch soonest and runs its first entries itself, so the two meet only once.
TEST(StatusPrefetch, HelpersStartAtTheEndOfTheNewestBatch) {
    gate_open = false;
    gate_started = 0;
    started_names.clear();
    StatusPrefetch prefetch(0, &recording_query);
    prefetch.ensure_helpers(1);
    std::vector<PrefetchTicket> tickets{queue_name(prefetch, 3, "0")};
    prefetch.publish();
    // The helper holds "0" until the gate opens, so both batches below wait in the queue.
    for (int i = 0; i < 20000 && gate_started.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(gate_started.load(), 1);
    for (const char* batch : {"123", "456"}) {
        for (const char* c = batch; *c != '\0'; ++c)
            tickets.push_back(queue_name(prefetch, 3, std::string(1, *c)));
        prefetch.publish();
    }
    gate_open = true;
    for (int i = 0; i < 20000 && gate_started.load() < 7; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    {
        std::lock_guard<std::mutex> lock(started_mutex);
        EXPECT_EQ(started_names, (std::vector<std::string>{"0", "6", "5", "4", "3", "2", "1"}));
    }
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        FileStatus status;
        ASSERT_EQ(prefetch.take(tickets[i], 3, status), 0);
        EXPECT_EQ(status.size(), i);
    }
}

// Blocks on the helper threads only, until the gate opens.
std::thread::id main_thread_id;
int helper_gated_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    if (std::this_thread::get_id() != main_thread_id) {
        gate_started.fetch_add(1);
        while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return fake_query(dir_fd, name, mask, status);
}

// A helper that has lost its core holds up nothing: the main thread runs the query itself, and
// the handle stays open until the helper is done with it.
TEST(StatusPrefetch, AStalledHelperDoesNotHoldUpTheMainThread) {
    TempDir dir;
    main_thread_id = std::this_thread::get_id();
    gate_open = false;
    gate_started = 0;
    StatusPrefetch prefetch(0, &helper_gated_query, 4);
    prefetch.ensure_helpers(1);
    const int fd = open_directory(dir.path());
    const PrefetchTicket ticket = queue_name(prefetch, fd, "7");
    prefetch.publish();
    for (int i = 0; i < 20000 && gate_started.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(gate_started.load(), 1);
    FileStatus status;
    ASSERT_EQ(prefetch.take(ticket, fd, status), 0);  // returns while the helper is stuck
    EXPECT_EQ(status.size(), 7u);
    EXPECT_EQ(prefetch.run_by_main(), 1u);
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    prefetch.close_handle(fd);
    EXPECT_TRUE(is_open(fd));  // the stuck helper still uses it
    gate_open = true;
    prefetch.cancel_all();
    EXPECT_FALSE(is_open(fd));
}

std::uint64_t inode_of_handle(int fd) {
    struct stat st {};
    check(::fstat(fd, &st) == 0, "fstat");
    return st.st_ino;
}

std::uint64_t inode_of_path(const std::string& path) {
    struct stat st {};
    check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    return st.st_ino;
}

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Room for what take_open() copies, and what it said of it.
struct Listing {
    std::vector<char> bytes = std::vector<char>(StatusPrefetch::kListingAhead);
    StatusPrefetch::ListedAhead listed;

    // The names listed, sorted, without "." and "..".
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (std::size_t pos = 0; pos < listed.bytes;) {
            const auto* record = reinterpret_cast<const dirent64*>(bytes.data() + pos);
            pos += record->d_reclen;
            const std::string name = record->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

int take_open(StatusPrefetch& prefetch, PrefetchTicket ticket, int& error, Listing& listing) {
    return prefetch.take_open(ticket, error, listing.bytes.data(), listing.bytes.size(),
                              listing.listed);
}

// Where queries are round trips, subdirectories are opened ahead: the handle a helper opened is
// the directory of that name, a failed opening gives its error, and an opening no helper got to
// (or one that ran out of descriptors) is left to the caller. Never on a local file system.
TEST(StatusPrefetch, DirectoriesOpenedAheadAreTheNamedOnes) {
    TempDir dir;
    dir.dir("sub");
    dir.file("sub/inner");
    dir.dir("sub/deeper");
    dir.file("file");
    check(::symlink("sub", dir.at("link").c_str()) == 0, "symlink");
    const int fd = open_directory(dir.path());
    const std::size_t baseline = testing::open_descriptor_count();

    StatusPrefetch local(0, &fake_query);
    local.ensure_helpers(1);
    EXPECT_EQ(local.queue_open(fd, "sub", 3, kOpenFlags), kNoTicket);

    StatusPrefetch prefetch(0, &fake_query);
    prefetch.ensure_helpers(2);
    prefetch.treat_as_latency_bound();
    const struct {
        const char* name;
        int error;  // 0: opened
    } cases[] = {{"sub", 0}, {"missing", ENOENT}, {"file", ENOTDIR}, {"link", ENOTDIR}};
    for (const auto& c : cases) {
        // A helper may not have got to it when it is taken (then the caller is told to open it
        // itself): queue it again until one has.
        int opened = StatusPrefetch::kNotOpened;
        int error = 0;
        Listing listing;
        for (int round = 0; round < 1000 && opened == StatusPrefetch::kNotOpened; ++round) {
            const PrefetchTicket ticket =
                prefetch.queue_open(fd, c.name, std::strlen(c.name), kOpenFlags);
            ASSERT_NE(ticket, kNoTicket) << c.name;
            prefetch.publish();
            std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 0 : 5));
            opened = take_open(prefetch, ticket, error, listing);
        }
        if (c.error == 0) {
            ASSERT_GE(opened, 0) << c.name;
            EXPECT_EQ(inode_of_handle(opened), inode_of_path(dir.at(c.name)));
            // Its listing was read ahead to its end, and the handle has nothing more to give.
            EXPECT_TRUE(listing.listed.ended);
            EXPECT_EQ(listing.listed.error, 0);
            EXPECT_EQ(listing.names(), (std::vector<std::string>{"deeper", "inner"}));
            char rest[1024];
            EXPECT_EQ(::syscall(SYS_getdents64, opened, rest, sizeof rest), 0);
            ::close(opened);
        } else {
            EXPECT_EQ(opened, -1) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
    EXPECT_EQ(prefetch.opened_by_helpers(), 1u);

    // Not yet published, so no helper has it: the caller opens it itself.
    const PrefetchTicket unpublished = prefetch.queue_open(fd, "sub", 3, kOpenFlags);
    int error = 0;
    Listing listing;
    EXPECT_EQ(take_open(prefetch, unpublished, error, listing), StatusPrefetch::kNotOpened);
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
    ::close(fd);
}

// A handle opened ahead that the walk does not take is closed: when released, when the walk runs
// out of descriptors (the opening is then left to the walk), and when everything is cancelled.
TEST(StatusPrefetch, HandlesOpenedAheadAndNotTakenAreClosed) {
    TempDir dir;
    for (const char* name : {"a", "b", "c", "d"}) dir.dir(name);
    const int fd = open_directory(dir.path());
    const std::size_t baseline = testing::open_descriptor_count();
    StatusPrefetch prefetch(0, &fake_query);
    prefetch.ensure_helpers(2);
    prefetch.treat_as_latency_bound();
    std::vector<PrefetchTicket> tickets;
    for (const char* name : {"a", "b", "c", "d"})
        tickets.push_back(prefetch.queue_open(fd, name, 1, kOpenFlags));
    prefetch.publish();
    for (int i = 0; i < 20000 && testing::open_descriptor_count() < baseline + 4; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(testing::open_descriptor_count(), baseline + 4);  // all four opened ahead

    prefetch.release(tickets[0]);
    EXPECT_EQ(testing::open_descriptor_count(), baseline + 3);
    EXPECT_TRUE(prefetch.release_kept_handles());
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
    int error = 0;
    Listing listing;
    EXPECT_EQ(take_open(prefetch, tickets[1], error, listing), StatusPrefetch::kNotOpened);

    const PrefetchTicket again = prefetch.queue_open(fd, "a", 1, kOpenFlags);
    prefetch.publish();
    for (int i = 0; i < 20000 && testing::open_descriptor_count() < baseline + 1; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_NE(again, kNoTicket);
    prefetch.cancel_all();
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
    ::close(fd);
}

// Opens name ahead and waits until its listing can be looked at (which this does).
PrefetchTicket open_and_look(StatusPrefetch& prefetch, int fd, const char* name) {
    const PrefetchTicket ticket = prefetch.queue_open(fd, name, std::strlen(name), kOpenFlags);
    check(ticket != kNoTicket, "queue_open");
    prefetch.publish();
    const char* bytes = nullptr;
    std::size_t size = 0;
    StatusPrefetch::AheadListing look = StatusPrefetch::AheadListing::NotYet;
    for (int i = 0; i < 100000 && look == StatusPrefetch::AheadListing::NotYet; ++i) {
        look = prefetch.listing_ahead(ticket, bytes, size);
        if (look == StatusPrefetch::AheadListing::NotYet)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    check(look == StatusPrefetch::AheadListing::Listed, "listing read ahead");
    check(size > 0, "listing bytes");
    return ticket;
}

// Queries and openings queued ahead in a directory opened ahead go to the walk's own calls for
// the same names there, in the same order; anything else leaves none of them behind.
TEST(StatusPrefetch, WorkQueuedAheadGoesToTheWalksOwnCallsInItsOrder) {
    TempDir dir;
    dir.dir("sub/30");
    for (const char* name : {"sub/10", "sub/20"}) dir.file(name);
    const int fd = open_directory(dir.path());
    const std::size_t baseline = testing::open_descriptor_count();
    StatusPrefetch prefetch(0, &fake_query);
    prefetch.ensure_helpers(2);
    prefetch.treat_as_latency_bound();
    const auto queue_three_ahead = [&](PrefetchTicket opening) {
        EXPECT_TRUE(prefetch.queue_ahead(opening, "10", 2));
        EXPECT_TRUE(prefetch.queue_ahead(opening, "20", 2));
        EXPECT_TRUE(prefetch.queue_ahead(opening, "30", 2, kOpenFlags));
        prefetch.publish();
    };
    int error = 0;
    Listing listing;
    FileStatus status;

    // In order: each call gets the ticket queued ahead, with its own result.
    PrefetchTicket opening = open_and_look(prefetch, fd, "sub");
    const char* bytes = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(prefetch.listing_ahead(opening, bytes, size), StatusPrefetch::AheadListing::Nothing);
    queue_three_ahead(opening);
    int sub = take_open(prefetch, opening, error, listing);
    ASSERT_GE(sub, 0);
    for (const int size_wanted : {10, 20}) {
        const std::string name = std::to_string(size_wanted);
        const PrefetchTicket ticket = queue_name(prefetch, sub, name);
        ASSERT_EQ(prefetch.take(ticket, sub, status), 0);
        EXPECT_EQ(status.size(), static_cast<std::uint64_t>(size_wanted));
        EXPECT_EQ(status.stx.stx_ino, static_cast<__u64>(sub));  // queried on the handle taken
    }
    const PrefetchTicket deeper = prefetch.queue_open(sub, "30", 2, kOpenFlags);
    // A helper opens it in its own time (taken before, the caller is told to open it itself).
    for (int i = 0; i < 100000 && prefetch.listing_ahead(deeper, bytes, size) ==
                                      StatusPrefetch::AheadListing::NotYet;
         ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int deeper_fd = take_open(prefetch, deeper, error, listing);
    ASSERT_GE(deeper_fd, 0);
    EXPECT_EQ(inode_of_handle(deeper_fd), inode_of_path(dir.at("sub/30")));
    EXPECT_EQ(prefetch.queued_ahead_taken(), 3u);
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    ::close(deeper_fd);
    prefetch.close_handle(sub);

    // Out of order: the call is queued anew, and the rest queued ahead is dropped.
    opening = open_and_look(prefetch, fd, "sub");
    queue_three_ahead(opening);
    sub = take_open(prefetch, opening, error, listing);
    ASSERT_GE(sub, 0);
    const PrefetchTicket anew = queue_name(prefetch, sub, "20");
    EXPECT_EQ(prefetch.tickets_held(), 1u);
    ASSERT_EQ(prefetch.take(anew, sub, status), 0);
    EXPECT_EQ(status.size(), 20u);
    EXPECT_EQ(prefetch.queued_ahead_taken(), 3u);

    // Closing the handle with work queued ahead still unclaimed by the walk drops that work.
    prefetch.close_handle(sub);
    opening = open_and_look(prefetch, fd, "sub");
    queue_three_ahead(opening);
    sub = take_open(prefetch, opening, error, listing);
    ASSERT_GE(sub, 0);
    prefetch.close_handle(sub);
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    EXPECT_FALSE(is_open(sub));

    // An opening released before the walk took it takes its work queued ahead with it.
    opening = open_and_look(prefetch, fd, "sub");
    queue_three_ahead(opening);
    prefetch.release(opening);
    EXPECT_EQ(prefetch.tickets_held(), 0u);

    // And cancelling everything leaves nothing either.
    opening = open_and_look(prefetch, fd, "sub");
    queue_three_ahead(opening);
    prefetch.cancel_all();
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    EXPECT_EQ(prefetch.queued_ahead_taken(), 3u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
    ::close(fd);
}

TEST(StatusPrefetch, AHandleStaysOpenUntilItsLastTicketIsFreed) {
    TempDir dir;
    StatusPrefetch prefetch(0, &fake_query, 2);
    prefetch.ensure_helpers(1);
    const int a = open_directory(dir.path());
    const int b = open_directory(dir.path());
    const int c = open_directory(dir.path());
    const PrefetchTicket ta = queue_name(prefetch, a, "1");
    const PrefetchTicket tb1 = queue_name(prefetch, b, "2");
    const PrefetchTicket tb2 = queue_name(prefetch, b, "3");
    prefetch.publish();

    prefetch.close_handle(c);  // no ticket uses it: closed at once
    EXPECT_FALSE(is_open(c));
    prefetch.close_handle(a);
    prefetch.close_handle(b);
    EXPECT_TRUE(is_open(a));
    EXPECT_TRUE(is_open(b));
    EXPECT_EQ(prefetch.kept_handles(), 2u);

    FileStatus status;
    ASSERT_EQ(prefetch.take(ta, -1, status), 0);
    EXPECT_EQ(status.stx.stx_ino,
              static_cast<std::uint64_t>(a));  // ran on the handle it was queued with
    EXPECT_FALSE(is_open(a));
    prefetch.cancel(tb1);
    EXPECT_TRUE(is_open(b));
    ASSERT_EQ(prefetch.take(tb2, -1, status), 0);
    EXPECT_EQ(status.size(), 3u);
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(prefetch.kept_handles(), 0u);
}

TEST(StatusPrefetch, BeyondTheHandleLimitTheCloseWaitsForTheRunningQuery) {
    TempDir dir;
    gate_open = false;
    gate_started = 0;
    StatusPrefetch prefetch(0, &gated_query, 0);
    prefetch.ensure_helpers(1);
    const int old_fd = open_directory(dir.path());
    std::vector<PrefetchTicket> tickets;
    for (int i = 0; i < 5; ++i) tickets.push_back(queue_name(prefetch, old_fd, std::to_string(i)));
    prefetch.publish();
    for (int i = 0; i < 20000 && gate_started.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(gate_started.load(), 1);  // the helper holds the first query
    std::atomic<bool> closed{false};
    std::thread opener([&closed] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(closed.load());  // still waiting for the running query
        gate_open = true;
    });
    prefetch.close_handle(old_fd);
    closed = true;
    opener.join();
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_EQ(prefetch.kept_handles(), 0u);
    const int new_fd = open_directory(dir.path());
    FileStatus status;
    ASSERT_EQ(prefetch.take(tickets[0], new_fd, status), 0);
    EXPECT_EQ(status.stx.stx_ino, static_cast<std::uint64_t>(old_fd));  // finished before the close
    for (int i = 1; i < 5; ++i) {
        // Either a helper ran it before the close, or it runs now on the handle given.
        ASSERT_EQ(prefetch.take(tickets[static_cast<std::size_t>(i)], new_fd, status), 0);
        EXPECT_EQ(status.size(), static_cast<std::uint64_t>(i));
        EXPECT_TRUE(status.stx.stx_ino == static_cast<std::uint64_t>(old_fd) ||
                    status.stx.stx_ino == static_cast<std::uint64_t>(new_fd));
    }
    ::close(new_fd);
}

// Real queries on a handle closed while helpers race through them, its number at once taken by
// an empty directory: a helper that used the number after the close would find nothing there.
TEST(StatusPrefetch, NoQueryRunsOnAClosedHandleWhoseNumberWasReused) {
    TempDir dir;
    dir.dir("files");
    dir.dir("empty");
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) {
        names.push_back(std::to_string(i));
        names.back().insert(0, 1, 'f');
        make_file(dir.at("files/" + names.back()), i);
    }
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(limit);
        StatusPrefetch prefetch(status_mask_for(TimeAttribute::Modified), &query_status, limit);
        prefetch.ensure_helpers(8);
        const int fd = open_directory(dir.at("files"));
        std::vector<PrefetchTicket> tickets;
        for (const std::string& name : names) tickets.push_back(queue_name(prefetch, fd, name));
        prefetch.publish();
        prefetch.close_handle(fd);
        const int impostor = open_directory(dir.at("empty"));
        const int reopened = open_directory(dir.at("files"));
        for (std::size_t i = 0; i < names.size(); ++i) {
            FileStatus status;
            ASSERT_EQ(prefetch.take(tickets[i], reopened, status), 0) << names[i];
            EXPECT_EQ(status.size(), i);
        }
        ::close(impostor);
        ::close(reopened);
    }
}

TEST(StatusPrefetch, ReleasingKeptHandlesAndCancellingAllCloseEverything) {
    TempDir dir;
    StatusPrefetch prefetch(0, &fake_query, 8);
    prefetch.ensure_helpers(2);
    std::vector<int> fds;
    std::vector<PrefetchTicket> tickets;
    for (int i = 0; i < 4; ++i) {
        fds.push_back(open_directory(dir.path()));
        tickets.push_back(queue_name(prefetch, fds.back(), std::to_string(i)));
        tickets.push_back(queue_name(prefetch, fds.back(), "x"));
        prefetch.close_handle(fds.back());
    }
    prefetch.publish();
    EXPECT_EQ(prefetch.kept_handles(), 4u);
    EXPECT_TRUE(prefetch.release_kept_handles());
    EXPECT_FALSE(prefetch.release_kept_handles());
    for (int fd : fds) EXPECT_FALSE(is_open(fd));
    // The tickets still answer: from a helper's finished run or, dropped, on the given handle.
    const int fd = open_directory(dir.path());
    FileStatus status;
    EXPECT_EQ(prefetch.take(tickets[0], fd, status), 0);
    EXPECT_EQ(status.size(), 0u);
    EXPECT_EQ(prefetch.take(tickets[1], fd, status), ENOENT);
    prefetch.cancel_all();
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    ::close(fd);
}

// Many helpers, the main thread taking, cancelling and queueing in random interleavings, slots
// reused thousands of times over: every take must still answer for its own entry.
TEST(StatusPrefetch, RandomInterleavingsNeverMixResults) {
    std::mt19937 random(12);
    auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    StatusPrefetch prefetch(0, &fake_query, 4);
    prefetch.ensure_helpers(8);
    struct Held {
        PrefetchTicket ticket;
        std::uint64_t number;
        int fd;
    };
    std::vector<Held> held;
    std::uint64_t next = 0;
    std::size_t taken = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::size_t burst = below(40);
        for (std::size_t i = 0; i < burst; ++i) {
            const int fd =
                static_cast<int>(100 + random() % 3);  // numbers only: fake_query opens nothing
            const std::string name = std::to_string(next);
            const PrefetchTicket ticket = prefetch.queue(fd, name.c_str(), name.size());
            if (ticket != kNoTicket) held.push_back({ticket, next, fd});
            ++next;
        }
        if (below(2) == 0) prefetch.publish();
        const std::size_t consume = below(held.size() + 1);
        for (std::size_t i = 0; i < consume; ++i) {
            const Held h = held.front();
            held.erase(held.begin());
            if (below(5) == 0) {
                prefetch.cancel(h.ticket);
                continue;
            }
            FileStatus status;
            ASSERT_EQ(prefetch.take(h.ticket, h.fd, status), 0);
            ASSERT_EQ(status.size(), h.number);
            ASSERT_EQ(status.stx.stx_ino, static_cast<std::uint64_t>(h.fd));
            ++taken;
        }
    }
    prefetch.cancel_all();
    EXPECT_EQ(prefetch.tickets_held(), 0u);
    EXPECT_GT(taken, 100000u);
    EXPECT_GT(prefetch.taken_from_helpers(), 0u);
}

}  // namespace
}  // namespace mordavine
