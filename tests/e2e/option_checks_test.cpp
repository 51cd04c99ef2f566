// Option-combination refusals end to end: exact report, status 1, empty standard output, and
// the order against value errors and start-directory errors.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

// Several rows break two rules at once, so the single report shows which check runs first: -n 0
// with -o 0j could be refused for the count or for joining 0 with j, and the count wins. The -dw
// row is the row above it plus -w, which lifts the directory refusal and uncovers the one on time
// attributes, which -w leaves standing.
TEST(OptionChecksEndToEnd, RefusalsAndTheirPrecedence) {
    TempDir tree;
    tree.file("f", "data");
    const std::string dir = tree.path();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-n", "0", "-o", "0j", dir}, "Error: Number of returned files cannot be 0\n"},
        {{"-d", "-r", "smallest", "-a", "accessed", dir},
         "Error: Sorting on access time and including directory-type directory entries is likely a "
         "mistake\n"},
        {{"-d", "-r", "largest", "-a", "created", dir},
         "Error: Sorting on size and including directory-type directory entries is likely a "
         "mistake\n"},
        {{"-dw", "-r", "largest", "-a", "created", dir},
         "Error: Refusing to evaluate file time attributes when sorting on file size\n"},
        {{"-r", "largest", "-a", "modified", dir},
         "Error: Refusing to evaluate file time attributes when sorting on file size\n"},
        {{"-o", "", dir}, "Error: It is likely a mistake to only want blank output lines\n"},
        {{"-o", "0p", "-w", dir},
         "Error: The 0 output option can not be combined with other output items\n"},
        // Value errors come before the checks, the checks before the start directories.
        {{"-n", "0", "-o", "x", dir}, "Error: Unknown output flag 'x'\n"},
        {{"-n", "0", "-e", "(", dir},
         "Error: Invalid regular expression for the --exclude argument\n"},
        {{"-n", "0", tree.at("missing")}, "Error: Number of returned files cannot be 0\n"},
        {{"-o", "q", tree.at("missing")}, "Error: Unknown output flag 'q'\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_mordavine(c.args);
        // Standard error is compared whole, so a second report after the first fails the row too.
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    }
}

// The last two rows run without -w: a doubled 0 is no mix with another item, and j accepts p
// beside it where 0 does not. The second row has no -a, because a size order with -a stays refused
// even under -w.
TEST(OptionChecksEndToEnd, WeirdAcceptsWhatItLifts) {
    TempDir tree;
    tree.file("f", "data");
    // The first row must name its type: the element type is deduced from it, and the bare braced
    // rows convert to that.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-w", "-n", "0", tree.path()},
          {"-w", "-d", "-r", "largest", tree.path()},
          {"-w", "-d", "-a", "accessed", tree.path()},
          {"-o", "00", tree.path()},
          {"-o", "jp", tree.path()}}) {
        const ProcessResult r = run_mordavine(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace mordavine::testing
