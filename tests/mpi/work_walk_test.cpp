// One process's walks of work items, done in an order unlike a walk's, with the walks handed
// over in parts as they run (everything left of each directory entered, or the later half of
// the shallowest), offer exactly the candidates of a single-process walk, and their places sort
// them into that walk's order: links, nested starts, filters, -d, -x, paths longer than
// PATH_MAX, directories that cannot be opened or are replaced, a listing that fails inside a
// batch, and a time that cannot be read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>

#include "engine/system_calls.hpp"
#include "mpi/work_walk.hpp"
#include "search/walk_startdirs.hpp"
#include "support/fault_plan.hpp"
#include "support/process.hpp"
#include "support/search_fixture.hpp"

namespace mordavine::testing {
namespace {

class WalkRecorder final : public EntryConsumer {
  public:
    // Records what the search would offer: an entry whose status cannot be read is dropped.
    bool consume(const WalkEntry& entry) override {
        if (entry.status_error == 0) paths.emplace_back(entry.path);
        return true;
    }
    RunError error() const override { return RunError::from_message("unused"); }
    std::vector<std::string> paths;
};

class PlaceRecorder final : public CandidateSink {
  public:
    void offer(SystemTime, std::uint64_t, std::string_view path, PlaceView dir,
               std::uint32_t position) override {
        Place place(dir.begin(), dir.end());
        place.push_back(position);
        offers.emplace_back(std::move(place), std::string(path));
    }
    std::vector<std::pair<Place, std::string>> offers;
};

enum class HandOver { Nothing, EverythingLeft, LaterHalves };

// Hands part of the walk over at every directory it enters, as a process asked for work would.
class HandingOver final : public WalkWatcher {
  public:
    HandingOver(WorkWalk& walk, HandOver how) : walk_(walk), how_(how) {}
    void progress(const WalkCounts&, std::string_view) override {
        if (how_ == HandOver::Nothing) return;
        walk_.cede(how_ == HandOver::EverythingLeft ? CedeChoice::AllOfTop : CedeChoice::LaterHalf);
    }

  private:
    WorkWalk& walk_;
    const HandOver how_;
};

struct PassOutcome {
    std::vector<std::string> paths;  // sorted by place
    bool walk_error = false;
    std::size_t items = 0;
    std::size_t most_handles = 0;   // the most descriptors the walks held at once, when counted
    std::size_t handles_after = 0;  // descriptors still held once gone, when counted
};

void sort_by_place(std::vector<std::pair<Place, std::string>>& offers) {
    std::sort(offers.begin(), offers.end(),
              [](const auto& a, const auto& b) { return compare_places(a.first, b.first) < 0; });
}

// Does every item, taking them alternately from either end, so that the order owes nothing to
// the walk's own order.
PassOutcome run_items(const Cfg& cfg, HandOver how, bool count_handles = false) {
    PlaceRecorder sink;
    WorkList pending;
    for (std::size_t i = 0; i < cfg.startdirs.size(); ++i) {
        WorkItem& item = pending.emplace_back();
        item.path = cfg.startdirs[i];
        item.place = {static_cast<std::uint32_t>(i)};
    }
    PassOutcome outcome;
    const std::size_t before = count_handles ? open_descriptor_count() : 0;
    {
        WorkWalk walk(cfg, sink, pending, true);
        HandingOver watcher(walk, how);
        walk.watch(&watcher);
        for (bool front = false; !pending.empty(); front = !front, ++outcome.items) {
            const WorkItem item = front ? pending.front() : pending.back();
            if (front) {
                pending.pop_front();
            } else {
                pending.pop_back();
            }
            walk.run(item);
            if (count_handles)
                outcome.most_handles =
                    std::max(outcome.most_handles, open_descriptor_count() - before);
        }
        outcome.walk_error = walk.walk_error();
    }
    if (count_handles) outcome.handles_after = open_descriptor_count() - before;
    sort_by_place(sink.offers);
    for (auto& offer : sink.offers) outcome.paths.push_back(std::move(offer.second));
    return outcome;
}

std::vector<std::string> walk(const Cfg& cfg) {
    WalkRecorder recorder;
    const Status walked = walk_startdirs(cfg, recorder);
    EXPECT_TRUE(walked.ok());
    return recorder.paths;
}

constexpr HandOver kHandOvers[] = {HandOver::Nothing, HandOver::EverythingLeft,
                                   HandOver::LaterHalves};

class WorkWalkOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 300; ++i) tree.file("s/big/f" + std::to_string(i));
        tree.file("s/big/sub/deep/x");
        tree.file("s/a/b/c/y");
        tree.file("s/a/z");
        tree.dir("s/empty");
        tree.file("t/only");
        check(::symlink("../a", tree.at("s/big/link_to_a").c_str()) == 0, "symlink");
        check(::symlink("s", tree.at("start_link").c_str()) == 0, "symlink");
        check(::symlink("nowhere", tree.at("s/dangling").c_str()) == 0, "symlink");
    }

    Cfg cfg_for(std::vector<std::string> starts) {
        return make_cfg(std::move(starts), ResultOrder::Youngest, 5);
    }

    TempDir tree;
};

TEST_F(WorkWalkOrder, PlacesGiveTheWalkOrder) {
    const auto variants = std::vector<std::function<void(Cfg&)>>{
        [](Cfg&) {},
        [](Cfg& cfg) { cfg.directories = true; },
        [](Cfg& cfg) { cfg.include = compile_regex("/f1|/a/"); },
        [](Cfg& cfg) {
            cfg.exclude = compile_regex("big/f2");
            cfg.directories = true;
            cfg.xdev = true;
        },
    };
    const std::vector<std::vector<std::string>> start_sets = {
        {tree.at("s")},
        {tree.at("s"), tree.at("t"), tree.at("s/a")},
        {tree.at("start_link")},
        {tree.at("s/big/f3")}};
    for (const auto& starts : start_sets) {
        for (const auto& variant : variants) {
            Cfg cfg = cfg_for(starts);
            variant(cfg);
            const std::vector<std::string> expected = walk(cfg);
            for (const HandOver how : kHandOvers) {
                const PassOutcome got = run_items(cfg, how);
                EXPECT_EQ(got.paths, expected)
                    << ::testing::PrintToString(starts) << " hand-over " << static_cast<int>(how);
                EXPECT_FALSE(got.walk_error);
                // A directory start handed over at all makes more items than its start.
                if (how != HandOver::Nothing && starts.front() == tree.at("s")) {
                    EXPECT_GT(got.items, starts.size());
                }
            }
        }
    }
}

TEST_F(WorkWalkOrder, PathsLongerThanPathMax) {
    const std::string name(200, 'd');
    tree.dir("s/long");
    make_chain(tree.at("s/long"), PATH_MAX / 200 + 3, name.c_str(), [](int fd, std::size_t level) {
        make_file_at(fd, "leaf", 1600000000 + static_cast<long long>(level), 0);
    });
    const Cfg cfg = cfg_for({tree.at("s")});
    const std::vector<std::string> expected = walk(cfg);
    const std::size_t longest =
        std::max_element(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return a.size() < b.size();
        })->size();
    EXPECT_GT(longest, static_cast<std::size_t>(PATH_MAX));
    // Far deeper than the handles the trail and a walk keep: levels they closed are opened
    // again by name, one at a time.
    for (const HandOver how : kHandOvers) {
        const PassOutcome got = run_items(cfg, how, true);
        EXPECT_EQ(got.paths, expected) << static_cast<int>(how);
        EXPECT_FALSE(got.walk_error);
        EXPECT_LE(got.most_handles, 2 * kMaxOpenDirectories);  // the trail's and the walk's
        EXPECT_EQ(got.handles_after, 0u);
    }
    remove_contents_by_handles(tree.at("s/long"));
}

TEST_F(WorkWalkOrder, UnreadableDirectoryIsAWalkErrorAndKeepsItsOwnEntry) {
    const std::optional<unsigned> uid = unprivileged_uid();
    if (::geteuid() == 0 && !uid) GTEST_SKIP() << "no unprivileged account to drop to";
    // s/big/sub is listed, but not searchable.
    make_permission_holes(tree, uid, {{"s/a/b", 0}, {"s/big/sub", 0644}});
    Cfg cfg = cfg_for({tree.at("s")});
    cfg.directories = true;
    const ChildOutcome outcome = run_in_child(uid, [&](int out) {
        const std::vector<std::string> expected = walk(cfg);
        int failures = 0;
        for (const HandOver how : kHandOvers) {
            const PassOutcome got = run_items(cfg, how);
            const bool kept_b =
                std::find(got.paths.begin(), got.paths.end(), tree.at("s/a/b")) != got.paths.end();
            write_text(out, got.paths == expected ? "same\n" : "differ\n");
            failures += got.walk_error && kept_b ? 0 : 1;
        }
        return failures;
    });
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.out, "same\nsame\nsame\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST_F(WorkWalkOrder, TimeErrorEndsTheWalkAndLaterWorkIsSkipped) {
    // Without the extended status query no birth time can be read.
    testing::FaultPlan fault;
    fault.without_statx();
    Cfg cfg = cfg_for({tree.at("s"), tree.at("t")});
    cfg.time_attribute = TimeAttribute::Created;
    PlaceRecorder sink;
    WorkList pending;
    WorkItem& start = pending.emplace_back();
    start.path = tree.at("s");
    start.place = {0};
    WorkWalk walk(cfg, sink, pending, false);
    const WorkItem item = pending.back();
    pending.pop_back();
    walk.run(item);
    ASSERT_TRUE(walk.error().has_value());
    EXPECT_EQ(walk.error()->message(), "Failed getting created time");
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(sink.offers.empty());
    ASSERT_GE(walk.error_place().size(), 2u);
    EXPECT_EQ(walk.error_place()[0], 0u);
    // The second start comes after the error in walk order: nothing of it is read.
    WorkItem later;
    later.path = tree.at("t");
    later.place = {1};
    const std::uint64_t listed_before = walk.counts().entries;
    walk.run(later);
    EXPECT_EQ(walk.counts().entries, listed_before);
    EXPECT_TRUE(sink.offers.empty());
}

// A batch of s/a's names, as another process would have handed it over.
WorkItem batch_of_a(const TempDir& tree, const std::string& names) {
    auto identity_of = [&](const std::string& relative) {
        struct stat st {};
        check(::stat(tree.at(relative).c_str(), &st) == 0, "stat");
        return DirectoryIdentity{st.st_dev, st.st_ino};
    };
    WorkItem item;
    item.kind = WorkKind::Batch;
    item.path = tree.at("s/a");
    item.place = {0, 4};
    const DirectoryIdentity levels[] = {identity_of("s"), identity_of("s/a")};
    item.identities = portable_identities(levels);
    item.first_position = 9;
    item.names = names;
    // Through the wire, as it travels.
    WorkList list;
    list.push_back(std::move(item));
    std::string message;
    pack_work(list, 1, message);
    unpack_work(message, list);
    return list.front();
}

std::string name_entry(unsigned char type, const std::string& name) {
    std::string entry(1, static_cast<char>(type));
    entry += name;
    entry += '\0';
    return entry;
}

TEST_F(WorkWalkOrder, BatchOfAReplacedDirectoryIsAWalkErrorNotAnotherTree) {
    const Cfg cfg = cfg_for({tree.at("s")});
    PlaceRecorder sink;
    WorkList pending;
    WorkWalk walk(cfg, sink, pending, false);
    const WorkItem batch = batch_of_a(tree, name_entry(DT_REG, "z") + name_entry(DT_DIR, "b"));
    check(::rename(tree.at("s/a").c_str(), tree.at("s/a_moved").c_str()) == 0, "rename");
    tree.file("s/a/z");
    tree.file("s/a/b/intruder");
    walk.run(batch);
    EXPECT_TRUE(walk.walk_error());
    EXPECT_TRUE(sink.offers.empty());
    EXPECT_TRUE(pending.empty());
}

// The batch's names are walked with their places from its first position on, and a listing
// that fails below it (the seam's fault table makes the first getdents64 call fail) is a walk
// error that takes only that directory's entries.
TEST_F(WorkWalkOrder, ListingFailureInsideABatchIsAWalkError) {
    const Cfg cfg = cfg_for({tree.at("s")});
    const WorkItem batch = batch_of_a(tree, name_entry(DT_DIR, "b") + name_entry(DT_REG, "z"));
    for (const bool fail : {false, true}) {
        if (fail) plan_system_call_fault({SystemCall::Getdents, 1, EIO, false});
        PlaceRecorder sink;
        WorkList pending;
        WorkWalk walk(cfg, sink, pending, false);
        walk.run(batch);
        const std::uint64_t listings = system_call_count(SystemCall::Getdents);
        clear_system_call_fault();
        std::vector<std::pair<Place, std::string>> expected = {{{0, 4, 10}, tree.at("s/a/z")}};
        if (!fail) expected.insert(expected.begin(), {{0, 4, 9, 0, 0}, tree.at("s/a/b/c/y")});
        sort_by_place(sink.offers);
        EXPECT_EQ(sink.offers, expected) << fail;
        EXPECT_EQ(walk.walk_error(), fail);
        if (fail) {
            EXPECT_GE(listings, 1u);
        }
    }
}

}  // namespace
}  // namespace mordavine::testing
