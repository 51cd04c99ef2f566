// The write-all loop shared by the results, the help and the version texts and the error report.
// Invariant: returns only after every byte was written or the first real failure; a descriptor
// that is merely full (non-blocking, EAGAIN) is waited for, never reported.
#include "base/write_all.hpp"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace mordavine {

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const int error = wait_until_writable(fd); error != 0)
                    return RunError::from_os_error(error);
                continue;
            }
            return RunError::from_os_error(errno);
        }
        if (n == 0) return RunError::from_os_text("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

int wait_until_writable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    // POLLERR or POLLHUP end the wait too: the next write then reports the real error.
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace mordavine
