// Construction of RunError values and the operating-system error text.
// Invariant: every message follows from how the error was made, never from where it is reported.
#include "base/run_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace mordavine {

RunError RunError::from_message(std::string message) {
    return RunError(std::move(message), 0, {});
}

RunError RunError::from_os_error(int errnum) {
    return RunError(os_error_text(errnum), errnum, {});
}

RunError RunError::from_os_text(std::string text) {
    return RunError(std::move(text), 0, {});
}

RunError RunError::with_context(std::string context, RunError cause) {
    return RunError(std::move(context), 0, std::make_shared<const RunError>(std::move(cause)));
}

std::string os_error_text(int errnum) {
    // The English description whatever the locale, and safe to call from any thread.
    const char* description = strerrordesc_np(errnum);
    if (description == nullptr)
        return fmt::format("Unknown error {} (os error {})", errnum, errnum);
    return fmt::format("{} (os error {})", description, errnum);
}

}  // namespace mordavine
