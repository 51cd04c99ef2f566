// File attributes: the status read relative to a handle without following links, and every
// outcome of read_time_attribute with its context and cause.
#include "search/attributes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/search_fixture.hpp"

namespace mordavine {
namespace {

// Builds a status by hand, so outcomes that a real file system rarely gives, such as out-of-range
// nanoseconds, can be fed to the readers directly.
FileStatus status_with(statx_timestamp atime, statx_timestamp mtime, statx_timestamp btime,
                       bool has_birth, StatusSource source) {
    FileStatus status{};
    // The mask, not the btime field, says whether a birth time exists. With has_birth false the
    // field can still hold a valid time, and the reader must refuse it all the same.
    status.stx.stx_mask = STATX_BASIC_STATS | (has_birth ? STATX_BTIME : 0u);
    status.stx.stx_atime = atime;
    status.stx.stx_mtime = mtime;
    status.stx.stx_btime = btime;
    status.source = source;
    return status;
}

TEST(Attributes, ReadTimeAttributeOutcomes) {
    // Seconds before the epoch are valid, and 999999999 is the largest nanosecond count within one
    // second; the next value up, used in bad, must be rejected.
    const statx_timestamp good{-3, 999999999, 0};
    const statx_timestamp bad{5, 1000000000, 0};
    const statx_timestamp negative_nanos{5, UINT32_MAX, 0};  // what a classic record's -1 becomes
    using TA = TimeAttribute;
    // Rows for one attribute fill the others with zeros or with a value of the opposite validity,
    // so a reader that picks the wrong field gives a visibly wrong outcome.
    const struct {
        TimeAttribute attribute;
        FileStatus status;
        const char* context;  // nullptr: success with `good`
        const char* cause;
    } cases[] = {
        {TA::Modified, status_with({}, good, {}, false, StatusSource::Extended), nullptr, nullptr},
        {TA::Accessed, status_with(good, {}, {}, false, StatusSource::Classic), nullptr, nullptr},
        {TA::Created, status_with({}, {}, good, true, StatusSource::Extended), nullptr, nullptr},
        {TA::Modified, status_with({}, bad, {}, false, StatusSource::Extended),
         "Failed getting modified time", "invalid timestamp"},
        {TA::Modified, status_with({}, negative_nanos, {}, false, StatusSource::Classic),
         "Failed getting modified time", "invalid timestamp"},
        {TA::Accessed, status_with(bad, good, {}, false, StatusSource::Extended),
         "Failed getting accessed time", "invalid timestamp"},
        {TA::Created, status_with({}, {}, bad, true, StatusSource::Extended),
         "Failed getting created time", "invalid timestamp"},
        {TA::Created, status_with({}, {}, good, false, StatusSource::Extended),
         "Failed getting created time", "creation time is not available for the filesystem"},
        {TA::Created, status_with({}, {}, good, false, StatusSource::Classic),
         "Failed getting created time",
         "creation time is not available on this platform currently"},
    };
    for (const auto& c : cases) {
        const Result<SystemTime> time = read_time_attribute(c.attribute, c.status);
        // The quick variant reports only success or failure and writes the time through its last
        // argument. It must agree with the full reader on every row, and its output is checked
        // only after success.
        SystemTime quick;
        EXPECT_EQ(try_read_time_attribute(c.attribute, c.status, quick), c.context == nullptr);
        if (c.context == nullptr) {
            ASSERT_TRUE(time.ok());
            EXPECT_EQ(time.value(), (SystemTime{-3, 999999999}));
            EXPECT_EQ(quick, time.value());
            continue;
        }
        // error() is read below, so a row that wrongly succeeds has to stop the test here.
        ASSERT_FALSE(time.ok()) << c.context;
        EXPECT_EQ(time.error().message(), c.context);
        ASSERT_NE(time.error().cause(), nullptr);
        // The context names the attribute that failed, while the cause tells a bad value from a
        // missing one, and for birth times also depends on the status source.
        EXPECT_EQ(time.error().cause()->message(), c.cause);
    }
}

TEST(Attributes, StatusIsTheEntryOwnAndRelativeToTheHandle) {
    testing::TempDir tmp;
    tmp.file("file", "12345");
    // The arguments are access seconds and nanoseconds, then modification seconds and nanoseconds.
    // All four differ from the link's values below, so a mix-up between fields or between file and
    // link shows.
    testing::set_times(tmp.at("file"), 100, 7, 200, 123456789);
    ASSERT_EQ(::symlink("file", tmp.at("link").c_str()), 0);
    testing::set_times(tmp.at("link"), 300, 1, 400, 2);
    // The queries below pass bare names with this descriptor. They would fail with ENOENT if
    // resolved against the working directory, unless it happened to hold the same names.
    const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    FileStatus status;
    // Success is 0 and failure is the errno value itself, as the missing name shows at the end.
    // The same status object is refilled by each query, so read it before the next one.
    ASSERT_EQ(query_status(dir, "file", status_mask_for(TimeAttribute::Accessed), status), 0);
    EXPECT_EQ(status.size(), 5u);
    EXPECT_EQ(read_time_attribute(TimeAttribute::Accessed, status).value(), (SystemTime{100, 7}));
    ASSERT_EQ(query_status(dir, "file", status_mask_for(TimeAttribute::Modified), status), 0);
    EXPECT_EQ(read_time_attribute(TimeAttribute::Modified, status).value(),
              (SystemTime{200, 123456789}));
    // A link contributes its own times and size (the length of its target text).
    ASSERT_EQ(query_status(dir, "link", status_mask_for(TimeAttribute::Modified), status), 0);
    EXPECT_TRUE(status.is_symlink());
    EXPECT_EQ(status.size(), 4u);
    EXPECT_EQ(read_time_attribute(TimeAttribute::Modified, status).value(), (SystemTime{400, 2}));
    ASSERT_EQ(query_status_following(dir, "link", status_mask_for(TimeAttribute::Modified), status),
              0);
    // Following the link gives the target's 5 bytes of content instead of the 4 bytes of the link
    // text.
    EXPECT_EQ(status.size(), 5u);
    EXPECT_EQ(query_status(dir, "missing", status_mask_for(TimeAttribute::Modified), status),
              ENOENT);
    ::close(dir);
}

// The byte 0xff is not valid UTF-8, so it must appear as the replacement character U+FFFD, the
// bytes EF BF BD, in both places where the line repeats the path.
TEST(Attributes, StatusFailureLine) {
    testing::LogCapture captured("debug");
    log_status_failure("dir/gone\xff", ENOENT);
    const std::string text = captured.text();
    EXPECT_NE(
        text.find(
            "Could not get metadata for path 'dir/gone\xEF\xBF\xBD': IO error for operation on "
            "dir/gone\xEF\xBF\xBD: No such file or directory (os error 2)"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace mordavine
