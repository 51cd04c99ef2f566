// Fuzz target: the JSON document of arbitrary ranked lists, read back by a JSON parser.
// Invariant: a document exists exactly when no time lies before the epoch, and then it holds
// every path, time and size unchanged in the compact form a JSON library writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "base/plain_text.hpp"
#include "fuzz_check.hpp"
#include "output/json_record.hpp"

namespace {

std::vector<mordavine::ResultEntry> entries_from(FuzzedDataProvider& input) {
    std::vector<mordavine::ResultEntry> entries;
    const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        mordavine::ResultEntry entry;
        entry.path_bytes = input.ConsumeRandomLengthString(256);
        entry.path = mordavine::plain_text(entry.path_bytes);
        entry.timeattr.tv_sec = input.ConsumeIntegral<std::int64_t>();
        entry.timeattr.tv_nsec = input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999);
        entry.size_b = input.ConsumeIntegral<std::uint64_t>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

void check_document(const std::vector<mordavine::ResultEntry>& entries, const std::string& text) {
    FUZZ_CHECK(fuzz::valid_utf8(text), "the document is valid UTF-8");
    const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    FUZZ_CHECK(!document.is_discarded(), "the document parses");
    FUZZ_CHECK(document.is_array() && document.size() == entries.size(), "one object per entry");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& object = document[i];
        const auto& entry = entries[i];
        FUZZ_CHECK(object.is_object() && object.size() == 3, "three members");
        const auto& time = object.at("timeattr");
        FUZZ_CHECK(time.is_object() && time.size() == 2, "two time members");
        FUZZ_CHECK(time.at("secs_since_epoch").is_number_unsigned() &&
                       time.at("secs_since_epoch").get<std::uint64_t>() ==
                           static_cast<std::uint64_t>(entry.timeattr.tv_sec),
                   "the seconds");
        FUZZ_CHECK(time.at("nanos_since_epoch").get<std::uint64_t>() == entry.timeattr.tv_nsec,
                   "the nanoseconds");
        FUZZ_CHECK(object.at("path").get<std::string>() == entry.path, "the path");
        FUZZ_CHECK(object.at("size_b").is_number_unsigned() &&
                       object.at("size_b").get<std::uint64_t>() == entry.size_b,
                   "the size");
    }
    // The members in their fixed order, nothing between tokens, the escapes JSON needs and no
    // other: exactly what the library writes back from what it read.
    FUZZ_CHECK(document.dump() == text, "the compact form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<mordavine::ResultEntry> entries = entries_from(input);
    bool before_epoch = false;
    for (const auto& entry : entries) before_epoch |= entry.timeattr.tv_sec < 0;
    const mordavine::Result<std::string> document = mordavine::write_json_document(entries);
    FUZZ_CHECK(document.ok() != before_epoch, "a document exactly when no time is before 1970");
    if (!document.ok()) {
        FUZZ_CHECK(document.error().message() == "SystemTime must be later than UNIX_EPOCH",
                   "the error text");
        return 0;
    }
    check_document(entries, document.value());
    return 0;
}
