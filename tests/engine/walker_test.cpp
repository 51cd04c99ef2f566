// The walker: pre-order in listing order, the error items, the bound on open handles, deep and
// moving trees, links and file-system boundaries.
#include "engine/walker.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "engine/read_ahead.hpp"
#include "engine/system_calls.hpp"
#include "search/attributes.hpp"
#include "support/fault_plan.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/search_fixture.hpp"

namespace mordavine {
namespace {

using testing::check;
using testing::TempDir;

struct Item {
    bool is_error = false;
    WalkErrorKind kind = WalkErrorKind::ReadEntry;
    int error = 0;
    std::string path;
    std::size_t depth = 0;
    int status_error = 0;
    std::uint32_t mode = 0;

    std::string text() const {
        if (is_error) return "error " + std::to_string(static_cast<int>(kind)) + " " + path;
        return std::to_string(depth) + " " + path;
    }
};

class RecordingSink final : public WalkSink {
  public:
    std::function<void(const WalkEntry&)> on_entry;
    std::vector<Item> items;

    bool entry(const WalkEntry& entry) override {
        Item item;
        item.path = std::string(entry.path);
        item.depth = entry.depth;
        item.status_error = entry.status_error;
        if (entry.status_error == 0) item.mode = entry.status->mode();
        items.push_back(item);
        if (on_entry) on_entry(entry);
        return true;
    }
    void error(const WalkError& error) override {
        Item item;
        item.is_error = true;
        item.kind = error.kind;
        item.error = error.error;
        item.path = std::string(error.path);
        items.push_back(item);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Item& item : items) out.push_back(item.text());
        return out;
    }
};

WalkOptions options(bool xdev = false) {
    return WalkOptions{xdev, status_mask_for(TimeAttribute::Modified)};
}

// The expected walk, made independently with readdir: pre-order, listing order, no link followed.
void reference_walk(const std::string& path, std::size_t depth, std::vector<std::string>& out) {
    out.push_back(std::to_string(depth) + " " + path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    DIR* dir = ::opendir(path.c_str());
    check(dir != nullptr, "opendir " + path);
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) reference_walk(prefix + name, depth + 1, out);
}

// Several files, a link to a directory, a dangling link, a fifo and a socket at every level of
// a 14-deep chain, and a directory of 3000 entries whose listing is cut by a deep descent.
void make_mixed_tree(const TempDir& tmp) {
    tmp.file("top1");
    tmp.dir("empty");
    testing::make_chain(tmp.path(), 14, "c", [](int fd, std::size_t level) {
        for (const char* name : {"x", "yy", "zzz"})
            testing::make_file_at(fd, name, 1000 + static_cast<long long>(level), 0);
        check(::symlinkat("..", fd, "up") == 0, "symlink");
        check(::symlinkat("nowhere", fd, "dangling") == 0, "symlink");
        check(::mkfifoat(fd, "fifo", 0644) == 0, "mkfifo");
    });
    const std::string big = tmp.dir("big");
    for (int i = 0; i < 3000; ++i) tmp.file("big/entry" + std::to_string(i));
    testing::make_chain(big, 13, "deep",
                        [](int fd, std::size_t) { testing::make_file_at(fd, "f", 1, 0); });
    tmp.file("big/entry-last");
    tmp.file("top2");
}

TEST(Walker, YieldsPreOrderInListingOrderAcrossClosedHandles) {
    TempDir tmp;
    make_mixed_tree(tmp);
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = tmp.at("c/c/socket");
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    check(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "bind");

    for (const std::string& start : {tmp.path(), tmp.path() + "/", tmp.path() + "/c"}) {
        std::vector<std::string> expected;
        reference_walk(start, 0, expected);
        Walker walker(options());
        RecordingSink sink;
        std::size_t most_open = 0;
        sink.on_entry = [&](const WalkEntry&) {
            most_open = std::max(most_open, walker.open_handles());
        };
        ASSERT_TRUE(walker.walk(start, sink));
        EXPECT_EQ(sink.texts(), expected) << start;
        EXPECT_EQ(most_open, kMaxOpenDirectories);
        EXPECT_EQ(walker.open_handles(), 0u);
    }
    ::close(socket_fd);
}

// The counts the progress line shows: every listed entry once, even where a listing was spilled
// into memory and read again, every directory entered once, and a progress call at each
// directory entered (with its path) and once a batch past each 4096th entry; alike with helper
// threads.
TEST(Walker, CountsEveryEntryListedAndEveryDirectoryEnteredOnce) {
    TempDir tmp;
    make_mixed_tree(tmp);
    for (int i = 0; i < 2000; ++i) tmp.file("big/more" + std::to_string(i));
    std::vector<std::string> expected;
    reference_walk(tmp.path(), 0, expected);
    std::vector<std::string> directories;
    for (const std::string& item : expected) {
        const std::string path = item.substr(item.find(' ') + 1);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) directories.push_back(path);
    }
    class CountingSink final : public WalkSink {
      public:
        explicit CountingSink(bool skip) : skip_entries(skip) {}
        // Skipped entries are never kept in a block, and count all the same.
        Selection select(std::string_view name, unsigned char, SelectionScratch&) const override {
            return skip_entries && name.starts_with("entry") ? Selection::Skip
                                                             : Selection::OfferStatus;
        }
        bool entry(const WalkEntry&) override { return true; }
        void error(const WalkError&) override {}
        void progress(const WalkCounts& counts, std::string_view directory) override {
            if (counts.directories > last.directories)
                entered.emplace_back(directory);
            else
                at_cadence.push_back(counts.entries);
            EXPECT_GE(counts.entries, last.entries);
            last = counts;
        }
        const bool skip_entries;
        WalkCounts last;
        std::vector<std::string> entered;
        std::vector<std::uint64_t> at_cadence;
    };
    const unsigned mask = status_mask_for(TimeAttribute::Modified);
    const std::pair<bool, bool> modes[] = {{false, false}, {true, false}, {false, true}};
    for (const auto& [helpers, skip] : modes) {
        SCOPED_TRACE(::testing::Message() << (helpers ? "with helpers" : "one thread")
                                          << (skip ? ", entries skipped" : ""));
        ReadAhead read_ahead(mask);
        read_ahead.ensure_helpers(2);
        Walker walker(WalkOptions{false, mask, helpers ? &read_ahead : nullptr, true});
        CountingSink sink(skip);
        ASSERT_TRUE(walker.walk(tmp.path(), sink));
        EXPECT_EQ(walker.counts().entries, expected.size() - 1);
        EXPECT_EQ(walker.counts().directories, directories.size());
        EXPECT_EQ(sink.entered, directories);
        ASSERT_GT(expected.size(), kProgressEntries + 1);
        ASSERT_EQ(sink.at_cadence.size(), 1u);
        EXPECT_GE(sink.at_cadence[0], kProgressEntries);
        // The call comes with the piece that passed the mark: one getdents64 call's entries.
        EXPECT_LE(sink.at_cadence[0], kProgressEntries + ListingReader::kBufferSize / 24);
        EXPECT_EQ(sink.last.directories, directories.size());
    }
}

// A sink that asks for progress calls every few steps of the walk gets one at least that often,
// with the number it gives after each call, whatever the directories' sizes and whether helpers
// read ahead or not; without asking, far more entries pass between two calls.
TEST(Walker, CallsProgressAtLeastEveryStrideTheSinkAsksFor) {
    TempDir tmp;
    make_mixed_tree(tmp);
    for (int i = 0; i < 300; ++i) tmp.file("big/more" + std::to_string(i));
    class StridedSink final : public WalkSink {
      public:
        explicit StridedSink(std::vector<std::uint32_t> strides) : strides_(std::move(strides)) {}
        Selection select(std::string_view, unsigned char, SelectionScratch&) const override {
            return Selection::OfferStatus;
        }
        bool entry(const WalkEntry&) override {
            ++since_call;
            if (since_call > allowed) ++overdue;
            most_between = std::max(most_between, since_call);
            return true;
        }
        void error(const WalkError&) override {}
        void progress(const WalkCounts&, std::string_view) override { since_call = 0; }
        std::uint32_t progress_stride() const override {
            if (strides_.empty()) return kNoProgressStride;
            allowed = strides_[asked++ % strides_.size()];
            return allowed;
        }
        const std::vector<std::uint32_t> strides_;
        mutable std::size_t asked = 0;
        mutable std::uint32_t allowed = kNoProgressStride;
        std::uint32_t since_call = 0;
        std::uint32_t most_between = 0;
        std::size_t overdue = 0;
    };
    const unsigned mask = status_mask_for(TimeAttribute::Modified);
    const std::vector<std::vector<std::uint32_t>> cases = {{1}, {7}, {1, 5, 2, 9}, {}};
    for (const bool helpers : {false, true}) {
        for (const std::vector<std::uint32_t>& strides : cases) {
            SCOPED_TRACE(::testing::Message() << (helpers ? "with helpers, " : "one thread, ")
                                              << strides.size() << " strides");
            ReadAhead read_ahead(mask);
            read_ahead.ensure_helpers(2);
            Walker walker(WalkOptions{false, mask, helpers ? &read_ahead : nullptr, true});
            StridedSink sink(strides);
            ASSERT_TRUE(walker.walk(tmp.path(), sink));
            EXPECT_EQ(sink.overdue, 0u);
            if (strides.empty()) {
                EXPECT_GT(sink.most_between, 100u);
            } else {
                EXPECT_GT(sink.asked, 300u / 9u);
                EXPECT_EQ(sink.most_between, *std::max_element(strides.begin(), strides.end()));
            }
        }
    }
}

TEST(Walker, NeverHoldsMoreThanTenDirectoryHandles) {
    TempDir tmp;
    testing::make_chain(tmp.path(), 40, "level", [](int fd, std::size_t) {
        testing::make_file_at(fd, "a", 1, 0);
        testing::make_file_at(fd, "b", 1, 0);
    });
    const std::size_t baseline = testing::open_descriptor_count();
    std::size_t most = 0;
    std::size_t entries = 0;
    {
        Walker walker(options());
        RecordingSink sink;
        sink.on_entry = [&](const WalkEntry&) {
            most = std::max(most, testing::open_descriptor_count());
            ++entries;
        };
        ASSERT_TRUE(walker.walk(tmp.path(), sink));
        EXPECT_EQ(walker.open_handles(), 0u);
    }
    EXPECT_EQ(entries, 1u + 40u * 3u);
    EXPECT_LE(most, baseline + kMaxOpenDirectories);
    EXPECT_GE(most, baseline + kMaxOpenDirectories);  // the bound is reached, so it was tested
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

TEST(Walker, StartItems) {
    TempDir tmp;
    const std::string dir = tmp.dir("dir");
    tmp.file("dir/inside");
    const std::string file = tmp.file("file");
    check(::symlink(dir.c_str(), tmp.at("link-to-dir").c_str()) == 0, "symlink");
    check(::symlink(file.c_str(), tmp.at("link-to-file").c_str()) == 0, "symlink");
    check(::symlink("missing", tmp.at("dangling").c_str()) == 0, "symlink");
    const struct {
        std::string start;
        bool xdev;
        std::vector<std::string> expected;
    } cases[] = {
        {tmp.at("missing"), false, {"error 0 " + tmp.at("missing")}},
        {file, false, {"0 " + file}},
        {tmp.at("link-to-dir"),
         false,
         {"0 " + tmp.at("link-to-dir"), "1 " + tmp.at("link-to-dir") + "/inside"}},
        {tmp.at("link-to-dir"),
         true,
         {"0 " + tmp.at("link-to-dir"), "1 " + tmp.at("link-to-dir") + "/inside"}},
        {tmp.at("link-to-file"), false, {"0 " + tmp.at("link-to-file")}},
        {tmp.at("dangling"), false, {"0 " + tmp.at("dangling")}},
        {tmp.at("dangling"), true, {"error 1 " + tmp.at("dangling")}},
    };
    for (const auto& c : cases) {
        Walker walker(options(c.xdev));
        RecordingSink sink;
        ASSERT_TRUE(walker.walk(c.start, sink));
        EXPECT_EQ(sink.texts(), c.expected) << c.start << " xdev " << c.xdev;
    }
    // The link start's own entry reports the link, not its target.
    Walker walker(options());
    RecordingSink sink;
    ASSERT_TRUE(walker.walk(tmp.at("link-to-dir"), sink));
    EXPECT_TRUE(S_ISLNK(sink.items.at(0).mode));
}

TEST(Walker, RelativeStartKeepsItsSpelling) {
    TempDir tmp;
    tmp.file("a/b");
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    Walker walker(options());
    RecordingSink sink;
    const bool walked = walker.walk(".", sink);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_TRUE(walked);
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"0 .", "1 ./a", "2 ./a/b"}));
}

TEST(Walker, ConsumerErrorStopsAtOnceAndClosesHandles) {
    TempDir tmp;
    testing::make_chain(tmp.path(), 12, "d",
                        [](int fd, std::size_t) { testing::make_file_at(fd, "f", 1, 0); });
    const std::size_t baseline = testing::open_descriptor_count();
    class StopSink final : public WalkSink {
      public:
        std::size_t seen = 0;
        bool entry(const WalkEntry& entry) override {
            ++seen;
            return entry.depth != 11;
        }
        void error(const WalkError&) override {}
    } sink;
    Walker walker(options());
    ASSERT_FALSE(walker.walk(tmp.path(), sink));
    EXPECT_EQ(walker.open_handles(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
    EXPECT_GE(sink.seen, 12u);
    EXPECT_LE(sink.seen, 22u);
}

// Entries and directories that vanish after they were listed: the entry comes with its error,
// a directory that cannot be opened any more gives the error item right after its entry.
TEST(Walker, EntriesRemovedWhileWalking) {
    TempDir tmp;
    const std::string crowd = tmp.dir("crowd");
    for (int i = 0; i < 600; ++i) tmp.file("crowd/f" + std::to_string(i));
    Walker walker(options());
    RecordingSink sink;
    bool removed = false;
    sink.on_entry = [&](const WalkEntry& entry) {
        if (removed || entry.depth != 2) return;
        removed = true;
        for (int i = 0; i < 600; ++i) ::unlink((crowd + "/f" + std::to_string(i)).c_str());
    };
    ASSERT_TRUE(walker.walk(tmp.path(), sink));
    std::size_t vanished = 0;
    std::size_t files = 0;
    for (const Item& item : sink.items) {
        ASSERT_FALSE(item.is_error) << item.text();
        if (item.depth != 2) continue;
        ++files;
        if (item.status_error != 0) {
            EXPECT_EQ(item.status_error, ENOENT);
            ++vanished;
        }
    }
    EXPECT_EQ(files, 600u);   // everything listed is still yielded
    EXPECT_GT(vanished, 0u);  // and what went after its listing says so

    TempDir second;
    second.file("a/x");
    second.file("b/x");
    Walker walker2(options());
    RecordingSink sink2;
    std::string victim;
    sink2.on_entry = [&](const WalkEntry& entry) {
        if (!victim.empty() || entry.depth != 1) return;
        const std::string name = std::filesystem::path(std::string(entry.path)).filename();
        victim = second.at(name == "a" ? "b" : "a");
        std::filesystem::remove_all(victim);
    };
    ASSERT_TRUE(walker2.walk(second.path(), sink2));
    const std::vector<std::string> texts = sink2.texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[3], "1 " + victim);
    EXPECT_EQ(texts[4], "error 2 " + victim);
    EXPECT_EQ(sink2.items[4].error, ENOENT);
}

// A sink that selects by name: Skip and OfferListed for the names given, OfferStatus otherwise.
// Records every path it was asked about, as prefix + name.
class SelectingSink final : public WalkSink {
  public:
    std::map<std::string, Selection> verdicts;
    mutable std::vector<std::string> asked;  // this walk has no helpers: one thread asks
    std::vector<std::string> offered;  // path, then " status" or " listed" (and the listed type)

    void select_prefix(std::string_view prefix, SelectionScratch& scratch) const override {
        scratch.text = prefix;
    }
    Selection select(std::string_view name, unsigned char,
                     SelectionScratch& scratch) const override {
        asked.push_back(scratch.text + std::string(name));
        const std::string base = std::filesystem::path(std::string(name)).filename();
        const auto found = verdicts.find(base);
        return found == verdicts.end() ? Selection::OfferStatus : found->second;
    }
    bool entry(const WalkEntry& entry) override {
        std::string text = std::string(entry.path);
        if (entry.status != nullptr)
            text += " status";
        else
            text += entry.type == DT_DIR ? " listed dir" : " listed other";
        offered.push_back(text);
        return true;
    }
    void error(const WalkError& error) override {
        offered.push_back("error " + std::string(error.path));
    }
};

// The selection stage sees every listed path once, before its entry; a skipped entry is never
// offered, yet a skipped directory is still walked; an entry offered on its listed type comes
// without a status.
TEST(Walker, SelectionDecidesWhatIsOfferedAndWithWhat) {
    TempDir tmp;
    tmp.file("a");
    tmp.file("b");
    tmp.file("skipped-dir/x");
    tmp.file("skipped-dir/listed-dir/y");
    tmp.dir("listed-dir");
    check(::symlink("skipped-dir", tmp.at("listed-link").c_str()) == 0, "symlink");
    std::vector<std::string> all;
    reference_walk(tmp.path(), 0, all);
    for (std::string& text : all) text = text.substr(text.find(' ') + 1);

    for (const bool skip_start : {false, true}) {
        Walker walker(options());
        SelectingSink sink;
        sink.verdicts = {{"a", Selection::Skip},
                         {"skipped-dir", Selection::Skip},
                         {"listed-dir", Selection::OfferListed},
                         {"listed-link", Selection::OfferListed}};
        if (skip_start)
            sink.verdicts[std::filesystem::path(tmp.path()).filename()] = Selection::Skip;
        ASSERT_TRUE(walker.walk(tmp.path(), sink));
        std::vector<std::string> asked = sink.asked;
        std::sort(asked.begin(), asked.end());
        std::vector<std::string> expected_asked = all;
        std::sort(expected_asked.begin(), expected_asked.end());
        EXPECT_EQ(asked, expected_asked);
        std::vector<std::string> expected;
        for (const std::string& path : all) {
            const std::string base = std::filesystem::path(path).filename();
            if (base == "a" || base == "skipped-dir" || (path == tmp.path() && skip_start))
                continue;
            if (base == "listed-dir")
                expected.push_back(path + " listed dir");
            else if (base == "listed-link")
                expected.push_back(path + " listed other");
            else
                expected.push_back(path + " status");
        }
        EXPECT_EQ(sink.offered, expected) << "skip start " << skip_start;
    }
}

// A sink that selects by type alone is asked once per type, never per entry, and its verdicts
// hold for every entry of that type: here files are skipped and directories offered as listed,
// without a status once their directory is known to allow status reads.
TEST(Walker, SelectionByTypeAlone) {
    TempDir tmp;
    tmp.file("a");
    tmp.file("d/b");
    tmp.file("d/e/c");
    check(::symlink("d", tmp.at("link").c_str()) == 0, "symlink");
    class TypeSink final : public WalkSink {
      public:
        mutable std::size_t asked = 0;
        std::vector<std::string> offered;
        bool selects_by_type_only() const override { return true; }
        Selection select(std::string_view, unsigned char type, SelectionScratch&) const override {
            ++asked;
            if (type == DT_REG) return Selection::Skip;
            return type == DT_DIR ? Selection::OfferListed : Selection::OfferStatus;
        }
        bool entry(const WalkEntry& entry) override {
            offered.push_back(std::string(entry.path) +
                              (entry.status != nullptr ? " status" : " listed"));
            return true;
        }
        void error(const WalkError&) override { offered.push_back("error"); }
    } sink;
    Walker walker(options());
    ASSERT_TRUE(walker.walk(tmp.path(), sink));
    EXPECT_EQ(sink.asked, 16u + 1u);  // each DT_* value once, and the start
    std::vector<std::string> offered = sink.offered;
    std::sort(offered.begin(), offered.end());
    // In d nothing else was queried, so e's own query is what shows that d can be searched.
    EXPECT_EQ(offered,
              (std::vector<std::string>{tmp.path() + " status", tmp.at("d") + " listed",
                                        tmp.at("d/e") + " status", tmp.at("link") + " status"}));
}

// A chain c0/c1/.../c19 below the start; every level holds files made both before and after its
// subdirectory, so that the walk comes back up to entries still waiting in closed directories.
std::vector<std::string> make_files_around_chain(const TempDir& tmp, std::size_t depth) {
    std::vector<std::string> dirs = {tmp.path()};
    std::string relative;
    for (std::size_t level = 0; level <= depth; ++level) {
        const std::string here = relative.empty() ? "" : relative + "/";
        for (int i = 0; i < 5; ++i) tmp.file(here + "before" + std::to_string(i));
        if (level == depth) break;
        relative = here + "c" + std::to_string(level);
        dirs.push_back(tmp.dir(relative));
        for (int i = 0; i < 5; ++i) tmp.file(here + "after" + std::to_string(i));
    }
    return dirs;  // the start, then c0, c0/c1, ...
}

std::string parent_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// While the walk is 18 levels down (the handles of the start and c0 .. c6 closed), c4 moves, is
// replaced or vanishes. Every entry of every directory that did not move (the start and c0 .. c3)
// is still yielded exactly once and in listing order; only a directory that cannot be found
// where it was any more is reported, and only it loses its remaining entries.
TEST(Walker, DirectoryMovedWhileItsHandleWasClosed) {
    constexpr int kNone = -1;
    constexpr int kInside = -2;
    const struct {
        const char* what;
        std::function<void(const TempDir&)> change;
        // The error number of the OpenDirectory item for c4 itself; kNone: no error item at all;
        // kInside: only items from inside c4's own tree (a removed tree's directories).
        int error;
    } cases[] = {
        {"moved away",
         [](const TempDir& t) {
             std::filesystem::rename(t.at("c0/c1/c2/c3/c4"), t.at("elsewhere/c4"));
         },
         kNone},
        {"moved away, another in its place",
         [](const TempDir& t) {
             std::filesystem::rename(t.at("c0/c1/c2/c3/c4"), t.at("elsewhere/c4"));
             t.dir("c0/c1/c2/c3/c4");
         },
         kNone},
        {"its child moved out first, then it was replaced",
         [](const TempDir& t) {
             std::filesystem::rename(t.at("c0/c1/c2/c3/c4/c5"), t.at("elsewhere/c5"));
             std::filesystem::rename(t.at("c0/c1/c2/c3/c4"), t.at("elsewhere/c4"));
             t.dir("c0/c1/c2/c3/c4");
         },
         0},
        {"removed with everything below",
         [](const TempDir& t) { std::filesystem::remove_all(t.at("c0/c1/c2/c3/c4")); }, kInside},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const std::vector<std::string> dirs = make_files_around_chain(tmp, 20);
        tmp.dir("elsewhere");
        const std::set<std::string> unmoved(dirs.begin(), dirs.begin() + 5);  // the start, c0 .. c3
        std::vector<std::string> expected;
        reference_walk(tmp.path(), 0, expected);
        std::erase_if(expected, [&](const std::string& text) {
            return !unmoved.contains(parent_of(text.substr(text.find(' ') + 1)));
        });
        const std::size_t baseline = testing::open_descriptor_count();
        Walker walker(options());
        RecordingSink sink;
        bool changed = false;
        sink.on_entry = [&](const WalkEntry& entry) {
            if (changed || entry.depth != 18) return;
            changed = true;
            EXPECT_EQ(walker.open_handles(), kMaxOpenDirectories);
            c.change(tmp);
        };
        ASSERT_TRUE(walker.walk(tmp.path(), sink)) << c.what;
        ASSERT_TRUE(changed) << c.what;
        std::vector<std::string> yielded;
        std::vector<std::string> errors;
        for (const Item& item : sink.items) {
            if (item.is_error)
                errors.push_back(item.text() + " " + std::to_string(item.error));
            else if (unmoved.contains(parent_of(item.path)))
                yielded.push_back(item.text());
        }
        EXPECT_EQ(yielded, expected) << c.what;
        // Errors come only from c4 and what was below it (a removed tree's own directories too).
        const std::string c4_item = "error 2 " + dirs[5] + " " + std::to_string(c.error);
        if (c.error == kNone) {
            EXPECT_EQ(errors, std::vector<std::string>{}) << c.what;
        } else if (c.error >= 0) {
            EXPECT_EQ(std::count(errors.begin(), errors.end(), c4_item), 1) << c.what;
        }
        for (const std::string& error : errors)
            EXPECT_EQ(error.find(dirs[5]), std::string("error 2 ").size())
                << c.what << ": " << error;
        EXPECT_EQ(walker.open_handles(), 0u);
        EXPECT_EQ(testing::open_descriptor_count(), baseline) << c.what;
    }
}

// Each error item of the walk, made by a system call that fails at a chosen point: the item's
// kind, path and error number, where it stands among the entries, and that the walk goes on.
TEST(Walker, ErrorItemsOfFailingSystemCalls) {
    TempDir tmp;
    const std::string big = tmp.dir("one/big");
    const std::string name(100, 'n');
    for (int i = 0; i < 2000; ++i)
        tmp.file("one/big/" + name + std::to_string(i));  // several listing calls
    tmp.file("two/d/f");
    // Several files a level, so that in any listing order some are left to offer when the walk
    // comes back up: only then does a closed directory need its handle again.
    testing::make_chain(tmp.dir("deep"), 14, "c", [](int fd, std::size_t) {
        for (const char* file : {"f0", "f1", "f2", "f3", "f4", "f5"})
            testing::make_file_at(fd, file, 1, 0);
    });
    using SC = SystemCall;
    const struct {
        const char* what;
        std::string start;
        bool xdev;
        SystemCallFault fault;
        std::size_t arm_at_depth;         // 0: from the start of the walk
        std::vector<std::string> errors;  // every error item, as "kind path errno"
    } cases[] = {
        {"start status",
         tmp.at("two"),
         false,
         {SC::Statx, 1, EIO},
         0,
         {"0 " + tmp.at("two") + " 5"}},
        {"start opening",
         tmp.at("two"),
         false,
         {SC::Open, 1, EACCES},
         0,
         {"2 " + tmp.at("two") + " 13"}},
        {"descent",
         tmp.at("two"),
         false,
         {SC::Openat, 1, EMFILE},
         0,
         {"2 " + tmp.at("two/d") + " 24"}},
        {"device number",
         tmp.at("two"),
         true,
         {SC::Statx, 2, EIO},
         0,
         {"1 " + tmp.at("two/d") + " 5"}},
        {"listing midway", tmp.at("one"), false, {SC::Getdents, 3, EIO}, 0, {"3 " + big + " 5"}},
        // Deepest entry reached: every later reopening fails, through ".." and by name alike, and
        // the start is the directory that cannot be found again.
        {"reopening",
         tmp.at("deep"),
         false,
         {SC::Openat, 1, EACCES, true},
         15,
         {"2 " + tmp.at("deep") + " 13"}},
        {"reopened identity",
         tmp.at("deep"),
         false,
         {SC::Fstat, 1, EIO, true},
         15,
         {"2 " + tmp.at("deep") + " 5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected;
        reference_walk(c.start, 0, expected);
        const std::size_t baseline = testing::open_descriptor_count();
        testing::FaultPlan plan;
        if (c.arm_at_depth == 0) plan.plan(c.fault);
        Walker walker(options(c.xdev));
        RecordingSink sink;
        sink.on_entry = [&](const WalkEntry& entry) {
            if (c.arm_at_depth != 0 && entry.depth == c.arm_at_depth) plan.plan(c.fault);
        };
        ASSERT_TRUE(walker.walk(c.start, sink));
        clear_system_call_fault();
        std::vector<std::string> errors;
        std::size_t entries = 0;
        for (const Item& item : sink.items) {
            if (item.is_error)
                errors.push_back(std::to_string(static_cast<int>(item.kind)) + " " + item.path +
                                 " " + std::to_string(item.error));
            else
                ++entries;
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(walker.open_handles(), 0u);
        EXPECT_EQ(testing::open_descriptor_count(), baseline);
        // The error item stands where its failure happened: after its directory's own entry, or
        // after the entries that were listed before the failure.
        const auto error_at = std::find_if(sink.items.begin(), sink.items.end(),
                                           [](const Item& i) { return i.is_error; });
        ASSERT_NE(error_at, sink.items.end());
        const std::string last_before =
            error_at == sink.items.begin() ? "" : std::prev(error_at)->path;
        if (c.fault.call == SC::Getdents) {
            EXPECT_GT(entries, 2u);
            EXPECT_LT(entries, 2002u);  // the listing stopped part of the way
            EXPECT_EQ(parent_of(last_before), big);
        } else if (c.arm_at_depth == 0 && c.fault.call != SC::Statx) {
            EXPECT_EQ(last_before, error_at->path);
        } else if (c.fault.call == SC::Statx && c.xdev) {
            EXPECT_EQ(last_before, error_at->path);
            EXPECT_EQ(std::prev(error_at)->status_error, EIO);
        }
        if (c.arm_at_depth == 0 && c.fault.call != SC::Getdents && c.fault.call != SC::Statx) {
            EXPECT_EQ(entries, c.fault.call == SC::Openat ? 2u : 1u);
        }
    }
}

// A directory of 200,000 entries whose listing is cut short by a descent deeper than the handle
// bound, names of 255 bytes, control characters and invalid UTF-8, and link loops: all walked in
// order, each entry once.
TEST(Walker, LargeDirectoriesAndOddNames) {
    testing::DeepScratch tmp;
    const std::string crowd = tmp.path() + "/crowd";
    check(::mkdir(crowd.c_str(), 0755) == 0, "mkdir");
    const int fd = ::open(crowd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open");
    // A quarter under a sanitizer: still a listing of many calls, every entry checked.
    const int entries = sized_for_build(200000, 50000);
    for (int i = 0; i < entries; ++i) {
        const std::string name = "entry-" + std::to_string(i);
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        check(file >= 0, "create");
        ::close(file);
        if (i == 1000) testing::make_chain(crowd, 12, "deep");
    }
    const std::string long_name(255, 'n');
    testing::make_file_at(fd, long_name.c_str(), 1, 0);
    testing::make_file_at(fd, "tab\there\nnewline\x01\xff\xfe", 1, 0);
    check(::symlinkat("loop-b", fd, "loop-a") == 0 && ::symlinkat("loop-a", fd, "loop-b") == 0,
          "symlink");
    ::close(fd);
    std::vector<std::string> expected;
    reference_walk(tmp.path(), 0, expected);
    ASSERT_EQ(expected.size(), 1u + 1u + static_cast<std::size_t>(entries) + 12u + 4u);
    const std::size_t baseline = testing::open_descriptor_count();
    Walker walker(options());
    RecordingSink sink;
    std::size_t most_open = 0;
    sink.on_entry = [&](const WalkEntry&) {
        most_open = std::max(most_open, walker.open_handles());
    };
    ASSERT_TRUE(walker.walk(tmp.path(), sink));
    EXPECT_EQ(sink.texts(), expected);
    EXPECT_LE(most_open, kMaxOpenDirectories);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

// /proc: entries vanish and many cannot be read; the walk still ends and leaks nothing.
TEST(Walker, ProcWalksToTheEnd) {
    const std::size_t baseline = testing::open_descriptor_count();
    Walker walker(options());
    RecordingSink sink;
    ASSERT_TRUE(walker.walk("/proc", sink));
    EXPECT_GT(sink.items.size(), 1000u);
    EXPECT_EQ(walker.open_handles(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

// As an unprivileged user: a directory without read permission is yielded and followed by the
// error item; one with read but no search permission is listed, but its entries have no status
// and its subdirectories cannot be opened.
TEST(Walker, PermissionErrors) {
    const std::optional<unsigned> uid = testing::unprivileged_uid();
    if (!uid && ::geteuid() == 0) GTEST_SKIP() << "running as root without an unprivileged account";
    TempDir tmp;
    tmp.file("locked/hidden");
    tmp.file("listable/file");
    tmp.file("listable/sub/deeper");
    testing::make_permission_holes(tmp, uid, {{"locked", 0300}, {"listable", 0600}});
    const testing::ChildOutcome outcome = testing::run_in_child(uid, [&](int out) {
        Walker walker(options());
        RecordingSink sink;
        if (!walker.walk(tmp.at("locked"), sink) || !walker.walk(tmp.at("listable"), sink))
            return 1;
        std::string text;
        for (const Item& item : sink.items)
            text += item.text() +
                    (item.is_error ? " " + std::to_string(item.error)
                                   : " " + std::to_string(item.status_error)) +
                    "\n";
        testing::write_text(out, text);
        return 0;
    });
    ASSERT_TRUE(outcome.ran) << "could not drop privileges";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines = testing::lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 6u) << outcome.out;
    EXPECT_EQ(lines[0], "0 " + tmp.at("locked") + " 0");
    EXPECT_EQ(lines[1], "error 2 " + tmp.at("locked") + " " + std::to_string(EACCES));
    EXPECT_EQ(lines[2], "0 " + tmp.at("listable") + " 0");
    // The two entries come in listing order; sub is followed by its open error.
    std::vector<std::string> rest(lines.begin() + 3, lines.end());
    const std::string file = "1 " + tmp.at("listable/file") + " " + std::to_string(EACCES);
    const std::string sub = "1 " + tmp.at("listable/sub") + " " + std::to_string(EACCES);
    const std::string sub_error =
        "error 2 " + tmp.at("listable/sub") + " " + std::to_string(EACCES);
    if (rest[0] == file)
        EXPECT_EQ(rest, (std::vector<std::string>{file, sub, sub_error}));
    else
        EXPECT_EQ(rest, (std::vector<std::string>{sub, sub_error, file}));
}

// A file system mounted below the start: with xdev its mount point is yielded but not entered.
TEST(Walker, StaysOnTheStartFileSystemWithXdev) {
    TempDir tmp;
    tmp.file("before");
    const std::string mount_point = tmp.dir("mnt");
    const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
        if (::unshare(CLONE_NEWNS) != 0) return 3;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
        if (::mount("none", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) return 3;
        const int fd =
            ::open((mount_point + "/inside").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 4;
        ::close(fd);
        std::string text;
        for (bool xdev : {true, false}) {
            Walker walker(options(xdev));
            RecordingSink sink;
            if (!walker.walk(tmp.path(), sink)) return 5;
            for (const std::string& line : sink.texts()) text += line + "\n";
            text += "--\n";
        }
        testing::write_text(out, text);
        return 0;
    });
    if (outcome.status == 3) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string with_xdev = outcome.out.substr(0, outcome.out.find("--\n"));
    const std::string without = outcome.out.substr(outcome.out.find("--\n") + 3);
    EXPECT_NE(with_xdev.find("1 " + mount_point + "\n"), std::string::npos);
    EXPECT_EQ(with_xdev.find(mount_point + "/inside"), std::string::npos);
    EXPECT_NE(with_xdev.find("1 " + tmp.at("before")), std::string::npos);
    EXPECT_NE(without.find("2 " + mount_point + "/inside"), std::string::npos);
}

}  // namespace
}  // namespace mordavine
