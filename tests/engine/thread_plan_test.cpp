// The helper-thread count: MORDAVINE_THREADS read strictly, the automatic count by cores and
// file-system kind, and the file-system table.
#include "engine/thread_plan.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mordavine {
namespace {

// Digits alone make a number: leading zeros are accepted, while a sign, a blank or a trailing
// letter refuses the whole text, as does zero. Refused text gives no count, the same result as an
// unset variable, so only the warning tells the two apart.
TEST(ThreadPlan, ThreadCountFromTheEnvironmentText) {
    struct Case {
        const char* text;
        std::optional<unsigned> expected;
    };
    // Counts above 64 are cut to 64 rather than refused. The twenty-digit text is larger than a
    // 64-bit integer can hold, so it also checks that overflow ends at the cap and does not wrap
    // to a small count.
    const Case cases[] = {
        {"1", 1},
        {"4", 4},
        {"007", 7},
        {"64", 64},
        {"65", 64},
        {"99999999999999999999", 64},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"+2", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"2x", std::nullopt},
        {"auto", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string warning;
        EXPECT_EQ(parse_thread_count(c.text, &warning), c.expected)
            << (c.text ? c.text : "(unset)");
        // A value set and not taken as it stands is said once, with what is used instead.
        const bool as_set =
            c.text == nullptr || (c.expected && std::to_string(*c.expected) == std::string(c.text));
        // For "65" the expected 64 prints differently from the text, so a warning is due; "007"
        // also differs from "7" but must stay silent. The null case makes as_set true, which stops
        // the || before a std::string is built from a null pointer.
        EXPECT_EQ(warning.empty(), as_set || std::string(c.text) == "007") << c.text;
    }
    std::string warning;
    parse_thread_count("4 ", &warning);
    EXPECT_EQ(warning,
              "MORDAVINE_THREADS=\"4 \" is not a positive whole number; the number of threads is "
              "chosen automatically");
    // The string still holds the previous warning, so the exact match below also requires the
    // parser to replace the text, not append to it.
    parse_thread_count("99", &warning);
    EXPECT_EQ(warning, "MORDAVINE_THREADS=\"99\" is more than 64; 64 threads are used");
}

TEST(ThreadPlan, ReadAheadFromTheEnvironmentText) {
    const struct {
        const char* text;
        std::optional<bool> expected;
        // Kept apart from expected because an empty optional comes both from an unset variable,
        // silently, and from refused text, with a warning.
        bool warned;
    } cases[] = {
        {nullptr, std::nullopt, false}, {"1", true, false},          {"0", false, false},
        {"", std::nullopt, true},       {"yes", std::nullopt, true}, {"01", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::string warning;
        EXPECT_EQ(parse_read_ahead(c.text, &warning), c.expected) << (c.text ? c.text : "unset");
        EXPECT_EQ(!warning.empty(), c.warned) << (c.text ? c.text : "unset");
    }
}

// A set thread count includes the walk's own thread, so 3 gives 2 helpers whatever the cores or
// kind. Unset, a local file system gets one helper fewer than the cores, up to a cap, and 0 cores
// must give 0 rather than wrap below zero; a latency-bound one gets a fixed number even on one
// core.
TEST(ThreadPlan, HelpersByCoresKindAndSetting) {
    struct Case {
        std::optional<unsigned> threads;
        unsigned cores;
        FileSystemKind kind;
        unsigned helpers;
    };
    using K = FileSystemKind;
    const Case cases[] = {
        {std::nullopt, 1, K::Local, 0},
        {std::nullopt, 2, K::Local, 1},
        {std::nullopt, 3, K::Local, 2},
        {std::nullopt, 64, K::Local, kMaxLocalHelpers},
        {std::nullopt, 1, K::LatencyBound, kLatencyBoundHelpers},
        {std::nullopt, 2, K::LatencyBound, kLatencyBoundHelpers},
        {std::nullopt, 0, K::Local, 0},
        {1, 8, K::Local, 0},
        {1, 8, K::LatencyBound, 0},
        {3, 1, K::Local, 2},
        {3, 1, K::LatencyBound, 2},
        {64, 2, K::Local, 63},
    };
    for (const Case& c : cases) {
        const ThreadPlan plan{c.threads, c.cores, {}, {}};
        // In the failure text, threads 0 means that no count was set.
        EXPECT_EQ(plan.helpers_for(c.kind), c.helpers)
            << "threads " << c.threads.value_or(0) << " cores " << c.cores << " kind "
            << static_cast<int>(c.kind);
    }
}

TEST(FileSystemKind, NetworkAndFuseAreLatencyBoundLocalOnesAreNot) {
    // The braces give every element one type, which the loop's list needs: the macros are plain
    // literals, some int and some unsigned.
    for (std::uint64_t magic : {std::uint64_t{NFS_SUPER_MAGIC}, std::uint64_t{FUSE_SUPER_MAGIC},
                                std::uint64_t{CIFS_SUPER_MAGIC}, std::uint64_t{SMB2_SUPER_MAGIC},
                                std::uint64_t{CEPH_SUPER_MAGIC}, std::uint64_t{V9FS_MAGIC}})
        EXPECT_EQ(file_system_kind(magic), FileSystemKind::LatencyBound) << std::hex << magic;
    for (std::uint64_t magic : {std::uint64_t{EXT4_SUPER_MAGIC}, std::uint64_t{TMPFS_MAGIC},
                                std::uint64_t{BTRFS_SUPER_MAGIC}, std::uint64_t{XFS_SUPER_MAGIC},
                                std::uint64_t{PROC_SUPER_MAGIC}, std::uint64_t{0}})
        EXPECT_EQ(file_system_kind(magic), FileSystemKind::Local) << std::hex << magic;
    // Real handles: /proc and the working directory's file system are local here; a handle
    // that is not open cannot be told and counts as local.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // This must stop the test: a failed open returns -1, which also counts as local, so the next
    // check would pass without looking at /proc.
    ASSERT_GE(proc, 0);
    EXPECT_EQ(file_system_kind_of(proc), FileSystemKind::Local);
    ::close(proc);
    EXPECT_EQ(file_system_kind_of(-1), FileSystemKind::Local);
}

}  // namespace
}  // namespace mordavine
