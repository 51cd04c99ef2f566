// The option-combination checks: order, the two-branch directory decision, what weird lifts.
#include "program/option_checks.hpp"

#include <gtest/gtest.h>

namespace mordavine {
namespace {

using TA = TimeAttribute;
using RO = ResultOrder;
using OI = OutputItem;

// Each row is copied field by field into a Cfg, and refusal is matched as the exact message text,
// so rewording a message in the checks means rewording it here too.
struct Case {
    const char* name;
    std::uint64_t number;
    bool directories;
    bool weird;
    RO order;
    TA attribute;
    std::vector<OI> items;
    const char* refusal;  // nullptr: accepted
};

const char* kZero = "Number of returned files cannot be 0";
const char* kAccess =
    "Sorting on access time and including directory-type directory entries is likely a mistake";
const char* kSize =
    "Sorting on size and including directory-type directory entries is likely a mistake";
// This refusal is one that weird does not lift: largest by created time with directories gives
// kSize, and turning weird on only uncovers kTimeSize behind it.
const char* kTimeSize = "Refusing to evaluate file time attributes when sorting on file size";
const char* kBlank = "It is likely a mistake to only want blank output lines";
const char* kNulls = "The 0 output option can not be combined with other output items";

// Several rows break two rules at once to pin the order of the checks. With number 0 and Nulls
// beside Json, kZero has to win; smallest by access time with directories has to give kAccess, not
// kSize; largest by created time with no items has to give kTimeSize, not kBlank.
const Case kCases[] = {
    {"defaults", 10, false, false, RO::Youngest, TA::Unset, {OI::TimeISO, OI::Path}, nullptr},
    {"zero before nulls and json",
     0,
     false,
     false,
     RO::Youngest,
     TA::Unset,
     {OI::Nulls, OI::Json},
     kZero},
    {"zero with weird", 0, false, true, RO::Youngest, TA::Unset, {OI::Path}, nullptr},
    {"dirs smallest accessed", 5, true, false, RO::Smallest, TA::Accessed, {OI::Path}, kAccess},
    {"dirs largest created", 5, true, false, RO::Largest, TA::Created, {OI::Path}, kSize},
    {"dirs largest unset", 5, true, false, RO::Largest, TA::Unset, {OI::Path}, kSize},
    {"dirs largest unset weird", 5, true, true, RO::Largest, TA::Unset, {OI::Path}, nullptr},
    {"dirs largest created weird", 5, true, true, RO::Largest, TA::Created, {OI::Path}, kTimeSize},
    {"largest modified", 5, false, false, RO::Largest, TA::Modified, {OI::Path}, kTimeSize},
    {"smallest accessed weird", 5, false, true, RO::Smallest, TA::Accessed, {OI::Path}, kTimeSize},
    {"largest unset", 5, false, false, RO::Largest, TA::Unset, {OI::Path}, nullptr},
    {"oldest accessed dirs", 5, true, false, RO::Oldest, TA::Accessed, {OI::Path}, kAccess},
    {"oldest accessed dirs weird", 5, true, true, RO::Oldest, TA::Accessed, {OI::Path}, nullptr},
    {"youngest accessed no dirs", 5, false, false, RO::Youngest, TA::Accessed, {OI::Path}, nullptr},
    {"dirs created time order", 5, true, false, RO::Youngest, TA::Created, {OI::Path}, nullptr},
    {"empty items", 5, false, false, RO::Youngest, TA::Unset, {}, kBlank},
    {"empty items weird", 5, false, true, RO::Youngest, TA::Unset, {}, nullptr},
    {"nulls alone", 5, false, false, RO::Youngest, TA::Unset, {OI::Nulls}, nullptr},
    {"nulls and path", 5, false, false, RO::Youngest, TA::Unset, {OI::Nulls, OI::Path}, kNulls},
    {"nulls and json weird",
     5,
     false,
     true,
     RO::Youngest,
     TA::Unset,
     {OI::Nulls, OI::Json},
     kNulls},
    {"json and path", 5, false, false, RO::Youngest, TA::Unset, {OI::Json, OI::Path}, nullptr},
    {"key check before items", 5, false, false, RO::Largest, TA::Created, {}, kTimeSize},
};

// All rows run inside one test, so the row's name is streamed into each assertion to tell which
// combination failed.
TEST(OptionChecks, EachCombinationGetsItsVerdict) {
    for (const Case& c : kCases) {
        Cfg cfg;
        cfg.number = c.number;
        cfg.directories = c.directories;
        cfg.weird = c.weird;
        cfg.result_order = c.order;
        cfg.time_attribute = c.attribute;
        // The two rows with no items insert nothing, so they rely on output_combo being empty in a
        // fresh Cfg.
        for (OI item : c.items) cfg.output_combo.insert(item);
        const Status status = check_option_combinations(cfg);
        if (c.refusal == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from an accepted status.
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
        } else {
            // ASSERT leaves the test when a row is wrongly accepted, because the lines after it
            // read error(), which needs a refused status.
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_EQ(status.error().message(), c.refusal) << c.name;
            // A refusal stands on its own: no underlying error is chained behind the message.
            EXPECT_EQ(status.error().cause(), nullptr) << c.name;
        }
    }
}

}  // namespace
}  // namespace mordavine
