// The manual page: man renders doc/mordavine.1 without a single warning from groff, at the
// usual terminal width and at a narrow one where long words and examples must still fit.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

const std::string kManPage = std::string(MORDAVINE_SOURCE_DIR) + "/doc/mordavine.1";

// The terminal formatter makes bold text by overstriking ("S\bS"): keep the plain letters.
std::string without_overstrike(const std::string& text) {
    std::string plain;
    for (char c : text) {
        if (c == '\b') {
            // Drop the whole character before the backspace, continuation bytes first.
            while (!plain.empty() && (static_cast<unsigned char>(plain.back()) & 0xC0) == 0x80)
                plain.pop_back();
            if (!plain.empty()) plain.pop_back();
        } else {
            plain.push_back(c);
        }
    }
    return plain;
}

TEST(ManPage, RendersWithoutWarnings) {
    for (const char* width : {"80", "60"}) {
        ProcessOptions options;
        options.env["MANWIDTH"] = width;
        options.env["LC_ALL"] = "C.UTF-8";
        // -l: the file itself, not a search of the manual path; all of groff's warnings on.
        const ProcessResult r =
            run_program({"/usr/bin/man", "--warnings=all", "-l", "-Tutf8", kManPage}, options);
        EXPECT_EQ(r.status, 0) << "width " << width;
        EXPECT_EQ(r.err, "") << "width " << width;
        // The page really rendered: its header and the sections a reader looks for.
        const std::string page = without_overstrike(r.out);
        for (const char* heading : {"MORDAVINE(1)", "SYNOPSIS", "OPTIONS", "OUTPUT", "ENVIRONMENT",
                                    "REGULAR EXPRESSIONS", "EXIT STATUS", "COMPARED WITH FIND"}) {
            EXPECT_NE(page.find(heading), std::string::npos) << heading << " at width " << width;
        }
    }
}

}  // namespace
}  // namespace mordavine::testing
