// write_all on a descriptor that cannot take everything at once: a full non-blocking pipe is
// waited for and every byte arrives in order; real failures stay errors.
#include "base/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace mordavine {
namespace {

// Fills the pipe's write end (non-blocking) until it takes nothing more; returns the bytes put.
std::string fill(int fd) {
    std::string put;
    const std::string chunk(4096, 'f');
    for (;;) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        put.append(chunk, 0, static_cast<std::size_t>(n));
    }
    return put;
}

TEST(WriteAll, WaitsWhileANonBlockingPipeIsFull) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string already = fill(fds[1]);
    ASSERT_FALSE(already.empty());
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::fcntl(fds[0], F_SETFL, 0);  // the reader blocks; only the writer's side is non-blocking
        char buffer[1000];            // small reads: the writer finds the pipe full again and again
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    const Status written = write_all(fds[1], text);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(received.size(), already.size() + text.size());
    EXPECT_TRUE(received == already + text);
}

TEST(WriteAll, RealFailuresStayErrors) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(full, 0);
    Status written = write_all(full, "x");
    ::close(full);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "No space left on device (os error 28)");

    std::signal(SIGPIPE, SIG_IGN);  // as the program itself does, so the failure is an error value
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fill(fds[1]);
    ::close(fds[0]);  // full, and now without a reader: the wait ends and the write fails
    written = write_all(fds[1], "x");
    ::close(fds[1]);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace mordavine
