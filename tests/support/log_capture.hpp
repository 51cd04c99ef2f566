// Test support: the program's log switched to a chosen filter, with everything written to
// standard error captured. Invariant: on every way out of a scope, thrown checks included,
// descriptor 2 and the log filter are what they were before.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace mordavine::testing {

// Installs the log as the program would with MORDAVINE_LOG set to value.
void set_log_filter(const char* value);

class LogCapture {
  public:
    // Installs filter and starts capturing descriptor 2.
    explicit LogCapture(const char* filter);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture (descriptor and filter restored) and returns what was written.
    std::string text();

  private:
    void restore();
    std::optional<std::string> saved_filter_;  // nothing: MORDAVINE_LOG was unset
    int saved_stderr_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace mordavine::testing
