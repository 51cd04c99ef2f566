// Test support: the test file system (tests/fuse) mounted for one scope, a view of a source
// directory whose every request is a round trip. Invariant: however the scope ends, the mount is
// gone and its process waited for.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace mordavine::testing {

class TestFsMount {
  public:
    // Mounts a view of source at mountpoint (an empty directory), each request answered after
    // delay; mounted() says whether that worked, and why_not() why not.
    TestFsMount(const std::string& source, const std::string& mountpoint,
                std::chrono::microseconds delay);
    ~TestFsMount();
    TestFsMount(const TestFsMount&) = delete;
    TestFsMount& operator=(const TestFsMount&) = delete;

    bool mounted() const { return why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }

  private:
    void unmount();

    std::string mountpoint_;
    pid_t pid_ = -1;
    std::string why_not_;
};

}  // namespace mordavine::testing
