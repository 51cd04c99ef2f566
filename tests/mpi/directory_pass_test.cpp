// The directory pass, done item by item on one process in an order unlike a walk's, offers
// exactly the candidates of a single-process walk, and their places sort them into that walk's
// order: large directories split into batches, links, nested starts, filters, -d, -x, paths
// longer than PATH_MAX and directories that cannot be opened.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>

#include "mpi/directory_pass.hpp"
#include "search/walk_startdirs.hpp"
#include "support/fault_plan.hpp"
#include "support/process.hpp"
#include "support/search_fixture.hpp"

namespace mordavine::testing {
namespace {

// The reference side of the comparisons: walk() hands it to walk_startdirs, and its paths, in
// arrival order, are the list that the pass's sorted offers must equal.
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

// Keeps each offer whatever its time and size, so no candidate is lost to a better one as on a
// real board. Arrival order is that of the work items; the place stored beside each path is what
// lets run_pass restore walk order.
class PlaceRecorder final : public CandidateSink {
  public:
    void offer(SystemTime, std::uint64_t, std::string_view path, PlaceView dir,
               std::uint32_t position) override {
        // The directory's place with the entry's position appended is the entry's own place: {0,
        // 5} and position 2 give {0, 5, 2}.
        Place place(dir.begin(), dir.end());
        place.push_back(position);
        offers.emplace_back(std::move(place), std::string(path));
    }
    std::vector<std::pair<Place, std::string>> offers;
};

struct PassOutcome {
    std::vector<std::string> paths;  // sorted by place
    bool walk_error = false;
    std::size_t most_handles = 0;   // the most descriptors the pass held at once, when counted
    std::size_t handles_after = 0;  // descriptors it still held once gone, when counted
};

// Does every item, taking them alternately from either end, so that the order owes nothing to
// the walk's own order.
PassOutcome run_pass(const Cfg& cfg, bool count_handles = false) {
    PlaceRecorder sink;
    WorkList pending;
    for (std::size_t i = 0; i < cfg.startdirs.size(); ++i) {
        WorkItem& item = pending.emplace_back();
        item.path = cfg.startdirs[i];
        // The index of the start is the first number of each place below it, so all of start 0
        // sorts before start 1.
        item.place = {static_cast<std::uint32_t>(i)};
    }
    PassOutcome outcome;
    // Descriptors the test process already had open are subtracted, leaving those of the pass.
    const std::size_t before = count_handles ? open_descriptor_count() : 0;
    {
        // The pass adds the work it finds to the same list the loop below drains. The inner block
        // destroys the pass before handles_after is counted.
        DirectoryPass pass(cfg, sink, pending);
        for (bool front = false; !pending.empty(); front = !front) {
            // A copy, not a reference: the item leaves the list before run() is called on it. With
            // three starts, the first item taken is start 2.
            const WorkItem item = front ? pending.front() : pending.back();
            if (front) {
                pending.pop_front();
            } else {
                pending.pop_back();
            }
            pass.run(item);
            if (count_handles)
                outcome.most_handles =
                    std::max(outcome.most_handles, open_descriptor_count() - before);
        }
        outcome.walk_error = pass.walk_error();
    }
    if (count_handles) outcome.handles_after = open_descriptor_count() - before;
    // A directory's place is a prefix of its entries' places and sorts before them: {0, 5} comes
    // before {0, 5, 0}.
    std::sort(sink.offers.begin(), sink.offers.end(),
              [](const auto& a, const auto& b) { return compare_places(a.first, b.first) < 0; });
    for (auto& offer : sink.offers) outcome.paths.push_back(std::move(offer.second));
    return outcome;
}

std::vector<std::string> walk(const Cfg& cfg) {
    WalkRecorder recorder;
    const Status walked = walk_startdirs(cfg, recorder);
    EXPECT_TRUE(walked.ok());
    return recorder.paths;
}

class DirectoryPassOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        // Enough entries for the directory to be split into batches, whose places must join up
        // again without gaps or swaps.
        for (int i = 0; i < 300; ++i) tree.file("s/big/f" + std::to_string(i));
        tree.file("s/big/sub/deep/x");
        tree.file("s/a/b/c/y");
        tree.file("s/a/z");
        tree.dir("s/empty");
        tree.file("t/only");
        // The target is resolved from the directory holding the link, so this one leads to s/a.
        check(::symlink("../a", tree.at("s/big/link_to_a").c_str()) == 0, "symlink");
        check(::symlink("s", tree.at("start_link").c_str()) == 0, "symlink");
        check(::symlink("nowhere", tree.at("s/dangling").c_str()) == 0, "symlink");
    }

    Cfg cfg_for(std::vector<std::string> starts) {
        return make_cfg(std::move(starts), ResultOrder::Youngest, 5);
    }

    TempDir tree;
};

TEST_F(DirectoryPassOrder, PlacesGiveTheWalkOrder) {
    // Each edit is applied to a fresh Cfg for each set of starts, so filters do not pile up from
    // one variant to the next.
    const auto variants = std::vector<std::function<void(Cfg&)>>{
        [](Cfg&) {},
        [](Cfg& cfg) { cfg.directories = true; },
        [](Cfg& cfg) { cfg.include = compile_regex("/f1|/a/"); },
        [](Cfg& cfg) {
            // Unanchored, this matches f2, f20 to f29 and f200 to f299, so the excluded entries
            // are scattered through the listing of s/big.
            cfg.exclude = compile_regex("big/f2");
            cfg.directories = true;
            cfg.xdev = true;
        },
    };
    // In the second set s/a is reachable below start 0 and again as start 2, under places
    // beginning with 0 and with 2. The third start is a link to a directory, the fourth a plain
    // file.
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
            const PassOutcome got = run_pass(cfg);
            EXPECT_EQ(got.paths, expected) << ::testing::PrintToString(starts);
            EXPECT_FALSE(got.walk_error);
        }
    }
}

TEST_F(DirectoryPassOrder, PathsLongerThanPathMax) {
    const std::string name(200, 'd');
    tree.dir("s/long");
    // With a PATH_MAX of 4096 this is 20 + 3 = 23 levels of 201 bytes each, slash included: 4623
    // bytes, past the limit even without the prefix. The leaves are made through the handle
    // because a full path would be refused.
    make_chain(tree.at("s/long"), PATH_MAX / 200 + 3, name.c_str(), [](int fd, std::size_t level) {
        make_file_at(fd, "leaf", 1600000000 + static_cast<long long>(level), 0);
    });
    const Cfg cfg = cfg_for({tree.at("s")});
    // Far deeper than the handles the pass keeps: the levels it closed are opened again by name.
    const PassOutcome got = run_pass(cfg, true);
    EXPECT_EQ(got.paths, walk(cfg));
    EXPECT_FALSE(got.walk_error);
    EXPECT_LE(got.most_handles, kTrailHandles);
    EXPECT_EQ(got.handles_after, 0u);
    const std::size_t longest =
        std::max_element(got.paths.begin(), got.paths.end(), [](const auto& a, const auto& b) {
            return a.size() < b.size();
        })->size();
    // Guards the test itself: had the chain stayed short, the comparisons above would prove
    // nothing about long paths.
    EXPECT_GT(longest, static_cast<std::size_t>(PATH_MAX));
    // Ordinary removal by full path would fail at this depth, so the chain is emptied through
    // handles before the fixture's directory goes.
    remove_contents_by_handles(tree.at("s/long"));
}

TEST_F(DirectoryPassOrder, UnreadableDirectoryIsAWalkErrorAndKeepsItsOwnEntry) {
    const std::optional<unsigned> uid = unprivileged_uid();
    // Root passes permission checks, so the holes would not show without another account.
    if (::geteuid() == 0 && !uid) GTEST_SKIP() << "no unprivileged account to drop to";
    // s/big/sub is listed, but not searchable.
    make_permission_holes(tree, uid, {{"s/a/b", 0}, {"s/big/sub", 0644}});
    Cfg cfg = cfg_for({tree.at("s")});
    cfg.directories = true;
    // Pass and walk both run in the child, so they meet the same permissions. Only the text and
    // the exit status come back: the text tells whether the paths agree, the status whether the
    // error was noted and s/a/b kept.
    const ChildOutcome outcome = run_in_child(uid, [&](int out) {
        const PassOutcome got = run_pass(cfg);
        const std::vector<std::string> expected = walk(cfg);
        const bool kept_b =
            std::find(got.paths.begin(), got.paths.end(), tree.at("s/a/b")) != got.paths.end();
        write_text(out, got.paths == expected ? "same" : "differ");
        return got.walk_error && kept_b ? 0 : 1;
    });
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.out, "same");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST_F(DirectoryPassOrder, TimeErrorEndsThePassAndLaterWorkIsSkipped) {
    // Without the extended status query no birth time can be read.
    FaultPlan plan;
    plan.without_statx();
    Cfg cfg = cfg_for({tree.at("s"), tree.at("t")});
    cfg.time_attribute = TimeAttribute::Created;
    PlaceRecorder sink;
    WorkList pending;
    WorkItem& start = pending.emplace_back();
    start.path = tree.at("s");
    start.place = {0};
    DirectoryPass pass(cfg, sink, pending);
    // Stops at the first error; the checks below then show that the failing item left no further
    // work queued.
    while (!pending.empty() && !pass.error()) {
        const WorkItem item = pending.back();
        pending.pop_back();
        pass.run(item);
    }
    ASSERT_TRUE(pass.error().has_value());
    EXPECT_EQ(pass.error()->message(), "Failed getting created time");
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(sink.offers.empty());
    // Start index, then position in the start directory. The position is not checked, since a
    // directory's reading order is not fixed.
    ASSERT_EQ(pass.error_place().size(), 2u);
    EXPECT_EQ(pass.error_place()[0], 0u);
    // The second start comes after the error in walk order: nothing of it is read.
    WorkItem later;
    later.path = tree.at("t");
    later.place = {1};
    // Place {1} sorts after any place beginning with 0, so an unchanged count shows the item was
    // turned away before reading.
    const std::uint64_t read_before = pass.counts().entries;
    pass.run(later);
    EXPECT_EQ(pass.counts().entries, read_before);
}

TEST_F(DirectoryPassOrder, DirectoryReplacedBeforeItsBatchIsAWalkErrorNotAnotherTree) {
    const Cfg cfg = cfg_for({tree.at("s")});
    PlaceRecorder sink;
    WorkList pending;
    DirectoryPass pass(cfg, sink, pending);
    // Reads the identity as it is at the call, so the listing items must be built before the
    // rename.
    auto identity_of = [&](const std::string& relative) {
        struct stat st {};
        check(::stat(tree.at(relative).c_str(), &st) == 0, "stat");
        return DirectoryIdentity{st.st_dev, st.st_ino};
    };
    auto listing_of = [&](const std::string& relative, std::uint32_t position) {
        WorkItem item;
        item.kind = WorkKind::Listing;
        item.path = tree.at(relative);
        item.place = {0, position};
        // One identity for each level of the place, the start first and then the directory itself.
        item.identities = {identity_of("s"), identity_of(relative)};
        return item;
    };
    pass.run(listing_of("s/a", 0));
    ASSERT_EQ(pending.size(), 1u);
    // Copied before the list is cleared. It carries the identity of the original s/a, which the
    // later run must find changed.
    const WorkItem batch_of_a = pending.back();
    pending.clear();
    pass.run(listing_of("s/big", 1));  // another directory takes the open handle
    pending.clear();
    // Moved rather than deleted: the old directory keeps its inode, so the new s/a cannot be given
    // the same number and pass for it.
    check(::rename(tree.at("s/a").c_str(), tree.at("s/a_moved").c_str()) == 0, "rename");
    tree.file("s/a/intruder");
    pass.run(batch_of_a);
    EXPECT_TRUE(pass.walk_error());
    // Neither the intruder nor the names listed from the old directory may be offered.
    EXPECT_TRUE(sink.offers.empty());
    EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace mordavine::testing
