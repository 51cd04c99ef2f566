// The directory walker: yields a start directory and everything below it, pre-order and depth
// first, in listing order, with each entry's status already read. Invariant: at most
// kMaxOpenDirectories directory handles are open at once, and every status query and opening is
// relative to the handle of the directory that holds the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/attributes.hpp"

namespace mordavine {

inline constexpr std::size_t kMaxOpenDirectories = 10;

struct WalkEntry {
    std::string_view path;  // exact bytes: the start as typed, or parent path + "/" + name
    std::size_t depth = 0;  // 0 for the start directory
    int dir_fd = -1;        // handle of the directory holding the entry (AT_FDCWD for a start)
    const char* name = "";  // the entry relative to dir_fd, NUL-terminated
    int status_error = 0;   // 0 when status holds the entry's own status, else the error number
    const FileStatus* status = nullptr;  // read without following links
};

enum class WalkErrorKind : std::uint8_t {
    StartStatus,    // the start directory's status cannot be read
    DeviceNumber,   // with xdev: a directory's device number cannot be read
    OpenDirectory,  // a directory cannot be opened (or reopened as itself)
    ReadEntry,      // an entry of a directory cannot be read
};

struct WalkError {
    WalkErrorKind kind;
    int error;              // the error number, 0 when the directory was found replaced
    std::string_view path;  // the directory or entry concerned
};

// Receives the walk's items in order. An entry answered with false stops the walk at once.
class WalkSink {
  public:
    virtual bool entry(const WalkEntry& entry) = 0;
    virtual void error(const WalkError& error) = 0;

  protected:
    ~WalkSink() = default;
};

struct WalkOptions {
    bool xdev = false;
    unsigned status_mask = 0;  // the fields every status query asks for
};

class Walker {
  public:
    explicit Walker(WalkOptions options);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Walks one start directory tree to its end (true), or until the sink answers an entry
    // with false (false). All handles are closed when this returns.
    bool walk(std::string_view start, WalkSink& sink);

    // Directory handles open right now (for checking the bound).
    std::size_t open_handles() const;

  private:
    struct Frame;
    struct BatchItem;

    bool run(WalkSink& sink);
    bool fill_batch(Frame& frame, WalkSink& sink);
    void list_from_handle(Frame& frame);
    void list_from_spill(Frame& frame);
    BatchItem& add_item(const char* name, std::size_t len, unsigned char type);
    void query_batch(Frame& frame);
    void descend(const char* name, int status_error, const FileStatus& status, WalkSink& sink);
    void push_frame(int fd, std::uint64_t dev, std::uint64_t ino, std::size_t depth);
    void pop_frame(WalkSink& sink);
    int reopen_from_below(int from, std::size_t up, const Frame& frame, int& error);
    void spill_oldest_open();
    void spill(Frame& frame);
    char* acquire_buffer();
    void release_buffer(Frame& frame);
    void close_all();
    void set_path_length(std::size_t length);
    void append_path(const char* bytes, std::size_t length);
    std::string_view path() const { return std::string_view(path_.get(), path_length_); }
    std::string_view directory_path(const Frame& frame) const;

    WalkOptions options_;
    // The current entry's path, NUL-terminated; every frame's directory path stays a prefix.
    std::unique_ptr<char[]> path_;
    std::size_t path_length_ = 0;
    std::size_t path_capacity_ = 0;
    std::vector<Frame> frames_;    // reused between directories so their storage is kept
    std::size_t depth_count_ = 0;  // frames in use: frames_[0 .. depth_count_)
    std::size_t open_count_ = 0;   // frames whose handle is open
    // The batches of all frames in use, deepest last: a frame's batch is items_[begin, end),
    // and items_size_ is the top frame's end. Left uninitialised until listed and queried.
    std::unique_ptr<BatchItem[]> items_;
    std::size_t items_size_ = 0;
    std::size_t items_capacity_ = 0;
    std::vector<char*> free_buffers_;  // listing buffers not owned by an open frame
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::uint64_t start_dev_ = 0;
    int anchor_fd_ = -1;         // a still-open descendant of a directory that failed to reopen
    std::size_t anchor_up_ = 0;  // levels from anchor_fd_ up to the top frame
};

}  // namespace mordavine
