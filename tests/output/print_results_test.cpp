// Result printing: the three forms, the fixed field order, and the one write to standard
// output with its failures from real descriptors (a full device, a pipe without reader).
#include "output/print_results.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/json_record.hpp"
#include "support/child.hpp"

namespace mordavine {
namespace {

// ISO times in these tests are read in UTC, which an empty TZ selects before the first call.
class UtcZone : public ::testing::Environment {
  public:
    // The last argument makes setenv replace a TZ inherited from the shell; otherwise the expected
    // ISO strings would depend on the machine.
    void SetUp() override { ::setenv("TZ", "", 1); }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// the object and deletes it; the pointer exists only to make the call happen.
const auto* const utc_zone = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Turns letters into output items. A letter missing from the table is skipped silently, so a typo
// in a test shows up as a missing field and not as an error here.
Cfg cfg_with(std::string_view letters, bool unicode_supported = true) {
    static const std::pair<char, OutputItem> item_letters[] = {
        {'j', OutputItem::Json},    {'0', OutputItem::Nulls},    {'b', OutputItem::SizeBytes},
        {'i', OutputItem::TimeISO}, {'u', OutputItem::TimeUnix}, {'p', OutputItem::Path},
    };
    Cfg cfg;
    for (const char letter : letters) {
        for (const auto& [l, item] : item_letters) {
            if (l == letter) cfg.output_combo.insert(item);
        }
    }
    cfg.unicode_supported = unicode_supported;
    return cfg;
}

ResultEntry entry(std::string path, std::int64_t secs, std::uint32_t nanos, std::uint64_t size,
                  std::string path_bytes = {}) {
    ResultEntry e;
    // Has to read path before the next line moves it away. Without path_bytes the raw name equals
    // the shown one; names that are not valid UTF-8 need both.
    e.path_bytes = path_bytes.empty() ? path : path_bytes;
    e.path = std::move(path);
    e.timeattr = {secs, nanos};
    e.size_b = size;
    return e;
}

// A failed build is recorded here and still returns a marker text, so the caller's comparison
// fails too and value() is not asked of a failed result.
std::string text_of(const Cfg& cfg, const std::vector<ResultEntry>& entries) {
    const Result<std::string> text = build_output_text(cfg, entries);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? text.value() : std::string("<error>");
}

const std::vector<ResultEntry> two_entries = {
    entry("dir/a b", 1700000000, 500000000, 1234),
    entry("dir/line\nfeed", 0, 0, 0),
};

TEST(PrintResults, LineFieldsKeepTheirOrderWhateverTheLetters) {
    struct Case {
        std::vector<std::string> letter_orders;
        std::string expected;
    };
    // Fields come as size, ISO time, Unix time, path. 500000000 ns shows as ".500" in the ISO
    // field, zero nanoseconds leave the fraction out, and the Unix field drops it. A repeated
    // letter, as in "ipip", adds no second field.
    const Case cases[] = {
        {{"ip", "pi", "ipip"},
         "2023-11-14T22:13:20.500+00:00 dir/a b\n1970-01-01T00:00:00+00:00 dir/line\u240Afeed\n"},
        {{"bu", "ub"}, "1234 1700000000\n0 0\n"},
        {{"p"}, "dir/a b\ndir/line\u240Afeed\n"},
        {{"ui"}, "2023-11-14T22:13:20.500+00:00 1700000000\n1970-01-01T00:00:00+00:00 0\n"},
        {{"biup", "puib", "ubpi"},
         "1234 2023-11-14T22:13:20.500+00:00 1700000000 dir/a b\n"
         "0 1970-01-01T00:00:00+00:00 0 dir/line\u240Afeed\n"},
        {{"pb"}, "1234 dir/a b\n0 dir/line\u240Afeed\n"},
    };
    for (const Case& c : cases) {
        for (const std::string& letters : c.letter_orders) {
            EXPECT_EQ(text_of(cfg_with(letters), two_entries), c.expected) << letters;
        }
    }
}

TEST(PrintResults, PathFieldIsRenderedForTheChosenMode) {
    const std::vector<ResultEntry> entries = {entry("a\tb\x1B\u0085\x7F", 1, 0, 9)};
    EXPECT_EQ(text_of(cfg_with("bp", true), entries), "9 a\u2409b\u241B\\u{85}\u2421\n");
    EXPECT_EQ(text_of(cfg_with("bp", false), entries), "9 a\\tb\\x1b\\u{85}^?\n");
}

TEST(PrintResults, UnixTimeIsSignedWholeSeconds) {
    struct Case {
        SystemTime time;
        std::string expected;
    };
    // Nanoseconds count forward from tv_sec, so {-1, 500000000} is -0.5 s and still prints -1. The
    // two limits check that no digit or sign is lost at the ends of the range.
    const Case cases[] = {
        {{1700000000, 999999999}, "1700000000\n"},  // dropped, not rounded
        {{0, 0}, "0\n"},
        {{-1, 500000000}, "-1\n"},          // half a second before the epoch
        {{-157766400, 0}, "-157766400\n"},  // 1965-01-01
        {{std::numeric_limits<std::int64_t>::min(), 0}, "-9223372036854775808\n"},
        {{std::numeric_limits<std::int64_t>::max(), 0}, "9223372036854775807\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(cfg_with("u"), {entry("x", c.time.tv_sec, c.time.tv_nsec, 0)}),
                  c.expected);
    }
    // The ISO item shows the true date of a time before 1970 beside it.
    EXPECT_EQ(text_of(cfg_with("iu"), {entry("x", -1, 500000000, 0)}),
              "1969-12-31T23:59:59.500+00:00 -1\n");
}

TEST(PrintResults, NulSeparatedFormWritesTheExactBytes) {
    // The shown path has U+FFFD where the raw name has the byte FF, so the test can tell which of
    // the two strings was written.
    const std::vector<ResultEntry> entries = {
        entry("bad\uFFFD\nname", 5, 0, 1, "bad\xFF\nname"),
        entry("plain", 6, 0, 2),
    };
    // The length is given because the text holds NULs, at which a plain literal would end: 9 bytes
    // and a NUL, then 5 bytes and a NUL, make 16.
    const std::string expected("bad\xFF\nname\0plain\0", 16);
    EXPECT_EQ(text_of(cfg_with("0"), entries), expected);
    EXPECT_EQ(text_of(cfg_with("0ibup"), entries), expected);  // the other items are ignored
}

TEST(PrintResults, JsonFormIgnoresTheOtherItems) {
    // The reference comes from the JSON writer itself, so the loop checks only that the document
    // passes through unchanged, also when "0" is chosen beside "j".
    const Result<std::string> document = write_json_document(two_entries);
    ASSERT_TRUE(document.ok());
    for (const char* letters : {"j", "ji", "jbiup", "j0"}) {
        EXPECT_EQ(text_of(cfg_with(letters), two_entries), document.value()) << letters;
    }
    // The second entry lies one nanosecond before the epoch, which is enough to fail the whole
    // document although the first entry is valid.
    const std::vector<ResultEntry> before_epoch = {entry("x", 3, 0, 0),
                                                   entry("y", -1, 999999999, 0)};
    const Result<std::string> failed = build_output_text(cfg_with("jp"), before_epoch);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "SystemTime must be later than UNIX_EPOCH");
}

TEST(PrintResults, EmptyListAndEmptyItemSet) {
    EXPECT_EQ(text_of(cfg_with("ip"), {}), "");
    EXPECT_EQ(text_of(cfg_with("0"), {}), "");
    EXPECT_EQ(text_of(cfg_with("j"), {}), "[]");
    // With no item chosen each entry still gets its line, an empty one.
    EXPECT_EQ(text_of(cfg_with(""), two_entries), "\n\n");
}

// What a child that ran print_results with descriptor 1 set up by the test reported.
struct ChildRun {
    std::string written;  // what the test read from the other end of a pipe, if any
    std::string report;   // "ok" or the error message
    bool exited = false;  // ended normally, not by a signal
};

// Runs print_results in a child whose standard output is stdout_fd. When read_fd is given, the
// test reads it to the end while the child writes.
ChildRun print_in_child(const Cfg& cfg, std::vector<ResultEntry> entries, int stdout_fd,
                        int read_fd = -1) {
    // The result travels on a pipe of its own, since the child's standard output is the thing
    // under test and may be broken on purpose.
    int report_pipe[2];
    EXPECT_EQ(::pipe(report_pipe), 0);
    testing::ChildSetup setup;
    setup.stdout_fd = stdout_fd;
    const pid_t pid = testing::start_child(setup, [&] {
        ::signal(SIGPIPE, SIG_IGN);  // as the program itself does from start-up
        ::close(report_pipe[0]);
        // A child that kept this end would count as a reader of its own output, and the pipe would
        // not break when the test's end closes.
        if (read_fd >= 0) ::close(read_fd);
        ::close(stdout_fd);
        const Status status = print_results(cfg, std::move(entries));
        const std::string report = status.ok() ? "ok" : status.error().message();
        const ssize_t written = ::write(report_pipe[1], report.data(), report.size());
        // A report cut short gives a non-zero status, which clears ChildRun::exited.
        return written == static_cast<ssize_t>(report.size()) ? 0 : 3;
    });
    ::close(report_pipe[1]);
    ::close(stdout_fd);
    // Reads until end of file, which a pipe delivers only when no writing end is left open. That
    // is why the parent closes its own copies of both writing ends first.
    const auto drain = [](int fd) {
        std::string text;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    ChildRun run;
    // Output is drained before the child is waited for: a child with more text than the pipe holds
    // blocks in write, and waiting first would hang both. The short report fits in its pipe
    // meanwhile.
    if (read_fd >= 0) run.written = drain(read_fd);
    run.report = drain(report_pipe[0]);
    const testing::ChildEnd end = testing::wait_for_child(pid);
    run.exited = end.signal == 0 && end.status == 0;
    return run;
}

TEST(PrintResults, WholeTextReachesStandardOutput) {
    // Several megabytes, so the pipe takes it in many partial writes.
    std::vector<ResultEntry> entries;
    for (int i = 0; i < 20000; ++i) {
        // About 220 bytes a line, some 4 MB in all. The number in each line makes a lost, repeated
        // or swapped piece visible.
        entries.push_back(entry("dir/" + std::string(200, 'x') + std::to_string(i), i, 0,
                                static_cast<std::uint64_t>(i)));
    }
    const Cfg cfg = cfg_with("bup");
    const std::string expected = text_of(cfg, entries);
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const ChildRun run = print_in_child(cfg, entries, out_pipe[1], out_pipe[0]);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.report, "ok");
    EXPECT_EQ(run.written.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(run.written == expected);
}

TEST(PrintResults, TailWithoutLineFeedIsWrittenAtOnce) {
    // In the "0" form the second name itself contains a line feed, so output flushed only at line
    // feeds would keep back "feed" and its NUL.
    for (const char* letters : {"j", "0"}) {
        int out_pipe[2];
        ASSERT_EQ(::pipe(out_pipe), 0);
        const ChildRun run =
            print_in_child(cfg_with(letters), two_entries, out_pipe[1], out_pipe[0]);
        EXPECT_EQ(run.report, "ok");
        EXPECT_EQ(run.written, text_of(cfg_with(letters), two_entries)) << letters;
    }
}

TEST(PrintResults, FullDeviceIsTheRunError) {
    // On Linux a write to /dev/full fails with ENOSPC, number 28. print_in_child closes the
    // descriptor.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const ChildRun run = print_in_child(cfg_with("ip"), two_entries, full);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.report, "No space left on device (os error 28)");
}

TEST(PrintResults, PipeWithoutReaderIsTheRunError) {
    for (const char* letters : {"ip", "j", "0"}) {
        int out_pipe[2];
        ASSERT_EQ(::pipe(out_pipe), 0);
        ::close(out_pipe[0]);
        const ChildRun run = print_in_child(cfg_with(letters), two_entries, out_pipe[1]);
        // The child ignores SIGPIPE, so the write returns EPIPE, number 32; with the default
        // action the signal would kill it before it could report.
        EXPECT_TRUE(run.exited) << "ended by a signal";
        EXPECT_EQ(run.report, "Broken pipe (os error 32)") << letters;
    }
}

TEST(PrintResults, FailedDocumentWritesNothing) {
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    // The valid entry comes first, so output written entry by entry would leave a piece in the
    // pipe before the second one fails.
    const ChildRun run = print_in_child(cfg_with("j"), {entry("a", 1, 0, 1), entry("b", -1, 0, 2)},
                                        out_pipe[1], out_pipe[0]);
    EXPECT_EQ(run.report, "SystemTime must be later than UNIX_EPOCH");
    EXPECT_EQ(run.written, "");
}

TEST(PrintResults, EmptyOutputWritesNothing) {
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ::close(out_pipe[0]);
    // Nothing to write means no write at all, so even a pipe without reader is no error.
    const ChildRun run = print_in_child(cfg_with("ip"), {}, out_pipe[1]);
    EXPECT_EQ(run.report, "ok");
}

}  // namespace
}  // namespace mordavine
