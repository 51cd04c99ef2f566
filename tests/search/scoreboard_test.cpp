// The scoreboard: key orders, the exact survivors and removal order among equal keys, and the
// entries' debug texts.
#include "search/scoreboard.hpp"

#include <gtest/gtest.h>

#include "search/scoreboard_entry.hpp"

namespace mordavine {
namespace {

using YoungestEntry = TimeOrderedScoreBoardEntry<SystemTimeForYoungest>;

struct OfferLog {
    std::vector<std::size_t> removed;    // ids in removal order
    std::vector<std::size_t> survivors;  // ids as the board empties, worst first
};

// Offers each time in turn (the id is the offer's position, from 1), popping when the board
// held number entries before the push, then empties the board.
OfferLog offer_all(const std::vector<std::int64_t>& times, std::uint64_t number) {
    ScoreBoard<YoungestEntry> board(number);
    OfferLog log;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::size_t held = board.size();
        board.push(YoungestEntry::make(SystemTime{times[i], 0}, i + 1, 0));
        if (held >= number) log.removed.push_back(board.pop()->path);
    }
    while (auto entry = board.pop()) log.survivors.push_back(entry->path);
    return log;
}

TEST(ScoreBoard, EqualKeysAndTheWorkedExample) {
    const struct {
        std::vector<std::int64_t> times;
        std::uint64_t number;
        std::vector<std::size_t> survivors;
        std::vector<std::size_t> removed;
    } cases[] = {
        {{7, 7, 7, 7}, 1, {4}, {1, 2, 3}},
        {{7, 7, 7, 7, 7}, 2, {4, 5}, {1, 2, 3}},
        {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, 3, {9, 2, 10}, {1, 3, 4, 5, 6, 7, 8}},
        {{5, 1, 4, 2, 3}, 3, {5, 3, 1}, {2, 4}},  // ids of times 3, 4, 5 kept; times 1, 2 removed
        {{5, 1, 4}, 0, {}, {1, 2, 3}},
        {{2, 9, 4}, 10, {1, 3, 2}, {}},
    };
    for (const auto& c : cases) {
        const OfferLog log = offer_all(c.times, c.number);
        EXPECT_EQ(log.survivors, c.survivors) << "number " << c.number;
        EXPECT_EQ(log.removed, c.removed) << "number " << c.number;
    }
}

// Skipping the push and pop of an entry that would come straight back must change nothing:
// checked against the literal steps on many sequences full of ties.
TEST(ScoreBoard, SkippedPushAndPopLeaveTheSameBoard) {
    std::uint64_t seed = 99;
    auto next = [&seed] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return seed >> 33;
    };
    std::size_t skipped = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::uint64_t number = 1 + next() % 12;
        const std::int64_t spread = 1 + static_cast<std::int64_t>(next() % 6);
        ScoreBoard<YoungestEntry> literal(number);
        ScoreBoard<YoungestEntry> quick(number);
        std::vector<std::size_t> literal_removed;
        std::vector<std::size_t> quick_removed;
        for (std::size_t id = 1; id <= 60; ++id) {
            const YoungestEntry entry =
                YoungestEntry::make({static_cast<std::int64_t>(next()) % spread, 0}, id, 0);
            const std::size_t held = literal.size();
            literal.push(entry);
            if (held >= number) literal_removed.push_back(literal.pop()->path);
            if (quick.size() >= number && quick.push_then_pop_returns(entry)) {
                quick_removed.push_back(id);
                ++skipped;
                continue;
            }
            quick.push(entry);
            if (held >= number) quick_removed.push_back(quick.pop()->path);
        }
        ASSERT_EQ(quick_removed, literal_removed) << "round " << round;
        while (auto entry = literal.pop())
            ASSERT_EQ(quick.pop()->path, entry->path) << "round " << round;
        ASSERT_TRUE(quick.empty());
    }
    EXPECT_GT(skipped, 10000u);  // the shortcut was taken often enough to have been tested
}

TEST(ScoreBoard, EmptiesGreatestFirstForEveryOrder) {
    const std::vector<std::uint64_t> values = {30, 10, 50, 20, 40};
    auto drain = [&](auto board, auto make) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t v : values) board.push(make(v));
        while (auto entry = board.pop()) out.push_back(entry->size());
        return out;
    };
    using Largest = SizeOrderedScoreBoardEntry<FileSizeForLargest>;
    using Smallest = SizeOrderedScoreBoardEntry<FileSizeForSmallest>;
    using Oldest = TimeOrderedScoreBoardEntry<SystemTimeForOldest>;
    EXPECT_EQ(
        drain(ScoreBoard<Largest>(5), [](std::uint64_t v) { return Largest::make({}, 0, v); }),
        (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(
        drain(ScoreBoard<Smallest>(5), [](std::uint64_t v) { return Smallest::make({}, 0, v); }),
        (std::vector<std::uint64_t>{50, 40, 30, 20, 10}));
    // Time orders carry the size along; here the size names the time it was made with.
    auto oldest = [](std::uint64_t v) {
        return Oldest::make({static_cast<std::int64_t>(v) - 25, 0}, 0, v);
    };
    EXPECT_EQ(drain(ScoreBoard<Oldest>(5), oldest),
              (std::vector<std::uint64_t>{50, 40, 30, 20, 10}));
    auto youngest = [](std::uint64_t v) {
        return YoungestEntry::make({static_cast<std::int64_t>(v) - 25, 0}, 0, v);
    };
    EXPECT_EQ(drain(ScoreBoard<YoungestEntry>(5), youngest),
              (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));
}

TEST(ScoreBoard, KeysCompareTimeBySecondsThenNanosecondsAndNothingElse) {
    const SystemTime before_epoch{-1, 999999999};
    const SystemTime epoch{0, 0};
    const SystemTime later_nanos{0, 1};
    EXPECT_GT(SystemTimeForYoungest{before_epoch}, SystemTimeForYoungest{epoch});
    EXPECT_GT(SystemTimeForYoungest{epoch}, SystemTimeForYoungest{later_nanos});
    EXPECT_GT(SystemTimeForOldest{later_nanos}, SystemTimeForOldest{epoch});
    EXPECT_GT(FileSizeForLargest{1}, FileSizeForLargest{UINT64_MAX});
    EXPECT_GT(FileSizeForSmallest{UINT64_MAX}, FileSizeForSmallest{1});
    // Neither the path nor the carried value breaks a tie.
    EXPECT_EQ(YoungestEntry::make(epoch, 1, 5), YoungestEntry::make(epoch, 2, 9));
    using Largest = SizeOrderedScoreBoardEntry<FileSizeForLargest>;
    EXPECT_EQ(Largest::make(epoch, 1, 5), Largest::make(later_nanos, 2, 5));
}

TEST(ScoreBoard, DebugTexts) {
    std::string out;
    append_debug(out, TimeOrderedScoreBoardEntry<SystemTimeForOldest>::make({-5, 7}, 0, 12),
                 "a/\"q'");
    EXPECT_EQ(out,
              "TimeOrderedScoreBoardEntry { timeattr: SystemTimeForOldest { timeattr: SystemTime { "
              "tv_sec: -5, "
              "tv_nsec: 7 } }, path: \"a/\\\"q\\'\", size_b: 12 }");
    out.clear();
    append_debug(out, YoungestEntry::make({1, 2}, 0, 3), "p");
    EXPECT_EQ(out,
              "TimeOrderedScoreBoardEntry { timeattr: SystemTimeForYoungest { timeattr: SystemTime "
              "{ tv_sec: 1, "
              "tv_nsec: 2 } }, path: \"p\", size_b: 3 }");
    out.clear();
    append_debug(
        out,
        SizeOrderedScoreBoardEntry<FileSizeForSmallest>::make({1, 2}, 0, 18446744073709551615u),
        "p");
    EXPECT_EQ(out,
              "SizeOrderedScoreBoardEntry { timeattr: SystemTime { tv_sec: 1, tv_nsec: 2 }, path: "
              "\"p\", size_b: "
              "FileSizeForSmallest { filesize: 18446744073709551615 } }");
    out.clear();
    append_debug(out, SizeOrderedScoreBoardEntry<FileSizeForLargest>::make({0, 0}, 0, 0), "p");
    EXPECT_EQ(out,
              "SizeOrderedScoreBoardEntry { timeattr: SystemTime { tv_sec: 0, tv_nsec: 0 }, path: "
              "\"p\", size_b: "
              "FileSizeForLargest { filesize: 0 } }");
    // Invalid bytes, controls and combining characters of a path stay visible and on one line.
    out.clear();
    append_debug(out, YoungestEntry::make({1, 2}, 0, 3),
                 "d/x\xff\x80\te\xcc\x81\x1b\n\xe2\x80\x8b");
    EXPECT_EQ(
        out,
        "TimeOrderedScoreBoardEntry { timeattr: SystemTimeForYoungest { timeattr: SystemTime { "
        "tv_sec: 1, "
        "tv_nsec: 2 } }, path: \"d/x\\xFF\\x80\\te\\u{301}\\u{1b}\\n\\u{200b}\", size_b: 3 }");
}

}  // namespace
}  // namespace mordavine
