// The JSON document: exact bytes, the escape table, the failure before the epoch, and that a
// JSON parser reads back what was put in.
#include "output/json_record.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mordavine {
namespace {

// Checks the JSON text that write_json_document makes from a list of result entries, and the error
// it gives for a time before the epoch. Cases build entries with entry, which stores the same
// string as path and path_bytes, and mostly get the text through json_of. Exact strings pin key
// order, spacing and escapes; a separate parser then confirms that the values survive. The failure
// test calls the writer directly because it needs the error itself.
ResultEntry entry(std::string path, std::int64_t secs, std::uint32_t nanos, std::uint64_t size) {
    ResultEntry e;
    e.path = path;
    e.path_bytes = path;
    e.timeattr = {secs, nanos};
    e.size_b = size;
    return e;
}

// A failed write is recorded here and yields an empty string, so value() is not called on a failed
// result. The caller's comparison then fails too, since even an empty list is written as two
// brackets.
std::string json_of(const std::vector<ResultEntry>& entries) {
    const Result<std::string> document = write_json_document(entries);
    EXPECT_TRUE(document.ok()) << document.error().message();
    return document.ok() ? document.value() : std::string();
}

TEST(JsonRecord, ExactDocuments) {
    EXPECT_EQ(json_of({}), "[]");
    EXPECT_EQ(json_of({entry("src/a.txt", 1700000000, 500000000, 1234)}),
              R"([{"timeattr":{"secs_since_epoch":1700000000,"nanos_since_epoch":500000000},)"
              R"("path":"src/a.txt","size_b":1234}])");
    EXPECT_EQ(json_of({entry("a", 0, 0, 0), entry("b", 1, 999999999, 7)}),
              R"([{"timeattr":{"secs_since_epoch":0,"nanos_since_epoch":0},"path":"a","size_b":0},)"
              R"({"timeattr":{"secs_since_epoch":1,"nanos_since_epoch":999999999},"path":"b",)"
              R"("size_b":7}])");
    // Both numbers sit at the top of their types. They must come out digit for digit, which a
    // detour through a double would not manage.
    EXPECT_EQ(json_of({entry("", std::numeric_limits<std::int64_t>::max(), 0,
                             std::numeric_limits<std::uint64_t>::max())}),
              R"([{"timeattr":{"secs_since_epoch":9223372036854775807,"nanos_since_epoch":0},)"
              R"("path":"","size_b":18446744073709551615}])");
}

TEST(JsonRecord, EscapeTable) {
    struct Case {
        std::string path;
        std::string written;
    };
    // Quote, backslash and five controls have two-character forms; the other controls below 0x20
    // take four lower-case hex digits, so 0x1F ends in 001f. The string with a NUL is given its
    // length of 8, because a plain literal would end at its first byte.
    const Case cases[] = {
        {"q\"b\\t\tu\x1F", R"("q\"b\\t\tu\u001f")"},
        {std::string("\0\x01\x02\x03\x04\x05\x06\x07", 8),
         R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007")"},
        {"\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", R"("\b\t\n\u000b\f\r\u000e\u000f")"},
        {"\x10\x11\x12\x13\x14\x15\x16\x17",
         R"("\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017")"},
        {"\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F",
         R"("\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
        // Never escaped: the solidus, DEL, C1 controls, U+FFFD and other non-ASCII characters.
        {"a/b\x7F\u0085\u009B\uFFFD\u00E9\u65E5\U0001F600",
         "\"a/b\x7F\u0085\u009B\uFFFD\u00E9\u65E5\U0001F600\""},
    };
    // The expected form already includes its surrounding quotes, so it is pasted straight after
    // the path key.
    for (const Case& c : cases) {
        EXPECT_EQ(json_of({entry(c.path, 5, 0, 1)}),
                  R"([{"timeattr":{"secs_since_epoch":5,"nanos_since_epoch":0},"path":)" +
                      c.written + R"(,"size_b":1}])")
            << testing::PrintToString(c.path);
    }
}

TEST(JsonRecord, TimeBeforeTheEpochFailsTheWholeDocument) {
    const SystemTime before[] = {
        {-1, 999999999},  // one nanosecond before
        {-1, 0},
        {std::numeric_limits<std::int64_t>::min(), 0},
    };
    // Nanoseconds count forward from the second, so {-1, 999999999} is one nanosecond before the
    // epoch and a negative second alone decides. The entry at second 0 is still valid.
    for (const SystemTime time : before) {
        // Puts the early time first, in the middle and last, so that valid entries already handled
        // cannot turn the failure into a partial document.
        for (std::size_t position = 0; position < 3; ++position) {
            std::vector<ResultEntry> entries = {entry("a", 10, 0, 1), entry("b", 0, 0, 2),
                                                entry("c", 20, 1, 3)};
            entries[position].timeattr = time;
            const Result<std::string> document = write_json_document(entries);
            ASSERT_FALSE(document.ok()) << position;
            EXPECT_EQ(document.error().message(), "SystemTime must be later than UNIX_EPOCH");
        }
    }
}

TEST(JsonRecord, ParsesBackToTheSameValues) {
    std::string every_byte_name;
    // Covers 0x01 to 0x7F in one name. NUL is left to the third entry, whose length of 10 is given
    // so that the bytes after the NUL are kept.
    for (int c = 1; c < 0x80; ++c) every_byte_name.push_back(static_cast<char>(c));
    every_byte_name += "\u0085\uFFFD\u00E9";
    const std::vector<ResultEntry> entries = {
        entry("dir/with \"quotes\" and \\back\\slashes", 1700000000, 500000000, 1234),
        entry(every_byte_name, 0, 1, 0),
        entry(std::string("nul\0inside", 10), 4102444800, 999999999,
              std::numeric_limits<std::uint64_t>::max()),
    };
    const std::string document = json_of(entries);
    // The ordered variant keeps keys as they stand in the text. The default JSON type sorts them,
    // which would hide a wrong member order from the checks below.
    const auto parsed = nlohmann::ordered_json::parse(document);
    ASSERT_TRUE(parsed.is_array());
    ASSERT_EQ(parsed.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& object = parsed[i];
        ASSERT_EQ(object.size(), 3u);
        // Walks the members in document order; the size check above keeps both increments inside
        // the object.
        auto member = object.begin();
        EXPECT_EQ(member.key(), "timeattr");
        EXPECT_EQ((++member).key(), "path");
        EXPECT_EQ((++member).key(), "size_b");
        const auto& time = object["timeattr"];
        ASSERT_EQ(time.size(), 2u);
        EXPECT_EQ(time.begin().key(), "secs_since_epoch");
        // The seconds in these entries are not negative, so the cast to unsigned changes no value.
        EXPECT_EQ(time["secs_since_epoch"].get<std::uint64_t>(),
                  static_cast<std::uint64_t>(entries[i].timeattr.tv_sec));
        EXPECT_EQ(time["nanos_since_epoch"].get<std::uint32_t>(), entries[i].timeattr.tv_nsec);
        EXPECT_EQ(object["path"].get<std::string>(), entries[i].path);
        EXPECT_EQ(object["size_b"].get<std::uint64_t>(), entries[i].size_b);
    }
    // Compact: the parser's own compact form of the document is the document itself.
    EXPECT_EQ(parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict),
              document);
}

}  // namespace
}  // namespace mordavine
