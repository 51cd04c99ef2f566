// Whole runs on a fixture tree with known times and sizes: the exact bytes of every output
// form, order and filter, and the failures of the output.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

// t/x\xff      2 bytes  1500000000.000123000
// t/b         10 bytes  1600000000.123456789
// t/nl\nname   1 byte   1650000000.120000000
// t/a          3 bytes  1700000000.500000000
// t/sub/c      0 bytes  1800000000
// t/sub        (dir)    1400000000        t (dir)  1300000000
class OutputRuns : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture object, so a test may add files or change the options
    // without affecting the others. Size order differs from time order, so a mix-up of the two
    // shows in the results.
    void SetUp() override {
        const struct {
            std::string name;
            std::string content;
            long long sec;
            long nsec;
        } files[] = {
            {"t/x\xff", "xx", 1500000000, 123000},
            {"t/b", "0123456789", 1600000000, 123456789},
            {"t/nl\nname", "n", 1650000000, 120000000},
            {"t/a", "aaa", 1700000000, 500000000},
            {"t/sub/c", "", 1800000000, 0},
        };
        for (const auto& f : files) {
            tree.file(f.name, f.content);
            // Access time is 100 s before modification time, so -a accessed prints 1699999900 for
            // t/a, not 1700000000.
            set_times(tree.at(f.name), f.sec - 100, 7, f.sec, f.nsec);
        }
        // Directory times come after all the files, since creating an entry updates the
        // modification time of its parent.
        set_times(tree.at("t/sub"), 1400000000, 0, 1400000000, 0);
        set_times(tree.at("t"), 1300000000, 0, 1300000000, 0);
        // Lets the tests pass the relative start t, so expected paths begin with t/ and not with
        // the temporary directory's name.
        options.cwd = tree.path();
    }

    void expect_output(const std::vector<std::string>& args, const std::string& out) {
        const ProcessResult r = run_mordavine(args, options);
        EXPECT_EQ(r.out, out) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    }

    TempDir tree;
    ProcessOptions options;
};

// U+FFFD in UTF-8. The line and JSON forms show it for the byte \xff, which is not valid UTF-8;
// the NUL form keeps the byte itself.
const std::string kReplacement = "\xEF\xBF\xBD";

// -n keeps the entries nearest the chosen extreme and prints the extreme last: largest with -n 3
// gives 2, 3, 10. The letters of -o select items but do not order them, so pubi prints size, ISO
// time, seconds, path. Filters apply before the count: without t/b the largest is t/a. A count of
// 2^64-1 is accepted and gives whatever there is.
TEST_F(OutputRuns, LineFormsInEveryOrder) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"t"},
         "2017-07-14T02:40:00.000123+00:00 t/x" + kReplacement +
             "\n"
             "2020-09-13T12:26:40.123456789+00:00 t/b\n"
             "2022-04-15T05:20:00.120+00:00 t/nl\xE2\x90\x8Aname\n"
             "2023-11-14T22:13:20.500+00:00 t/a\n"
             "2027-01-15T08:00:00+00:00 t/sub/c\n"},
        {{"-o", "ub", "-n", "2", "t"}, "3 1700000000\n0 1800000000\n"},
        {{"-o", "pubi", "-n", "1", "t"}, "0 2027-01-15T08:00:00+00:00 1800000000 t/sub/c\n"},
        {{"-r", "oldest", "-n", "2", "-o", "u", "t"}, "1600000000\n1500000000\n"},
        {{"-r", "largest", "-n", "3", "-o", "bp", "t"},
         "2 t/x" + kReplacement + "\n3 t/a\n10 t/b\n"},
        {{"-r", "smallest", "-n", "2", "-o", "bp", "t"}, "1 t/nl\xE2\x90\x8Aname\n0 t/sub/c\n"},
        {{"-a", "accessed", "-n", "2", "-o", "u", "t"}, "1699999900\n1799999900\n"},
        {{"-d", "-r", "oldest", "-n", "3", "-o", "up", "t"},
         "1500000000 t/x" + kReplacement + "\n1400000000 t/sub\n1300000000 t\n"},
        {{"-e", "sub", "-n", "1", "-o", "p", "t"}, "t/a\n"},
        {{"-i", "^t/[ab]$", "-o", "p", "t"}, "t/b\nt/a\n"},
        {{"-r", "largest", "-e", "/b$", "-n", "1", "-o", "bp", "t"}, "3 t/a\n"},
        {{"-i", "nomatch", "t"}, ""},
        {{"-w", "-o", "", "-n", "2", "t"}, "\n\n"},
        {{"-w", "-n", "0", "t"}, ""},
        {{"-n", "18446744073709551615", "-o", "u", "t/sub"}, "1800000000\n"},
    };
    for (const auto& c : cases) expect_output(c.args, c.out);
}

// The offset belongs to each timestamp, not to the run: Berlin is at +02:00 for the April file and
// +01:00 for the November one.
TEST_F(OutputRuns, LocalTimeFollowsTz) {
    options.env["TZ"] = "Europe/Berlin";
    expect_output({"-n", "2", "-i", "(nl|a$)", "t"},
                  "2022-04-15T07:20:00.120+02:00 t/nl\xE2\x90\x8Aname\n"
                  "2023-11-14T23:13:20.500+01:00 t/a\n");
    options.env["TZ"] = "";
    expect_output({"-n", "1", "t"}, "2027-01-15T08:00:00+00:00 t/sub/c\n");
    // POSIX offsets count westward, so 5:30 means -05:30, and 08:00 UTC becomes 02:30.
    options.env["TZ"] = "<-0530>5:30";
    expect_output({"-n", "1", "t"}, "2027-01-15T02:30:00-05:30 t/sub/c\n");
}

// JSON has no final line feed and gives [] when nothing matches, where the NUL form gives no bytes
// at all. Adding i to j changes none of the fields.
TEST_F(OutputRuns, JsonAndNulForms) {
    expect_output(
        {"-o", "j", "-n", "2", "t"},
        R"([{"timeattr":{"secs_since_epoch":1700000000,"nanos_since_epoch":500000000},"path":"t/a","size_b":3},)"
        R"({"timeattr":{"secs_since_epoch":1800000000,"nanos_since_epoch":0},"path":"t/sub/c","size_b":0}])");
    expect_output(
        {"-o", "ji", "-r", "oldest", "-n", "1", "-i", "nl", "t"},
        R"([{"timeattr":{"secs_since_epoch":1650000000,"nanos_since_epoch":120000000},"path":"t/nl\nname","size_b":1}])");
    expect_output(
        {"-o", "j", "-i", "x", "t"},
        R"([{"timeattr":{"secs_since_epoch":1500000000,"nanos_since_epoch":123000},"path":"t/x)" +
            kReplacement + R"(","size_b":2}])");
    expect_output({"-o", "j", "-i", "nomatch", "t"}, "[]");
    static const char kNul[] = "t/x\xff\0t/b\0t/nl\nname\0t/a\0t/sub/c\0";
    // The explicit length is needed because the text holds NULs. Subtracting 1 drops only the
    // literal's implicit terminator and keeps the NUL that ends the last name.
    expect_output({"-o", "0", "t"}, std::string(kNul, sizeof kNul - 1));
    expect_output({"-o", "00", "-i", "nomatch", "t"}, "");
}

TEST_F(OutputRuns, NulFormFeedsXargsWithTheExactNames) {
    // The shell returns the status of xargs, the last command of the pipe, which is nonzero if
    // stat cannot find a name. The sizes all differ, so they also prove the order.
    const std::string script =
        std::string("'") + MORDAVINE_BINARY + "' -o 0 t | xargs -0 stat -c %s";
    const ProcessResult r = run_program({"/bin/sh", "-c", script}, options);
    EXPECT_EQ(r.out, "2\n10\n1\n3\n0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(OutputRuns, TimesBeforeTheEpoch) {
    tree.file("old/f", "z");
    // Nanoseconds count forward from the second, so -1 s plus 500000000 ns is half a second before
    // the epoch. The seconds form therefore prints -1, not 0.
    set_times(tree.at("old/f"), 0, 0, -1, 500000000);
    expect_output({"-o", "u", "old"}, "-1\n");
    expect_output({"-o", "i", "old"}, "1969-12-31T23:59:59.500+00:00\n");
    // The entries of t have valid times, yet one early time fails the whole JSON run, before even
    // the opening bracket is written.
    const ProcessResult r = run_mordavine({"-o", "j", "old", "t"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: SystemTime must be later than UNIX_EPOCH\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace mordavine::testing
