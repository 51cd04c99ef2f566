// A walk split while it runs: entries handed over from any directory of the walk (everything
// left of the one entered, or the later half of the shallowest), each part walked again from
// its directory's handle, sometimes split again, give together exactly the entries of one
// walk, each with its status, and their places put them back in that walk's order; with the
// walk on its thread alone and with helpers reading ahead, and with handles bounded and none
// left open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <sstream>

#include "engine/walker.hpp"
#include "search/attributes.hpp"
#include "search/candidate_selection.hpp"
#include "support/process.hpp"
#include "support/search_fixture.hpp"
#include "support/selecting_sink.hpp"

namespace mordavine {
namespace {

using testing::check;
using testing::TempDir;

using Place = std::vector<std::uint32_t>;

struct Item {
    Place place;
    std::string text;
};

// A directory offered on its listed type may come with its status or without: which query
// shows that statuses can be read in its parent depends on the entries walked with it.
std::string text_of(const WalkEntry& entry) {
    std::ostringstream out;
    out << entry.depth << ' ' << entry.path;
    if (entry.status_error != 0)
        out << " error " << entry.status_error;
    else if (entry.type == DT_DIR && (entry.status == nullptr || entry.status->is_directory()))
        out << " directory";
    else if (entry.status == nullptr)
        out << " listed " << int{entry.type};
    else
        out << " mode " << entry.status->mode() << " size " << entry.status->size();
    return out.str();
}

// Records each entry with its place; at every `every`-th progress call hands entries over.
class SplittingSink final : public testing::SelectingSink {
  public:
    SplittingSink(const EntrySelector* selection, Walker& walker)
        : SelectingSink(selection), walker_(walker) {}

    bool entry(const WalkEntry& entry) override {
        Item& item = items.emplace_back();
        item.place.assign(entry.place.begin(), entry.place.end());
        item.place.push_back(entry.position);
        item.text = text_of(entry);
        return true;
    }
    void error(const WalkError&) override { ++errors; }
    void progress(const WalkCounts&, std::string_view) override {
        if (every == 0 || ++calls % every != 0) return;
        CededEntries ceded;
        if (walker_.cede(choice, ceded)) handed.push_back(std::move(ceded));
    }
    std::uint32_t progress_stride() const override { return stride; }

    std::vector<Item> items;
    std::deque<CededEntries> handed;
    CedeChoice choice = CedeChoice::LaterHalf;
    unsigned every = 0;                        // 0: never hands over
    std::uint32_t stride = kNoProgressStride;  // 1: asked before each entry too
    unsigned calls = 0;
    unsigned errors = 0;

  private:
    Walker& walker_;
};

// Opens an absolute path of any length one name at a time.
int open_by_components(const std::string& path) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t at = 1; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        check(next >= 0, "open " + name);
        fd = next;
        at = end + 1;
    }
    return fd;
}

// Walks start, then every part handed over (from either end in turn, so in no walk order), and
// returns the entries sorted by place, with how many parts there were.
std::vector<Item> walk_in_parts(const std::string& start, SplittingSink& sink, Walker& walker,
                                std::size_t& parts) {
    walker.set_place(Place{7});
    EXPECT_TRUE(walker.walk(start, sink));
    parts = 0;
    for (bool front = false; !sink.handed.empty(); front = !front, ++parts) {
        CededEntries part = front ? std::move(sink.handed.front()) : std::move(sink.handed.back());
        if (front)
            sink.handed.pop_front();
        else
            sink.handed.pop_back();
        WalkRoot root;
        root.fd = open_by_components(part.directory);
        root.path = part.directory;
        root.depth = part.depth;
        root.identity = part.identities.back();
        root.start_dev = part.start_dev;
        root.names = &part.names;
        root.first_position = part.first_position;
        walker.set_place(part.place);
        EXPECT_TRUE(walker.walk_from(root, sink));
    }
    std::vector<Item> items = std::move(sink.items);
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.place < b.place; });
    return items;
}

// Equal item lists, or the first place where they part.
void expect_same(const std::vector<Item>& got, const std::vector<Item>& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at].text == expected[at].text) ++at;
    if (at == got.size() && at == expected.size()) return;
    ADD_FAILURE() << "items part at " << at << " of " << got.size() << " (" << expected.size()
                  << " expected): " << (at < got.size() ? got[at].text : "(end)") << " instead of "
                  << (at < expected.size() ? expected[at].text : "(end)");
}

// A chain 14 deep with 12 files at each level (deeper than the handles a walk keeps), a
// directory of 300 files, 12 branches of two files and one subdirectory, and a link.
// (Appended rather than joined with operator+, which g++ 12 at -O3 warns about falsely.)
std::string numbered(const char* prefix, std::size_t i, const char* suffix = "") {
    std::string name = prefix;
    name += std::to_string(i);
    name += suffix;
    return name;
}

void make_tree(const TempDir& tmp) {
    testing::make_chain(tmp.path(), 14, "level", [](int fd, std::size_t level) {
        for (std::size_t i = 0; i < 12; ++i)
            testing::make_file_at(fd, numbered("f", i).c_str(),
                                  1000 + static_cast<long long>(level), 0, static_cast<off_t>(i));
    });
    for (std::size_t i = 0; i < 300; ++i) tmp.file(numbered("wide/w", i), std::string(i % 5, 'x'));
    for (std::size_t i = 0; i < 12; ++i) {
        tmp.file(numbered("branches/b", i, "/one"), "1");
        tmp.file(numbered("branches/b", i, "/two"), "22");
        tmp.file(numbered("branches/b", i, "/sub/three"), "333");
    }
    check(::symlink("b1", tmp.at("branches/link").c_str()) == 0, "symlink");
}

enum class Helpers : std::uint8_t { None, Local, LatencyBound };

TEST(WalkerCede, PartsWalkedApartGiveTheEntriesOfOneWalkInItsOrder) {
    TempDir tmp;
    make_tree(tmp);
    const unsigned mask = status_mask_for(TimeAttribute::Modified);
    Cfg program = testing::make_cfg({});
    Cfg by_name = testing::make_cfg({});
    by_name.include = testing::compile_regex("f1|w2|one|sub|level1");
    const CandidateSelection program_selection(program);
    const CandidateSelection name_selection(by_name);
    struct Split {
        const char* name;
        CedeChoice choice;
        unsigned every;
        bool every_entry;  // asked before each entry too, not only at each directory
    };
    const Split splits[] = {{"everything left at each directory", CedeChoice::AllOfTop, 1, false},
                            {"later half at each directory", CedeChoice::LaterHalf, 1, false},
                            {"later half now and then", CedeChoice::LaterHalf, 5, false},
                            {"later half before every entry", CedeChoice::LaterHalf, 1, true},
                            {"later half before some entries", CedeChoice::LaterHalf, 7, true}};
    const std::size_t baseline = testing::open_descriptor_count();
    for (const EntrySelector* selection : {static_cast<const EntrySelector*>(nullptr),
                                           static_cast<const EntrySelector*>(&program_selection),
                                           static_cast<const EntrySelector*>(&name_selection)}) {
        // One walk, never split: the order to get back.
        Walker alone(WalkOptions{false, mask, nullptr, true});
        SplittingSink whole(selection, alone);
        std::size_t parts = 0;
        const std::vector<Item> one_walk = walk_in_parts(tmp.path(), whole, alone, parts);
        ASSERT_EQ(parts, 0u);
        ASSERT_EQ(whole.errors, 0u);
        // Its places alone give its order (sorting them changed nothing).
        Walker again(WalkOptions{false, mask, nullptr, true});
        SplittingSink unsorted(selection, again);
        again.set_place(Place{7});
        ASSERT_TRUE(again.walk(tmp.path(), unsorted));
        expect_same(unsorted.items, one_walk);
        ASSERT_GT(one_walk.size(), 100u);
        for (const Split& split : splits) {
            for (const Helpers helpers : {Helpers::None, Helpers::Local, Helpers::LatencyBound}) {
                SCOPED_TRACE(std::string(split.name) + ", helpers " +
                             std::to_string(static_cast<int>(helpers)));
                ReadAhead read_ahead(mask);
                if (helpers != Helpers::None) read_ahead.ensure_helpers(4);
                if (helpers == Helpers::LatencyBound) read_ahead.treat_as_latency_bound();
                Walker walker(WalkOptions{false, mask,
                                          helpers == Helpers::None ? nullptr : &read_ahead, true});
                SplittingSink sink(selection, walker);
                sink.choice = split.choice;
                sink.every = split.every;
                if (split.every_entry) sink.stride = 1;
                const std::vector<Item> got = walk_in_parts(tmp.path(), sink, walker, parts);
                expect_same(got, one_walk);
                EXPECT_EQ(sink.errors, 0u);
                // The later half keeps the subdirectories helpers have read ahead, which on
                // a tree this small may be all of them by the time the walk is asked.
                if (helpers != Helpers::LatencyBound || split.choice == CedeChoice::AllOfTop) {
                    EXPECT_GT(parts, 2u);
                }
                for (std::size_t i = 1; i < got.size(); ++i)
                    EXPECT_NE(got[i - 1].place, got[i].place) << got[i].text;
                EXPECT_EQ(testing::open_descriptor_count(), baseline);
            }
        }
    }
}

// Walks start whole on the walk's thread alone, then again split by choice at every `every`-th
// progress call; the parts must give the whole walk's entries, without an error. Returns how
// many parts there were.
std::size_t expect_split_walk_whole(const std::string& start, CedeChoice choice, unsigned every) {
    const unsigned mask = status_mask_for(TimeAttribute::Modified);
    Walker alone(WalkOptions{false, mask, nullptr, true});
    SplittingSink whole(nullptr, alone);
    std::size_t parts = 0;
    const std::vector<Item> one_walk = walk_in_parts(start, whole, alone, parts);
    Walker walker(WalkOptions{false, mask, nullptr, true});
    SplittingSink sink(nullptr, walker);
    sink.choice = choice;
    sink.every = every;
    const std::vector<Item> got = walk_in_parts(start, sink, walker, parts);
    expect_same(got, one_walk);
    EXPECT_EQ(sink.errors, 0u);
    return parts;
}

// Asked at every directory, a walk hands over only what splits the work: in the directory it
// is in, it keeps a subdirectory for itself, so a chain of single subdirectories (with a few
// files at each level) is never handed over level by level; the one split is at the start.
TEST(WalkerCede, LaterHalfNeverHandsOverTheLastSubdirectoryOfTheWalksOwnDirectory) {
    TempDir tmp;
    tmp.file("other/inside");
    testing::make_chain(tmp.dir("chain"), 12, "d", [](int fd, std::size_t level) {
        for (const char* name : {"f1", "f2", "f3"})
            testing::make_file_at(fd, name, 1000 + static_cast<long long>(level), 0);
    });
    // The start's second subdirectory, chain or other, is the one part.
    EXPECT_EQ(expect_split_walk_whole(tmp.path(), CedeChoice::LaterHalf, 1), 1u);
}

// A part's root keeps its handle however deep the walk below it goes: its path may be one that
// cannot be opened again by name (longer than PATH_MAX here).
TEST(WalkerCede, RootOfAPartIsNeverReopenedByName) {
    testing::DeepScratch scratch;
    const std::string name(200, 'd');
    testing::make_chain(
        scratch.path(), PATH_MAX / 200 + 14, name.c_str(), [](int fd, std::size_t level) {
            testing::make_file_at(fd, "leaf", 1600000000 + static_cast<long long>(level), 0);
        });
    // Handed over below PATH_MAX's depth, each part walked 14 levels down from its root.
    EXPECT_GE(expect_split_walk_whole(scratch.path(), CedeChoice::AllOfTop, PATH_MAX / 200 + 1),
              1u);
}

}  // namespace
}  // namespace mordavine
