// The floor for the benchmark: a single-threaded walker that does nothing but openat, getdents64
// into one reused buffer and one statx per entry relative to the directory handle, keeping the 10
// newest modification times in a small heap. Invariant: each listing is read to its end before
// the walk descends (so the one buffer serves every directory), names live in per-depth arenas
// that keep their storage, and a path is built only for an entry that enters the heap.
//
// Usage: minimal_walker [--dont-sync] DIR...   (--dont-sync adds AT_STATX_DONT_SYNC to each query)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kKeep = 10;

using Time = std::pair<long long, unsigned>;
using Best = std::pair<Time, std::string>;
std::vector<Best> best;  // min-heap on time: the top is the oldest of the kept
char buffer[kBufferSize];
int statx_flags = AT_SYMLINK_NOFOLLOW;

// The names of one directory, NUL-separated, read before any of them is visited.
struct Listing {
    std::vector<char> names;
};
std::deque<Listing> listings;  // by depth; storage kept, and kept in place as the walk deepens
std::vector<std::string_view> path_parts;  // the start and the names down to the current entry

std::string build_path(std::string_view name) {
    std::string path;
    for (std::string_view part : path_parts) {
        path += part;
        path += '/';
    }
    path += name;
    return path;
}

void offer(const struct statx& stx, std::string_view name) {
    const Time time{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    if (best.size() == kKeep && time <= best.front().first) return;
    best.emplace_back(time, build_path(name));
    std::push_heap(best.begin(), best.end(), std::greater<>());
    if (best.size() > kKeep) {
        std::pop_heap(best.begin(), best.end(), std::greater<>());
        best.pop_back();
    }
}

void read_listing(int fd, std::vector<char>& names) {
    names.clear();
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, kBufferSize);
        if (n <= 0) return;
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names.insert(names.end(), name, name + std::strlen(name) + 1);
        }
    }
}

void walk(int fd, std::size_t depth) {
    if (listings.size() <= depth) listings.resize(depth + 1);
    read_listing(fd, listings[depth].names);
    const std::vector<char>& names = listings[depth].names;
    for (std::size_t pos = 0; pos < names.size();) {
        const char* name = names.data() + pos;
        const std::size_t len = std::strlen(name);
        pos += len + 1;
        struct statx stx;
        if (::statx(fd, name, statx_flags, STATX_TYPE | STATX_MTIME, &stx) != 0) continue;
        if (!S_ISDIR(stx.stx_mode)) {
            offer(stx, std::string_view(name, len));
            continue;
        }
        const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (child < 0) continue;
        path_parts.emplace_back(name, len);
        walk(child, depth + 1);  // recursion is fine: the synthetic trees are shallow
        path_parts.pop_back();
        ::close(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--dont-sync") == 0) {
        statx_flags |= AT_STATX_DONT_SYNC;
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        path_parts.assign(1, argv[i]);
        walk(fd, 0);
        ::close(fd);
    }
    std::sort_heap(best.begin(), best.end(), std::greater<>());
    for (const Best& b : best)
        std::printf("%lld.%09u %s\n", b.first.first, b.first.second, b.second.c_str());
}
