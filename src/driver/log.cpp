// Scaffolding of the log until its filter, layout and colours land: lines at or above the
// level named by MORDAVINE_LOG (a bare level word) go to standard error unadorned.
#include "driver/log.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace mordavine {

namespace log_detail {
LogLevel program_level = LogLevel::Off;

void emit(LogLevel, std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}
}  // namespace log_detail

void init_logging() {
    const char* value = std::getenv("MORDAVINE_LOG");
    log_detail::program_level = value != nullptr && std::string_view(value) == "debug" ? LogLevel::Debug : LogLevel::Warn;
}

}  // namespace mordavine
