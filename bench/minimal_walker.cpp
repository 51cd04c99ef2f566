// The floor for the benchmark: a walker that does nothing but openat, getdents64 into a large
// buffer and one statx per entry relative to the directory handle, keeping the 10 newest
// modification times in a small heap. Invariant: no filters, no ordering rules, no paths kept
// beyond the 10 best; recursion is fine here since synthetic trees are shallow.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Best = std::pair<std::pair<long long, unsigned>, std::string>;
std::vector<Best> best;  // min-heap on time: the top is the oldest of the 10 kept

void offer(const struct statx& stx, const std::string& path) {
    const std::pair<long long, unsigned> time{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    if (best.size() == 10 && time <= best.front().first) return;
    best.emplace_back(time, path);
    std::push_heap(best.begin(), best.end(), std::greater<>());
    if (best.size() > 10) {
        std::pop_heap(best.begin(), best.end(), std::greater<>());
        best.pop_back();
    }
}

void walk(int fd, std::string& path) {
    std::unique_ptr<char[]> buffer(new char[64 * 1024]);
    const std::size_t base = path.size();
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer.get(), 64 * 1024);
        if (n <= 0) break;
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer.get() + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            struct statx stx;
            if (::statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME, &stx) != 0)
                continue;
            path.resize(base);
            path += '/';
            path += name;
            if (S_ISDIR(stx.stx_mode)) {
                const int child =
                    ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (child >= 0) {
                    walk(child, path);
                    ::close(child);
                }
            } else {
                offer(stx, path);
            }
        }
    }
    path.resize(base);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string path = argv[i];
        walk(fd, path);
        ::close(fd);
    }
    std::sort_heap(best.begin(), best.end(), std::greater<>());
    for (const Best& b : best)
        std::printf("%lld.%09u %s\n", b.first.first, b.first.second, b.second.c_str());
}
