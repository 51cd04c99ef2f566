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

#include "search/file_status.hpp"
#include "search/status_prefetch.hpp"

namespace mordavine {

inline constexpr std::size_t kMaxOpenDirectories = 10;

struct WalkEntry {
    std::string_view path;   // exact bytes: the start as typed, or parent path + "/" + name
    std::size_t depth = 0;   // 0 for the start directory
    int dir_fd = -1;         // handle of the directory holding the entry (AT_FDCWD for a start)
    const char* name = "";   // the entry relative to dir_fd, NUL-terminated
    unsigned char type = 0;  // DT_* as the listing reported it (for a start, from its status)
    int status_error = 0;    // 0 when status holds the entry's own status, else the error number
    // The entry's own status, read without following links; nullptr when the sink chose to have
    // it offered on its listed type alone (Selection::OfferListed) and nothing else needed it.
    const FileStatus* status = nullptr;
};

// The selection stage's verdict on a listed entry, taken before any status query: an entry
// costs a status query only when it is offered with one, or when the walk itself needs it (a
// type the listing did not give, or a directory's device number with xdev).
enum class Selection : std::uint8_t {
    Skip,         // never offered; a directory is still descended into
    OfferListed,  // offered, with the listing's type only
    OfferStatus,  // offered with its own status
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

// Receives the walk's items in order. The selection calls come in walk order too, but ahead
// of the entries: a batch of names is listed and selected before its first entry is offered,
// so they must not have effects that the entries' order can see (such as log lines).
class WalkSink {
  public:
    // The path prefix ("dir/", or empty before a start) shared by the names selected next.
    virtual void select_prefix(std::string_view prefix) { static_cast<void>(prefix); }
    // The verdict on prefix + name; type is DT_* as listed (DT_UNKNOWN when it was not).
    virtual Selection select(std::string_view name, unsigned char type) {
        static_cast<void>(name);
        static_cast<void>(type);
        return Selection::OfferStatus;
    }
    // An entry answered with false stops the walk at once.
    virtual bool entry(const WalkEntry& entry) = 0;
    virtual void error(const WalkError& error) = 0;

  protected:
    ~WalkSink() = default;
};

struct WalkOptions {
    bool xdev = false;
    unsigned status_mask = 0;  // the fields every status query asks for
    // Runs the status queries ahead on helper threads; null: each is run when its entry is due.
    StatusPrefetch* prefetch = nullptr;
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
    enum class SearchPermission : std::uint8_t;

    bool run(WalkSink& sink);
    bool fill_batch(Frame& frame, WalkSink& sink);
    void list_from_handle(Frame& frame, WalkSink& sink);
    void list_from_spill(Frame& frame, WalkSink& sink);
    void select_item(const char* name, std::size_t len, unsigned char type, WalkSink& sink);
    BatchItem& add_item(const char* name, std::size_t len, unsigned char type);
    void query_batch(Frame& frame);
    void take_status(BatchItem& item, Frame& frame);
    void drop_tickets(Frame& frame);
    int open_directory_at(int dir_fd, const char* name, int flags);
    void close_handle(int fd);
    void confirm_listed_type(Frame& frame, BatchItem& item);
    static void note_search_permission(Frame& frame, int status_error);
    void descend(const char* name, const FileStatus* status, WalkSink& sink);
    Frame& push_frame(int fd, std::size_t depth);
    static void set_identity(Frame& frame, std::uint64_t dev, std::uint64_t ino);
    static void record_identity(Frame& frame);
    void pop_frame(WalkSink& sink);
    void reopen_top(int child_fd, WalkSink& sink);
    bool reopen_by_name(std::size_t top, std::size_t& failed, int& error);
    int open_checked(int base, const char* name, int flags, const Frame& frame, int& error);
    void adopt_handle(Frame& frame, int fd);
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
};

}  // namespace mordavine
