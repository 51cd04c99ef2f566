// Test support: captures the log of code run inside the test process, and puts the log's
// filter and standard error back afterwards. Invariant: restoring twice changes nothing.
#include "support/log_capture.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/log.hpp"

namespace mordavine::testing {

// Points descriptor 2 at a temporary file and starts the log again under another MORDAVINE_LOG
// value, until restore() undoes both. Reading the text and destroying the object both go through
// restore() first, and saved_stderr_ doubles as the mark that a capture is still active.
void set_log_filter(const char* value) {
    ::setenv("MORDAVINE_LOG", value, 1);
    init_logging();
}

LogCapture::LogCapture(const char* filter) {
    if (const char* old = std::getenv("MORDAVINE_LOG")) saved_filter_ = old;
    std::fflush(stderr);
    saved_stderr_ = ::dup(2);
    file_ = std::tmpfile();
    // A constructor that throws gets no destructor call, so restore() runs here, after errno's
    // text is taken, since its own calls may change errno.
    if (saved_stderr_ < 0 || file_ == nullptr || ::dup2(::fileno(file_), 2) < 0) {
        const std::string reason = std::strerror(errno);
        restore();
        throw std::runtime_error("capture stderr: " + reason);
    }
    set_log_filter(filter);
}

LogCapture::~LogCapture() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
}

std::string LogCapture::text() {
    restore();
    std::string out;
    if (file_ == nullptr) return out;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
        out.append(buffer, n);
    return out;
}

void LogCapture::restore() {
    if (saved_stderr_ >= 0) {
        // Flushed while descriptor 2 is still the file, so buffered text lands in the capture.
        std::fflush(stderr);
        ::dup2(saved_stderr_, 2);
        ::close(saved_stderr_);
        saved_stderr_ = -1;
        if (saved_filter_) {
            set_log_filter(saved_filter_->c_str());
        } else {
            ::unsetenv("MORDAVINE_LOG");
            init_logging();
        }
    }
}

}  // namespace mordavine::testing
