// The walker with its status queries on helper threads: the same items in the same order with
// the same statuses as on the main thread alone, handles within 10 plus the look-ahead's limit,
// none left open or in use after a walk ends or is stopped, and no failed opening for want of
// descriptors that a walk on one thread would not meet.
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>

#include "search/attributes.hpp"
#include "search/walker.hpp"
#include "search_fixture.hpp"
#include "support/process.hpp"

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

class TextSink final : public WalkSink {
  public:
    std::vector<std::string> texts;
    std::function<bool(const WalkEntry&)> on_entry;
    bool by_type = false;  // says it selects by type alone (every entry, with its status)

    bool selects_by_type_only() const override { return by_type; }

    bool entry(const WalkEntry& entry) override {
        if (entry.status_error != 0)
            texts.push_back(words(entry.depth, entry.path, "error", entry.status_error));
        else
            texts.push_back(words(entry.depth, entry.path, "mode", entry.status->mode(), "size",
                                  entry.status->size(), "mtime",
                                  entry.status->stx.stx_mtime.tv_sec));
        return on_entry ? on_entry(entry) : true;
    }
    void error(const WalkError& error) override {
        texts.push_back(words("error", static_cast<int>(error.kind), error.path));
    }
};

const unsigned kMask = status_mask_for(TimeAttribute::Modified);

// A 30-deep chain with 300 files at each level (so the look-ahead holds entries of directories
// whose handles the walk closes), a wide directory of 2000, and 40 sibling directories (which
// a walk on a latency-bound file system opens ahead), one a link to another.
void make_tree(const TempDir& tmp) {
    testing::make_chain(tmp.path(), 30, "level", [](int fd, std::size_t level) {
        for (int i = 0; i < 300; ++i)
            testing::make_file_at(fd, numbered("f", i).c_str(),
                                  1000 + static_cast<long long>(level), 0, static_cast<off_t>(i));
    });
    tmp.dir("wide");
    for (int i = 0; i < 2000; ++i)
        tmp.file(numbered("wide/w", i), std::string(static_cast<std::size_t>(i % 7), 'x'));
    tmp.dir("branches");
    for (int i = 0; i < 40; ++i) {
        tmp.dir(numbered("branches/b", i));
        tmp.file(numbered("branches/b", i) + "/one", "1");
        tmp.file(numbered("branches/b", i) + "/two", "22");
    }
    check(::symlink("b1", (tmp.path() + "/branches/link").c_str()) == 0, "symlink");
}

// Walks on a local file system, and as on a latency-bound one (subdirectories opened ahead),
// there also with a selection by type alone (the queries of subdirectories opened ahead are
// then queued ahead too).
struct Mode {
    bool latency_bound;
    bool by_type;
};
constexpr Mode kModes[] = {{false, false}, {true, false}, {true, true}};

// A walk with a prefetch of the given extra-handle limit and helpers, set up for a mode.
struct PrefetchedWalk {
    PrefetchedWalk(Mode mode, std::size_t limit, unsigned helpers)
        : prefetch(kMask, &query_status, limit), walker(WalkOptions{false, kMask, &prefetch}) {
        prefetch.ensure_helpers(helpers);
        if (mode.latency_bound) prefetch.treat_as_latency_bound();
        sink.by_type = mode.by_type;
    }
    StatusPrefetch prefetch;
    Walker walker;  // declared after the prefetch, so that it is destroyed first
    TextSink sink;
};

std::vector<std::string> walk_alone(const std::string& start) {
    Walker walker(WalkOptions{false, kMask, nullptr});
    TextSink sink;
    check(walker.walk(start, sink), "walk");
    return sink.texts;
}

TEST(WalkerPrefetch, SameItemsAndStatusesWithHandlesBounded) {
    TempDir tmp;
    make_tree(tmp);
    const std::vector<std::string> expected = walk_alone(tmp.path());
    const std::size_t baseline = testing::open_descriptor_count();
    std::size_t queued_ahead = 0;
    for (std::size_t limit : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
        for (unsigned helpers : {1u, 8u}) {
            for (const Mode mode : kModes) {
                SCOPED_TRACE(words("limit", limit, "helpers", helpers, "latency",
                                   mode.latency_bound, "by type", mode.by_type));
                PrefetchedWalk run(mode, limit, helpers);
                std::size_t most_open = 0;
                std::size_t most_kept = 0;
                run.sink.on_entry = [&](const WalkEntry&) {
                    most_open = std::max(most_open, testing::open_descriptor_count() - baseline);
                    most_kept = std::max(most_kept, run.prefetch.kept_handles());
                    return true;
                };
                ASSERT_TRUE(run.walker.walk(tmp.path(), run.sink));
                EXPECT_EQ(run.sink.texts, expected);
                EXPECT_LE(most_open, kMaxOpenDirectories + limit);
                EXPECT_LE(most_kept, limit);
                EXPECT_GE(most_kept, std::min<std::size_t>(limit, 1));  // keeping was exercised
                EXPECT_EQ(testing::open_descriptor_count(), baseline);
                EXPECT_EQ(run.prefetch.tickets_held(), 0u);
                // Opening ahead was exercised where it applies, and only there.
                if (mode.latency_bound && limit > 0)
                    EXPECT_GT(run.prefetch.opened_by_helpers(), 0u);
                else
                    EXPECT_EQ(run.prefetch.opened_by_helpers(), 0u);
                // Work is queued ahead only with a selection by type, where queries are round
                // trips; whether it is depends on timing, so it is counted over all such walks.
                if (mode.latency_bound && mode.by_type)
                    queued_ahead += run.prefetch.queued_ahead_taken();
                else
                    EXPECT_EQ(run.prefetch.queued_ahead_taken(), 0u);
            }
        }
    }
    EXPECT_GT(queued_ahead, 0u);
}

TEST(WalkerPrefetch, AStoppedWalkLeavesNoQueryAndNoHandle) {
    TempDir tmp;
    make_tree(tmp);
    const std::size_t baseline = testing::open_descriptor_count();
    for (std::size_t stop_at : {std::size_t{5}, std::size_t{400}, std::size_t{5000}})
        for (const Mode mode : kModes) {
            PrefetchedWalk run(mode, 64, 8);
            run.sink.on_entry = [&](const WalkEntry&) { return run.sink.texts.size() < stop_at; };
            ASSERT_FALSE(run.walker.walk(tmp.path(), run.sink));
            EXPECT_EQ(run.sink.texts.size(), stop_at);
            EXPECT_EQ(run.prefetch.tickets_held(), 0u) << stop_at;
            EXPECT_EQ(run.prefetch.kept_handles(), 0u) << stop_at;
            EXPECT_EQ(testing::open_descriptor_count(), baseline) << stop_at;
        }
}

// With the descriptor limit just above what a walk on one thread needs, the handles kept for the
// look-ahead fill it; the walk must then give them up rather than fail an opening.
TEST(WalkerPrefetch, KeptHandlesGiveWayAtTheDescriptorLimit) {
    TempDir tmp;
    make_tree(tmp);
    for (const Mode mode : kModes) {
        SCOPED_TRACE(words("latency", mode.latency_bound, "by type", mode.by_type));
        const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
            const std::vector<std::string> expected = walk_alone(tmp.path());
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
            PrefetchedWalk run(mode, 64, 2);
            std::size_t most = 0;
            run.sink.on_entry = [&](const WalkEntry&) {
                most = std::max(most, static_cast<std::size_t>(open_below(ceiling)));
                return true;
            };
            if (!run.walker.walk(tmp.path(), run.sink)) return 4;
            const std::string report = run.sink.texts == expected ? "same" : "differs";
            const std::string text = words(report, most, ceiling);
            if (::write(out, text.data(), text.size()) < 0) return 5;
            return 0;
        });
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::istringstream in(outcome.out);
        std::string same;
        std::size_t most = 0;
        std::size_t ceiling = 0;
        in >> same >> most >> ceiling;
        EXPECT_EQ(same, "same");
        EXPECT_EQ(most, ceiling);  // the limit was reached, so the walk went on past it
    }
}

}  // namespace
}  // namespace mordavine
