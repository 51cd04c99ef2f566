// mordavine-mpi never walks outside its start directories: a directory below a start that is
// swapped, between its parent's listing and its own opening (by the walk, or for work handed
// over), for a link to a directory outside or for another directory, is a walk error and never
// a walk of that other tree. Once with the swap made at the very moment of the opening, and once
// against a loop swapping all the time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "mpi/mpi_job.hpp"
#include "mpi/work_walk.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/search_fixture.hpp"

namespace mordavine::testing {
namespace {

constexpr int kSubdirectories = 12;
constexpr const char* kInside = "s/keep/f";  // a file every walk of s must find

// s/p/d can be listed but not searched: the status queries of its subdirectories fail, and
// nobody reads their identities. o, outside the start s, holds subdirectories
// of the same names, whose files are named "escaped": a path with that name in it is a walk
// outside the start.
class SwappedDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file(kInside);
        for (int i = 0; i < kSubdirectories; ++i) {
            const std::string name = "x" + std::to_string(i);
            tree.file("s/p/d/" + name + "/inside");
            tree.file("o/" + name + "/escaped");
        }
        make_permission_holes(tree, uid, {{"s/p/d", 0644}});
    }

    static bool walked_outside(const std::string& text) {
        return text.find("escaped") != std::string::npos;
    }

    const std::optional<unsigned> uid = unprivileged_uid();
    TempDir tree;
};

class Recorder final : public CandidateSink {
  public:
    void offer(SystemTime, std::uint64_t, std::string_view path, PlaceView,
               std::uint32_t) override {
        paths.append(path).push_back('\n');
    }
    std::string paths;
};

enum class Swap { ForLink, ForDirectory };
enum class Hand { OneProcess, EveryItemToTheOther };

// Hands everything left of each directory entered over as an item, so that every directory's
// entries are reached again through the trail.
class HandEverythingOver final : public WalkWatcher {
  public:
    explicit HandEverythingOver(WorkWalk& walk) : walk_(walk) {}
    void progress(const WalkCounts&, std::string_view) override {
        walk_.cede(CedeChoice::AllOfTop);
    }

  private:
    WorkWalk& walk_;
};

// Does the work from the back, as a process does. Handed over, every item goes through the
// wire to the other of two walks in turn, as work taken by another process does, so that it
// is opened with nothing of its parent's open. Writes the offered paths, then "walk error" when
// a walk flagged one.
int run_swapping(const Cfg& cfg, Hand hand, const std::function<void(const std::string&)>& hook,
                 int out) {
    Recorder sink;
    WorkList pending;
    WorkItem& start = pending.emplace_back();
    start.path = cfg.startdirs[0];
    start.place = {0};
    WorkWalk first(cfg, sink, pending, true);
    WorkWalk second(cfg, sink, pending, true);
    HandEverythingOver first_hands(first);
    HandEverythingOver second_hands(second);
    first.watch(&first_hands);
    second.watch(&second_hands);
    first.set_before_opening(hook);
    second.set_before_opening(hook);
    for (bool turn = false; !pending.empty(); turn = !turn) {
        WorkList one;
        one.push_back(std::move(pending.back()));
        pending.pop_back();
        WorkWalk& pass = hand == Hand::OneProcess || !turn ? first : second;
        if (hand == Hand::EveryItemToTheOther) {
            std::string message;
            pack_work(one, 1, message);
            unpack_work(message, one);
        }
        pass.run(one.front());
    }
    if (first.walk_error() || second.walk_error()) sink.paths += "walk error\n";
    write_text(out, sink.paths);
    return 0;
}

TEST_F(SwappedDirectory, SwapAtTheOpeningIsAWalkErrorNotTheOtherTree) {
    if (::geteuid() == 0 && !uid) GTEST_SKIP() << "no unprivileged account to drop to";
    const std::string d = tree.at("s/p/d");
    for (const Swap swap : {Swap::ForLink, Swap::ForDirectory}) {
        for (const Hand hand : {Hand::OneProcess, Hand::EveryItemToTheOther}) {
            const std::string o = tree.at("o");
            const std::string d_moved = tree.at("s/p/d_moved");
            // The first opening of d, or of a directory below it, for work handed over finds d
            // replaced.
            bool swapped = false;
            auto hook = [&](const std::string& path) {
                if (swapped || (path != d && path.rfind(d + "/", 0) != 0)) return;
                swapped = true;
                check(::rename(d.c_str(), d_moved.c_str()) == 0, "rename d");
                if (swap == Swap::ForLink) {
                    check(::symlink(o.c_str(), d.c_str()) == 0, "symlink");
                } else {
                    check(::rename(o.c_str(), d.c_str()) == 0, "rename o");
                }
            };
            const ChildOutcome outcome = run_in_child(uid, [&](int out) {
                const int status = run_swapping(
                    make_cfg({tree.at("s")}, ResultOrder::Youngest, 1000), hand, hook, out);
                return swapped ? status : 3;
            });
            const std::string what = std::string(swap == Swap::ForLink ? "link" : "directory") +
                                     (hand == Hand::OneProcess ? ", one process" : ", handed over");
            ASSERT_TRUE(outcome.ran) << what;
            ASSERT_EQ(outcome.status, 0) << what << ": the swap was never made\n" << outcome.err;
            EXPECT_FALSE(walked_outside(outcome.out)) << what << ":\n" << outcome.out;
            EXPECT_NE(outcome.out.find(tree.at(kInside) + "\n"), std::string::npos) << what;
            EXPECT_NE(outcome.out.find("walk error\n"), std::string::npos) << what;
            // Back as it was, for the next case.
            if (swap == Swap::ForLink) {
                check(::unlink(d.c_str()) == 0, "unlink");
            } else {
                check(::rename(d.c_str(), o.c_str()) == 0, "rename back o");
            }
            check(::rename(d_moved.c_str(), d.c_str()) == 0, "rename back d");
        }
    }
}

// Whole jobs against a loop that exchanges s/p/d and a link to o beside it, all the time.
class SwappingLoop : public SwappedDirectory, public ::testing::WithParamInterface<int> {};

TEST_P(SwappingLoop, NoJobWalksOutsideTheStart) {
    if (::geteuid() == 0 && !uid) GTEST_SKIP() << "no unprivileged account to drop to";
    const std::string d = tree.at("s/p/d");
    const std::string link = tree.at("s/p/dlink");
    check(::symlink(tree.at("o").c_str(), link.c_str()) == 0, "symlink");
    std::atomic<bool> stop{false};
    std::atomic<long> exchanges{0};
    // d is a link half of the time; the pauses leave the cores to the job.
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                exchanges.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // The rounds catch a walk that escapes often, as the fault did (most jobs), not a rare one;
    // a sanitized build does fewer of its slower jobs.
    const int rounds = sized_for_build(100, 10);
    ProcessOptions options;
    options.cwd = tree.path();
    options.run_as_uid = uid;
    int escaped = 0;
    int warned = 0;
    std::string first_escape;
    for (int round = 0; round < rounds; ++round) {
        const ProcessResult r = run_mpi(GetParam(), {"-n", "1000", "-o", "p", "s"}, options);
        if (walked_outside(r.out)) {
            if (escaped++ == 0) first_escape = r.out;
        }
        if (r.err.find("At least one inaccessible directory was skipped") != std::string::npos)
            ++warned;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(kInside) + "\n"), std::string::npos) << r.out << r.err;
    }
    stop = true;
    swapper.join();
    ASSERT_GT(exchanges.load(), rounds) << "the loop could not exchange the directory";
    EXPECT_EQ(escaped, 0) << "jobs that walked outside the start: " << escaped << " of " << rounds
                          << "; the first printed:\n"
                          << first_escape;
    // Jobs that met the swapped directory at all: without them the loop would prove nothing.
    EXPECT_GT(warned, 0);
    std::cout << "np " << GetParam() << ": " << escaped << " of " << rounds
              << " jobs walked outside, " << warned << " met a swapped or closed directory, "
              << exchanges.load() << " exchanges\n";
}

INSTANTIATE_TEST_SUITE_P(Processes, SwappingLoop, ::testing::Values(1, 2),
                         [](const auto& test) { return "np" + std::to_string(test.param); });

}  // namespace
}  // namespace mordavine::testing
