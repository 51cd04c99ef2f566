// The path filters: unanchored searches of the whole path's plain text, exclude first.
#include "search/filters.hpp"

#include <gtest/gtest.h>

#include "support/search_fixture.hpp"

namespace mordavine {
namespace {

TEST(Filters, IncludeAndExcludeOnThePlainText) {
    const struct {
        const char* exclude;  // nullptr: not set
        const char* include;
        std::string path;
        bool passes;
    } cases[] = {
        {nullptr, nullptr, "anything", true},
        {nullptr, "src", "./src/a.c", true},
        {nullptr, "src", "./lib/my-src-copy/x", true},
        {nullptr, "src", "./resources/x", false},  // s, r and c are there, but not together
        {nullptr, "^src", "./src/a.c", false},
        {nullptr, "^\\./src", "./src/a.c", true},
        {nullptr, "\\.c$", "./src/a.c", true},
        {nullptr, "\\.c$", "./src/a.cc", false},
        {"/\\.git/", nullptr, "./repo/.git/HEAD", false},
        {"/\\.git/", nullptr, "./repo/git/HEAD", true},
        {"a", "a", "a", false},  // both match: excluded
        {"zzz", "b", "a", false},
        {nullptr, "x\xEF\xBF\xBDy", "./x\xFFy", true},            // invalid bytes match as U+FFFD
        {nullptr, "^.{3}$", "\xFF\xFE\xFD", true},                // each one character
        {nullptr, "^\\./\xEF\xBF\xBD/b$", "./\xE2\x82/b", true},  // a sequence cut short by a slash
        {nullptr, "^a\xEF\xBF\xBD/\xEF\xBF\xBD\xEF\xBF\xBD$", "a\xF0\x9F/\x98\x80",
         true},  // one split by it
        {"\xEF\xBF\xBD/n", nullptr, "./d\xFF/name", false},
    };
    for (const auto& c : cases) {
        Cfg cfg;
        if (c.exclude != nullptr) cfg.exclude = testing::compile_regex(c.exclude);
        if (c.include != nullptr) cfg.include = testing::compile_regex(c.include);
        EXPECT_EQ(path_passes_filters(cfg, c.path), c.passes)
            << (c.exclude ? c.exclude : "-") << " " << (c.include ? c.include : "-") << " "
            << c.path;
        // As a walk hands paths over: a prefix ending at any slash (or none), then the name. One
        // filter serves every split, so a prefix must not leak into the next.
        PathFilter filter(cfg);
        for (std::size_t split = 0; split <= c.path.size(); ++split) {
            if (split > 0 && c.path[split - 1] != '/') continue;
            filter.set_prefix(std::string_view(c.path).substr(0, split));
            EXPECT_EQ(filter.passes(std::string_view(c.path).substr(split)), c.passes)
                << c.path << " split after " << split;
        }
    }
}

}  // namespace
}  // namespace mordavine
