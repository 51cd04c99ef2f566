// format_iso_time with the process's own zone: found from TZ at the first call, then reused.
// This file holds a single test, since the zone is found once per process.
#include "output/iso_time.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace mordavine {
namespace {

TEST(IsoTime, ZoneIsFoundAtTheFirstCallAndKept) {
    ::setenv("TZ", " <+0530>-5:30 ", 1);
    EXPECT_EQ(format_iso_time({0, 0}), "1970-01-01T05:30:00+05:30");
    ::setenv("TZ", "", 1);
    std::string out = "first ";
    append_iso_time(out, {-1, 500000000});
    EXPECT_EQ(out, "first 1970-01-01T05:29:59.500+05:30");
    ::unsetenv("TZ");
}

}  // namespace
}  // namespace mordavine
