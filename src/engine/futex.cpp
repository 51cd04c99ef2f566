// Futex waits and wakes, private to the process. Invariant: a wait's time limit is relative and
// restarted by the caller, so no clock is read here.
#include "engine/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <ctime>

namespace mordavine {

namespace {

std::uint32_t* address(const void* word) {
    return const_cast<std::uint32_t*>(static_cast<const std::uint32_t*>(word));
}

}  // namespace

bool futex_wait_for(const void* word, std::uint32_t expected, std::chrono::microseconds timeout) {
    const timespec relative{static_cast<time_t>(timeout.count() / 1'000'000),
                            static_cast<long>(timeout.count() % 1'000'000 * 1000)};
    const long result =
        ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
    return result == 0 || errno != ETIMEDOUT;
}

void futex_wait(const void* word, std::uint32_t expected) {
    ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(const void* word, unsigned n) {
    ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE,
              n > INT_MAX ? INT_MAX : static_cast<int>(n), nullptr, nullptr, 0);
}

}  // namespace mordavine
