// The write-all loop shared by the results, the help and the version texts.
// Invariant: returns only after every byte was written or the first failure.
#include "driver/write_all.hpp"

#include <unistd.h>
#include <cerrno>

namespace mordavine {

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return RunError::from_os_error(errno);
        }
        if (n == 0) return RunError::from_os_text("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace mordavine
