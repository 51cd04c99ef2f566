// The walker with a read-ahead: the same items in the same order with the same statuses as on
// the walk's thread alone, on a local plan and on the latency-bound one (directories opened,
// listed and queried ahead), with a selection that wants every status, the program's own, and
// one by name; handles within 10 plus the read-ahead's limit, none left open nor any slot held
// after a walk ends or is stopped; no directory read ahead before its own status when that
// status carries the access time; and a mount crossed judged by its own file system.
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "engine/walker.hpp"
#include "search/attributes.hpp"
#include "search/candidate_selection.hpp"
#include "support/fault_plan.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/search_fixture.hpp"
#include "support/selecting_sink.hpp"

namespace mordavine {
namespace {

using testing::check;
using testing::TempDir;

// Joins the words with single spaces (streams rather than operator+, which g++ 12 at -O3 warns
// about falsely).
template <class... Words>
std::string words(const Words&... w) {
    std::ostringstream out;
    ((out << w << ' '), ...);
    std::string text = out.str();
    text.pop_back();
    return text;
}

std::string numbered(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

// Records every item as text; selects with the selection given (every status when none).
class TextSink final : public testing::SelectingSink {
  public:
    explicit TextSink(const EntrySelector* selection = nullptr) : SelectingSink(selection) {}
    std::vector<std::string> texts;
    std::function<bool(const WalkEntry&)> on_entry;
    // Access times change as walks list directories: only a test of them records them.
    bool access_times = false;

    bool entry(const WalkEntry& entry) override {
        if (entry.status_error != 0)
            texts.push_back(words(entry.depth, entry.path, "error", entry.status_error));
        else if (entry.status == nullptr)
            texts.push_back(words(entry.depth, entry.path, "listed", int{entry.type}));
        else
            texts.push_back(words(entry.depth, entry.path, "mode", entry.status->mode(), "size",
                                  entry.status->size(), "mtime", entry.status->stx.stx_mtime.tv_sec,
                                  access_times ? entry.status->stx.stx_atime.tv_sec : 0));
        return on_entry ? on_entry(entry) : true;
    }
    void error(const WalkError& error) override {
        texts.push_back(words("error", static_cast<int>(error.kind), error.path));
    }
    void waiting(const WalkCounts&, std::string_view directory) override {
        waited_in.emplace_back(directory);
    }
    std::vector<std::string> waited_in;  // the directory of each waiting() call
};

// A directory below a TempDir, to build a tree in as in the TempDir itself.
struct Below {
    const TempDir& tmp;
    std::string relative;
    std::string path() const { return tmp.at(relative); }
    std::string dir(const std::string& r) const { return tmp.dir(relative + "/" + r); }
    std::string file(const std::string& r, const std::string& content = "") const {
        return tmp.file(relative + "/" + r, content);
    }
};

// A 30-deep chain with 300 files at each level (so that the read-ahead holds entries of
// directories whose handles the walk closes), a wide directory of 2000, 40 sibling directories
// (one a link to another), and a chain of single directories 40 deep. A third of the files
// under a sanitizer: the read-ahead then spans even more levels of the chain. Root is a TempDir,
// or a directory below one.
template <class Root>
void make_tree(const Root& tmp) {
    constexpr int per_level = sized_for_build(300, 100);
    testing::make_chain(tmp.path(), 30, "level", [](int fd, std::size_t level) {
        for (int i = 0; i < per_level; ++i)
            testing::make_file_at(fd, numbered("f", i).c_str(),
                                  1000 + static_cast<long long>(level), 0, static_cast<off_t>(i));
    });
    tmp.dir("wide");
    for (int i = 0; i < sized_for_build(2000, 700); ++i)
        tmp.file(numbered("wide/w", i), std::string(static_cast<std::size_t>(i % 7), 'x'));
    tmp.dir("branches");
    for (int i = 0; i < 40; ++i) {
        tmp.dir(numbered("branches/b", i));
        tmp.file(numbered("branches/b", i) + "/one", "1");
        tmp.file(numbered("branches/b", i) + "/two", "22");
    }
    check(::symlink("b1", (tmp.path() + "/branches/link").c_str()) == 0, "symlink");
    testing::make_chain(tmp.dir("single"), 40, "d",
                        [](int fd, std::size_t) { testing::make_file_at(fd, "f", 1, 0); });
}

// Equal item lists, or the first place where they part.
void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    const auto [at, at_expected] =
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (at == got.end() && at_expected == expected.end()) return;
    ADD_FAILURE() << "items part at " << (at - got.begin()) << " of " << got.size() << " ("
                  << expected.size()
                  << " expected): " << (at != got.end() ? *at : std::string("(end)"))
                  << " instead of "
                  << (at_expected != expected.end() ? *at_expected : std::string("(end)"));
}

enum class Select : std::uint8_t { Everything, Program, ByName };

struct Mode {
    const char* name;
    bool latency_bound;
    Select select;
    bool xdev;
};
constexpr Mode kModes[] = {
    {"local", false, Select::Everything, false},
    {"latency, every status", true, Select::Everything, false},
    {"latency, the program's selection", true, Select::Program, false},
    {"latency, by name", true, Select::ByName, false},
    {"latency, xdev", true, Select::Program, true},
};

const unsigned kMask = status_mask_for(TimeAttribute::Modified);

// The configuration behind a mode's selection: the program's (directories offered on their
// listed type), with an include expression for the selection by name.
Cfg cfg_for(const Mode& mode) {
    Cfg cfg = testing::make_cfg({});
    cfg.xdev = mode.xdev;
    if (mode.select == Select::ByName) cfg.include = testing::compile_regex("f1|w2|one|level2");
    return cfg;
}

// A walk with a read-ahead of the given extra-handle limit and helpers, set up for a mode.
struct ReadAheadWalk {
    ReadAheadWalk(const Mode& mode, std::size_t limit, unsigned helpers, unsigned mask = kMask,
                  StatusQuery query = &query_status,
                  ReadAhead::FileSystemProbe kind_of = &file_system_kind_of, bool progress = false)
        : cfg(cfg_for(mode)),
          selection(cfg),
          read_ahead(mask, query, limit, kind_of),
          walker(WalkOptions{mode.xdev, mask, &read_ahead, progress}),
          sink(mode.select == Select::Everything ? nullptr : &selection) {
        read_ahead.ensure_helpers(helpers);
        if (mode.latency_bound) read_ahead.treat_as_latency_bound();
    }
    Cfg cfg;
    CandidateSelection selection;
    ReadAhead read_ahead;
    Walker walker;  // declared after the read-ahead, so that it is destroyed first
    TextSink sink;
};

std::vector<std::string> walk_alone(const std::string& start, const Mode& mode,
                                    unsigned mask = kMask) {
    const Cfg cfg = cfg_for(mode);
    const CandidateSelection selection(cfg);
    Walker walker(WalkOptions{mode.xdev, mask, nullptr});
    TextSink sink(mode.select == Select::Everything ? nullptr : &selection);
    sink.access_times = mask == status_mask_for(TimeAttribute::Accessed);
    check(walker.walk(start, sink), "walk");
    return sink.texts;
}

TEST(WalkerReadAhead, SameItemsAndStatusesWithHandlesBounded) {
    TempDir tmp;
    make_tree(tmp);
    const std::size_t baseline = testing::open_descriptor_count();
    for (const Mode& mode : kModes) {
        const std::vector<std::string> expected = walk_alone(tmp.path(), mode);
        std::size_t opened_ahead = 0;
        for (std::size_t limit : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
            for (unsigned helpers : {1u, 8u, 64u}) {
                SCOPED_TRACE(words(mode.name, "limit", limit, "helpers", helpers));
                ReadAheadWalk run(mode, limit, helpers);
                // Sampled at each entry, exactly: work of helpers that keeps a handle open after
                // the walk let go of it (a query it gave up waiting for, a child opened from it)
                // counts against the read-ahead's window like any handle of its own.
                std::size_t most_open = 0;
                std::string when_most;  // the descriptors open when the bound was passed
                const std::size_t bound = kMaxOpenDirectories + limit;
                run.sink.on_entry = [&](const WalkEntry& entry) {
                    const std::size_t open = testing::open_descriptor_count() - baseline;
                    if (open > bound && most_open <= bound)
                        when_most = std::string(entry.path) + "\n" + testing::open_descriptors();
                    most_open = std::max(most_open, open);
                    return true;
                };
                ASSERT_TRUE(run.walker.walk(tmp.path(), run.sink));
                expect_same(run.sink.texts, expected);
                EXPECT_LE(most_open, bound) << when_most;
                EXPECT_EQ(testing::open_descriptor_count(), baseline);
                EXPECT_EQ(run.read_ahead.pool().free_slots(), QueryPool::kCapacity);
                opened_ahead += run.read_ahead.directories_opened_ahead();
                // Directories are opened ahead only where queries are round trips.
                if (!mode.latency_bound) {
                    EXPECT_EQ(run.read_ahead.directories_opened_ahead(), 0u);
                }
            }
        }
        if (mode.latency_bound) {
            EXPECT_GT(opened_ahead, 0u) << mode.name;
        }
    }
}

TEST(WalkerReadAhead, AStoppedWalkLeavesNoQueryAndNoHandle) {
    TempDir tmp;
    make_tree(tmp);
    const std::size_t baseline = testing::open_descriptor_count();
    for (const Mode& mode : kModes) {
        const std::size_t items = walk_alone(tmp.path(), mode).size();
        for (const std::size_t stop_at : {std::size_t{5}, items / 3, items - 2}) {
            SCOPED_TRACE(words(mode.name, "stop at", stop_at));
            ReadAheadWalk run(mode, 64, 8);
            run.sink.on_entry = [&](const WalkEntry&) { return run.sink.texts.size() < stop_at; };
            ASSERT_FALSE(run.walker.walk(tmp.path(), run.sink));
            EXPECT_EQ(run.read_ahead.pool().free_slots(), QueryPool::kCapacity);
            EXPECT_EQ(testing::open_descriptor_count(), baseline);
        }
    }
}

// Each status query runs once, whoever runs it: a walk makes as many as the walk alone, but for
// those the walk ran again itself rather than wait for a helper that had lost its core (counted
// as run twice). That holds for the query a walk runs ahead of its turn to learn whether a
// directory may be searched too, which a helper may come to meanwhile.
TEST(WalkerReadAhead, EachStatusQueryRunsOnce) {
    TempDir tmp;
    make_tree(tmp);
    constexpr int kRounds = sized_for_build(6, 2);
    for (const Mode& mode : kModes) {
        testing::FaultPlan counting(SystemCallFault{});
        const std::vector<std::string> expected = walk_alone(tmp.path(), mode);
        const std::uint64_t alone = system_call_count(SystemCall::Statx);
        for (unsigned helpers : {8u, 64u}) {
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(words(mode.name, "helpers", helpers, "round", round));
                ReadAheadWalk run(mode, 64, helpers);
                counting.plan(SystemCallFault{});
                ASSERT_TRUE(run.walker.walk(tmp.path(), run.sink));
                expect_same(run.sink.texts, expected);
                EXPECT_EQ(system_call_count(SystemCall::Statx),
                          alone + run.read_ahead.pool().run_twice());
            }
        }
    }
}

// With the descriptor limit just above what a walk on one thread needs, the handles of the
// read-ahead (and those its queued queries keep open) fill it; the walk must then have them
// given up rather than fail an opening.
TEST(WalkerReadAhead, HandlesGiveWayAtTheDescriptorLimit) {
    TempDir tmp;
    make_tree(tmp);
    std::size_t given_back = 0;
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
            const std::vector<std::string> expected = walk_alone(tmp.path(), mode);
            // The lowest ceiling under which 12 descriptor numbers are free: the walk's 10 and 2.
            auto open_below = [](int ceiling) {
                int open = 0;
                for (int fd = 0; fd < ceiling; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
                return open;
            };
            int ceiling = 0;
            while (ceiling - open_below(ceiling) < static_cast<int>(kMaxOpenDirectories) + 2)
                ++ceiling;
            const rlimit limit{static_cast<rlim_t>(ceiling), static_cast<rlim_t>(ceiling)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
            ReadAheadWalk run(mode, 64, 2);
            if (!run.walker.walk(tmp.path(), run.sink)) return 4;
            const std::string report = run.sink.texts == expected ? "same" : "differs";
            const std::string text = words(report, run.read_ahead.handles_given_back());
            if (::write(out, text.data(), text.size()) < 0) return 5;
            return 0;
        });
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::istringstream in(outcome.out);
        std::string same;
        std::size_t gave = 0;
        in >> same >> gave;
        EXPECT_EQ(same, "same");
        given_back += gave;
    }
    EXPECT_GT(given_back, 0u);  // the limit was reached, and the walk went on past it
}

// Listing a directory sets its access time (relatime does when it is older than the
// modification time). A directory's own status, read for -a accessed with directories as
// candidates, must show the time from before the walk listed it, as on one thread: no helper may
// open or list a directory ahead before that status is read. The status queries of directories
// are slowed down here, so that a read-ahead that did not wait would get there first.
const long long kOldAccess = 946684800;  // 2000-01-01

int slow_directory_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    if (name[0] == 'd') std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return query_status(dir_fd, name, mask, status);
}

// Every directory of the tree, the start and the probe too: a walk that lists one sets its
// access time, and whether a later walk sees the same one would otherwise depend on whether a
// second has passed since the tree was made.
void age_access_times(const TempDir& tmp, int dirs) {
    const timespec times[2] = {{static_cast<time_t>(kOldAccess), 0}, {0, UTIME_OMIT}};
    const auto age = [&](const std::string& path) {
        check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat");
    };
    age(tmp.path());
    age(tmp.at("probe"));
    for (int i = 0; i < dirs; ++i) age(tmp.at(numbered("d", i)));
}

TEST(WalkerReadAhead, WithAccessTimesNoDirectoryIsReadAheadBeforeItsOwnStatus) {
    TempDir tmp;
    constexpr int kDirs = 24;
    for (int i = 0; i < kDirs; ++i) tmp.file(numbered("d", i) + "/inside");
    tmp.file("probe/inside");
    const timespec old[2] = {{static_cast<time_t>(kOldAccess), 0}, {0, UTIME_OMIT}};
    check(::utimensat(AT_FDCWD, tmp.at("probe").c_str(), old, 0) == 0, "utimensat");
    walk_alone(tmp.at("probe"), kModes[0]);
    struct stat st {};
    check(::stat(tmp.at("probe").c_str(), &st) == 0, "stat");
    if (st.st_atime == kOldAccess) GTEST_SKIP() << "listing sets no access time here";

    const unsigned mask = status_mask_for(TimeAttribute::Accessed);
    const Mode every{"latency, every status", true, Select::Everything, false};
    age_access_times(tmp, kDirs);
    const std::vector<std::string> expected = walk_alone(tmp.path(), every, mask);
    const std::string old_time = words("", kOldAccess);
    std::size_t old_times = 0;
    for (const std::string& text : expected) old_times += text.ends_with(old_time);
    ASSERT_EQ(old_times, static_cast<std::size_t>(kDirs + 2));  // with the start and the probe
    // Whether helpers get to a directory before the walk does is a matter of timing (on a busy
    // machine they may not run at all for a while): walks are repeated until some did, each
    // compared in full.
    std::size_t opened_ahead = 0;
    for (int attempt = 0; attempt < 20 && opened_ahead == 0; ++attempt) {
        const unsigned helpers = attempt % 2 == 0 ? 16u : 2u;
        SCOPED_TRACE(words("helpers", helpers, "attempt", attempt));
        age_access_times(tmp, kDirs);
        ReadAheadWalk run(every, 64, helpers, mask, &slow_directory_query);
        run.sink.access_times = true;
        // The walk dwells on each directory's entry (its own queries, when it runs them, are
        // quick), so that helpers, even on a busy machine, get a core to read ahead meanwhile.
        run.sink.on_entry = [](const WalkEntry& entry) {
            if (entry.status != nullptr && entry.status->is_directory())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return true;
        };
        ASSERT_TRUE(run.walker.walk(tmp.path(), run.sink));
        expect_same(run.sink.texts, expected);
        opened_ahead += run.read_ahead.directories_opened_ahead();
    }
    EXPECT_GT(opened_ahead, 0u);  // directories were read ahead, once their statuses were in
}

// A mount below the start whose own status is read first (as with directories as candidates)
// must be judged by its own file system, not by its parent's: /dev/pts is one, and a probe that
// takes its kind for a latency-bound one shows which handle was asked.
FileSystemKind devpts_is_remote(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) == 0 && info.f_type == DEVPTS_SUPER_MAGIC)
        return FileSystemKind::LatencyBound;
    return FileSystemKind::Local;
}

TEST(WalkerReadAhead, AMountCrossedIsJudgedByItsOwnFileSystem) {
    struct statfs dev {};
    struct statfs pts {};
    if (::statfs("/dev", &dev) != 0 || ::statfs("/dev/pts", &pts) != 0 ||
        pts.f_type != DEVPTS_SUPER_MAGIC || dev.f_type == DEVPTS_SUPER_MAGIC)
        GTEST_SKIP() << "no devpts mount below /dev here";
    for (const Select select : {Select::Everything, Select::Program}) {
        SCOPED_TRACE(select == Select::Everything ? "every status" : "the program's selection");
        const Mode mode{"local", false, select, false};
        const Cfg cfg = cfg_for(mode);
        const CandidateSelection selection(cfg);
        ReadAhead read_ahead(kMask, &query_status, 64, &devpts_is_remote);
        read_ahead.ensure_helpers(1);  // a walk alone reads nothing ahead on any mount
        Walker walker(WalkOptions{false, kMask, &read_ahead});
        TextSink sink(select == Select::Everything ? nullptr : &selection);
        ASSERT_TRUE(walker.walk("/dev", sink));
        EXPECT_TRUE(read_ahead.latency_bound()) << "/dev/pts was taken for local";
    }
}

// The mixed mode: a walk that starts on a local file system (helpers run the queries of its
// pieces off the hand-over stack) and crosses into a latency-bound mount (helpers read ahead
// from then on, while tickets of the pieces above are still queued, and stale ones may still be
// popped). A tmpfs mounted below the start, in a mount namespace of a child's own, stands in for
// the latency-bound one: the probe says so of its device.
std::uint64_t latency_bound_dev = 0;

FileSystemKind mount_is_latency_bound(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == latency_bound_dev)
        return FileSystemKind::LatencyBound;
    return FileSystemKind::Local;
}

TEST(WalkerReadAhead, AWalkCrossingIntoALatencyBoundMountMatchesTheWalkAlone) {
    TempDir tmp;
    for (const char* local : {"a", "b", "c"}) {
        tmp.dir(local);
        for (int i = 0; i < sized_for_build(400, 150); ++i)
            tmp.file(std::string(local) + "/" + numbered("f", i),
                     std::string(static_cast<std::size_t>(i % 5), 'x'));
        tmp.dir(std::string(local) + "/sub");
        tmp.file(std::string(local) + "/sub/inner", "1");
    }
    tmp.dir("m");
    const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", tmp.at("m").c_str(), "tmpfs", 0, "size=64m") != 0)
            return 3;
        struct stat st {};
        if (::stat(tmp.at("m").c_str(), &st) != 0) return 4;
        latency_bound_dev = st.st_dev;
        make_tree(Below{tmp, "m"});
        std::string report;
        for (const Select select : {Select::Everything, Select::Program}) {
            const Mode mode{"mixed", false, select, false};
            const std::vector<std::string> expected = walk_alone(tmp.path(), mode);
            for (unsigned helpers : {2u, 9u, 64u}) {
                for (int round = 0; round < sized_for_build(3, 1); ++round) {
                    ReadAheadWalk run(mode, 64, helpers, kMask, &query_status,
                                      &mount_is_latency_bound);
                    if (!run.walker.walk(tmp.path(), run.sink)) return 5;
                    const bool crossed = run.read_ahead.latency_bound();
                    const bool same = run.sink.texts == expected;
                    report +=
                        words(select == Select::Everything ? "every" : "program", helpers,
                              crossed ? "crossed" : "local", same ? "same" : "differs",
                              run.read_ahead.directories_opened_ahead() > 0 ? "ahead" : "none");
                    report += '\n';
                }
            }
        }
        return ::write(out, report.data(), report.size()) < 0 ? 6 : 0;
    });
    if (outcome.status == 3) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream lines(outcome.out);
    std::size_t walks = 0;
    for (std::string line; std::getline(lines, line); ++walks) {
        EXPECT_NE(line.find(" crossed "), std::string::npos) << line;
        EXPECT_NE(line.find(" same "), std::string::npos) << line;
        EXPECT_NE(line.find(" ahead"), std::string::npos) << line;  // read ahead below the mount
    }
    EXPECT_EQ(walks, 2u * 3u * static_cast<std::size_t>(sized_for_build(3, 1)));
}

// A helper whose allocation fails (for a node, a handle, a reader, or a listing piece before or
// after the call that took its entries, which are then given back) stops after handing back
// what it held: the walk and the helpers left do the rest, with the same
// items as the walk alone, no slot or handle left behind, and one debug line per helper stopped.
TEST(WalkerReadAhead, AHelperWhoseAllocationFailsCostsNoResult) {
    TempDir tmp;
    make_tree(tmp);
    const std::size_t baseline = testing::open_descriptor_count();
    struct Failing {
        std::uint64_t nth;
        bool from_then_on;
    };
    constexpr Failing kFailings[] = {{1, false},  {3, false},  {5, false}, {6, false},
                                     {10, false}, {40, false}, {2, true},  {25, true}};
    for (const Mode& mode : {kModes[1], kModes[2]}) {
        const std::vector<std::string> expected = walk_alone(tmp.path(), mode);
        for (const Failing failing : kFailings) {
            for (unsigned helpers : {1u, 8u}) {
                SCOPED_TRACE(words(mode.name, "allocation", failing.nth,
                                   failing.from_then_on ? "on" : "once", "helpers", helpers));
                std::string log;
                std::uint64_t allocations = 0;
                unsigned running = 0;
                {
                    testing::LogCapture capture("debug");
                    ReadAheadWalk run(mode, 64, helpers);
                    testing::FaultPlan fault(SystemCallFault{
                        SystemCall::HelperAllocation, failing.nth, ENOMEM, failing.from_then_on});
                    ASSERT_TRUE(run.walker.walk(tmp.path(), run.sink));
                    allocations = system_call_count(SystemCall::HelperAllocation);
                    running = run.read_ahead.helpers();
                    expect_same(run.sink.texts, expected);
                    EXPECT_EQ(run.read_ahead.pool().free_slots(), QueryPool::kCapacity);
                    log = capture.text();
                }
                EXPECT_EQ(testing::open_descriptor_count(), baseline);
                if (allocations < failing.nth) continue;  // the helpers never got that far
                const std::size_t stopped = helpers - running;
                EXPECT_GE(stopped, 1u);
                std::size_t lines = 0;
                for (std::size_t at = log.find("A helper thread stopped: Cannot allocate memory "
                                               "(os error 12); walking on with ");
                     at != std::string::npos; at = log.find("A helper thread stopped", at + 1))
                    ++lines;
                EXPECT_EQ(lines, stopped) << log;
            }
        }
    }
}

// While the walk sleeps for a helper's round trip, its sink hears of it about every 50 ms, with
// the directory the walk is in (a progress line stays alive through the wait); a walk without
// progress calls says nothing. Whether a helper claims a query before the walk comes to it is
// a matter of timing: walks are repeated until the walk did wait.
int slow_s_query(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    if (name[0] == 's') std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return query_status(dir_fd, name, mask, status);
}

TEST(WalkerReadAhead, ASinkHearsOfTheWalkWhileItWaitsForAHelper) {
    TempDir tmp;
    for (int i = 0; i < 6; ++i) tmp.file(numbered("d/s", i), "x");
    const Mode every{"latency, every status", true, Select::Everything, false};
    const std::vector<std::string> expected = walk_alone(tmp.path(), every);
    std::size_t heard = 0;
    for (int attempt = 0; attempt < 10 && heard == 0; ++attempt) {
        ReadAheadWalk run(every, 64, 8, kMask, &slow_s_query, &file_system_kind_of, true);
        // The walk dwells on the directory's own entry, so that helpers, even on a busy machine,
        // claim its files' queries before the walk comes to them.
        run.sink.on_entry = [](const WalkEntry& entry) {
            if (entry.status != nullptr && entry.status->is_directory())
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return true;
        };
        ASSERT_TRUE(run.walker.walk(tmp.path(), run.sink));
        expect_same(run.sink.texts, expected);
        for (const std::string& directory : run.sink.waited_in) EXPECT_EQ(directory, tmp.at("d"));
        heard += run.sink.waited_in.size();
    }
    EXPECT_GT(heard, 0u);
    ReadAheadWalk quiet(every, 64, 8, kMask, &slow_s_query);
    ASSERT_TRUE(quiet.walker.walk(tmp.path(), quiet.sink));
    EXPECT_TRUE(quiet.sink.waited_in.empty());
}

}  // namespace
}  // namespace mordavine
