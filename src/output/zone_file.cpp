// Reading the small system files that name or hold the time zone.
// Invariant: only regular files are read, never more than max_zone_file_size bytes, and no
// open or read can block (fifos, devices) or leak a descriptor into a child.
#include "output/zone_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace mordavine {

namespace {

// Reads until end of file, starting with room for the size fstat gave; nothing on an error or
// when the file holds more than the limit, which it may do once it has grown since fstat.
std::optional<std::string> read_bounded(int fd, std::size_t expected) {
    std::string bytes(expected + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > max_zone_file_size) return std::nullopt;
            bytes.resize(std::min(bytes.size() * 2, max_zone_file_size + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

ZoneFileRead read_zone_file(const std::string& path) {
    ZoneFileRead result;
    if (path.find('\0') != std::string::npos) return result;  // no file has such a name
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return result;
    result.opened = true;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= max_zone_file_size)
        result.bytes = read_bounded(fd, static_cast<std::size_t>(st.st_size));
    ::close(fd);
    return result;
}

}  // namespace mordavine
