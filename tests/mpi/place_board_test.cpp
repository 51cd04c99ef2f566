// The tie rule of the distributed search: places order as walk order, a board keeps the best by
// (key, place), boards merge to what one board fed everything would keep, and work items and
// boards survive packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "mpi/place_board.hpp"
#include "mpi/work_item.hpp"

namespace mordavine::testing {
namespace {

using Youngest = TimeOrderedScoreBoardEntry<SystemTimeForYoungest>;
using Largest = SizeOrderedScoreBoardEntry<FileSizeForLargest>;

TEST(Places, CompareAsPreOrderWalkOrder) {
    const struct {
        Place a;
        Place b;
        int expected;  // sign of a compared with b
    } cases[] = {
        {{0}, {0}, 0},           {{0}, {0, 0}, -1},     {{0, 5}, {0, 5, 0}, -1},
        {{0, 5, 9}, {0, 6}, -1}, {{1}, {0, 99, 99}, 1}, {{0, 2, 1}, {0, 2}, 1},
        {{}, {0}, -1},
    };
    for (const auto& c : cases) {
        const auto whole = compare_places(c.a, c.b);
        EXPECT_EQ(whole < 0 ? -1 : whole > 0 ? 1 : 0, c.expected) << ::testing::PrintToString(c.a);
        // The same through a directory's place and a last position.
        const PlaceView b(c.b);
        if (b.empty()) continue;
        const auto split = compare_places(c.a, b.first(b.size() - 1), b.back());
        EXPECT_EQ(split < 0 ? -1 : split > 0 ? 1 : 0, c.expected) << ::testing::PrintToString(c.a);
    }
}

struct Offer {
    std::int64_t key;
    Place place;
    std::string path;
};

template <class Entry>
std::vector<std::string> keep_on_boards(const std::vector<Offer>& offers, std::uint64_t number,
                                        std::size_t boards) {
    std::vector<PlaceBoard<Entry>> split;
    for (std::size_t i = 0; i < boards; ++i) split.emplace_back(number);
    for (std::size_t i = 0; i < offers.size(); ++i) {
        const Offer& o = offers[i];
        const Entry entry = Entry::make(SystemTime{o.key, 0}, 0, static_cast<std::uint64_t>(o.key));
        const PlaceView place(o.place);
        split[i % boards].offer(entry, o.path, place.first(place.size() - 1), place.back());
    }
    std::vector<std::string> packed(boards);
    for (std::size_t i = 0; i < boards; ++i) split[i].pack(packed[i]);
    const std::vector<std::string_view> views(packed.begin(), packed.end());
    std::vector<std::string> paths;
    for (const ResultEntry& r : merge_boards<Entry>(views, number)) paths.push_back(r.path_bytes);
    return paths;
}

TEST(PlaceBoard, EqualKeysKeepTheLatestInWalkOrderWhateverTheOfferOrder) {
    // Five equal keys: the two latest places survive, printed in walk order (worst first).
    const std::vector<Offer> in_walk_order = {{7, {0, 0}, "s/a"},
                                              {7, {0, 1}, "s/b"},
                                              {7, {0, 1, 0}, "s/b/x"},
                                              {7, {0, 2}, "s/c"},
                                              {7, {1}, "t"}};
    std::vector<Offer> shuffled = in_walk_order;
    std::mt19937 random(42);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (const std::size_t boards : {1u, 2u, 3u}) {
            EXPECT_EQ(keep_on_boards<Youngest>(shuffled, 2, boards),
                      (std::vector<std::string>{"s/c", "t"}));
            EXPECT_EQ(keep_on_boards<Largest>(shuffled, 1, boards),
                      (std::vector<std::string>{"t"}));
        }
    }
}

TEST(PlaceBoard, KeysDecideFirstAndTiesOnlyAmongEqualKeys) {
    // Youngest: larger keys are better. Ties at 5 are cut by place; 9 and 8 always stay.
    const std::vector<Offer> offers = {{5, {0, 3}, "d"}, {9, {0, 0}, "a"}, {5, {0, 1}, "b"},
                                       {1, {0, 9}, "z"}, {8, {0, 2}, "c"}, {5, {0, 4}, "e"}};
    for (const std::size_t boards : {1u, 2u, 4u}) {
        EXPECT_EQ(keep_on_boards<Youngest>(offers, 4, boards),
                  (std::vector<std::string>{"d", "e", "c", "a"}));
        EXPECT_EQ(keep_on_boards<Youngest>(offers, 10, boards),
                  (std::vector<std::string>{"z", "b", "d", "e", "c", "a"}));
        EXPECT_TRUE(keep_on_boards<Youngest>(offers, 0, boards).empty());
    }
}

TEST(PlaceBoard, LogsEachOfferAndEachRemoval) {
    std::vector<std::string> lines;
    const LogSink previous = set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    LogEnvironment env;
    env.filter = "debug";
    init_logging_from(env);
    PlaceBoard<Largest> board(1);
    const Place dir = {0};
    board.offer(Largest::make(SystemTime{1, 0}, 0, 10), "s/a", dir, 0);
    board.offer(Largest::make(SystemTime{1, 0}, 0, 5), "s/b", dir, 1);  // worse: out at once
    board.offer(Largest::make(SystemTime{1, 0}, 0, 10), "s/c", dir,
                2);  // tie, later: pushes s/a out
    set_log_sink(previous);
    init_logging_from(LogEnvironment{});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(
        lines[2].find(
            "Removed from scoreboard: Some(SizeOrderedScoreBoardEntry { timeattr: SystemTime { "
            "tv_sec: 1, tv_nsec: 0 }, path: \"s/b\""),
        std::string::npos)
        << lines[2];
    EXPECT_NE(lines[4].find("Removed from scoreboard: Some("), std::string::npos);
    EXPECT_NE(lines[4].find("path: \"s/a\""), std::string::npos) << lines[4];
}

TEST(WorkItems, SurvivePackingFromTheOldestEnd) {
    WorkList list;
    for (std::uint32_t i = 0; i < 5; ++i) {
        WorkItem& item = list.emplace_back();
        item.kind = std::array{WorkKind::Listing, WorkKind::Batch, WorkKind::Start}[i % 3];
        item.path = "dir/\xff" + std::to_string(i);
        item.place = {0, i, 7};
        // The last level of a listing may be unknown; a start has none yet.
        item.identities = {{12 + i, 0}, {14, i % 2}, {0, 0}};
        if (item.kind == WorkKind::Start) {
            item.place = {i};
            item.identities.clear();
        }
        item.first_position = 128 * i;
        item.names = std::string(
                         "\x04"
                         "a\0\x08"
                         "b",
                         5) +
                     std::to_string(i) + '\0';
    }
    const WorkList original = list;
    std::string message;
    pack_work(list, 4, message);
    ASSERT_EQ(list.size(), 1u);
    WorkList received;
    unpack_work(message, received);
    ASSERT_EQ(received.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(received[i].kind, original[i].kind);
        EXPECT_EQ(received[i].path, original[i].path);
        EXPECT_EQ(received[i].place, original[i].place);
        EXPECT_EQ(received[i].identities, original[i].identities);
        EXPECT_EQ(received[i].first_position, original[i].first_position);
        EXPECT_EQ(received[i].names, original[i].names);
    }
    EXPECT_EQ(list.front().path, original[4].path);
}

// The same path on two hosts: the same inodes, but each host numbers its devices its own way.
TEST(WorkItems, LevelsAreCheckedByInodeAndByWhichLevelTheirDeviceBeganAt) {
    // start (dev 5), a (5), m: a mount (9), b below it (9).
    const DirectoryIdentity here[] = {{5, 100}, {5, 101}, {9, 2}, {9, 300}};
    const std::vector<LevelIdentity> portable = portable_identities(here);
    EXPECT_EQ(portable, (std::vector<LevelIdentity>{{100, 0}, {101, 0}, {2, 2}, {300, 2}}));
    const DirectoryIdentity there[] = {{40, 100}, {40, 101}, {77, 2}, {77, 300}};
    EXPECT_EQ(portable_identities(there), portable);
    const std::span<const DirectoryIdentity> seen(there);
    for (std::size_t level = 0; level < 4; ++level)
        EXPECT_TRUE(is_expected_level(portable[level], there[level], seen.first(level))) << level;
    const struct {
        std::size_t level;
        DirectoryIdentity found;
        bool expected;
    } cases[] = {
        {1, {40, 999}, false},  // another directory where a was
        {1, {41, 101}, false},  // a mount where a was a plain directory
        {2, {40, 2}, false},    // no mount where m was one
        {3, {40, 300}, false},  // b on the device of the levels above the mount
        {2, {78, 2}, true},     // any device the levels above are not on
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_expected_level(portable[c.level], c.found, seen.first(c.level)), c.expected)
            << c.level << ": " << c.found.dev << "," << c.found.ino;
    // An unknown level (a status query failed) is taken as found; it has no level of its own.
    const DirectoryIdentity unknown[] = {{5, 100}, {0, 0}};
    EXPECT_EQ(portable_identities(unknown), (std::vector<LevelIdentity>{{100, 0}, {0, 0}}));
    EXPECT_TRUE(is_expected_level({}, {12, 34}, seen.first(1)));
}

TEST(WorkItemsDeathTest, TruncatedOrInconsistentMessageIsAnInternalFailure) {
    WorkList list(1);
    list.front().path = "some/dir";
    std::string message;
    pack_work(list, 1, message);
    message.resize(message.size() - 3);
    WorkList received;
    EXPECT_EXIT(unpack_work(message, received), ::testing::ExitedWithCode(101),
                "short message between processes");
    // A directory below a start that could not be checked on the way to it.
    WorkItem& listing = list.emplace_back();
    listing.kind = WorkKind::Listing;
    listing.place = {0, 3};
    listing.identities = {{1, 0}};
    message.clear();
    pack_work(list, 1, message);
    EXPECT_EXIT(unpack_work(message, received), ::testing::ExitedWithCode(101),
                "work item without its identities");
    // A level's device named after a level below it.
    WorkItem& deeper = list.emplace_back();
    deeper.kind = WorkKind::Batch;
    deeper.place = {0, 3};
    deeper.identities = {{1, 0}, {2, 2}};
    message.clear();
    pack_work(list, 1, message);
    EXPECT_EXIT(unpack_work(message, received), ::testing::ExitedWithCode(101),
                "work item with a device below its own level");
}

}  // namespace
}  // namespace mordavine::testing
