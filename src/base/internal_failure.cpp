// The internal-failure ending: written with plain writes, then _Exit. Invariant: nothing here
// allocates, takes a lock or runs a destructor.
#include "base/internal_failure.hpp"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace mordavine {

[[noreturn]] void internal_failure(const char* what) {
    const char prefix[] = "mordavine: internal error: ";
    [[maybe_unused]] ssize_t n = ::write(2, prefix, sizeof prefix - 1);
    n = ::write(2, what, std::strlen(what));
    n = ::write(2, "\n", 1);
    std::_Exit(static_cast<int>(ExitStatus::InternalFailure));
}

}  // namespace mordavine
