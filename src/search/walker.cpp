// The directory walker on openat, getdents64 and one status query per entry, with an explicit
// stack instead of recursion. Invariant: the open frames are always the deepest ones, so the
// top frame has a handle whenever its entries are offered; a frame whose handle was closed has
// every remaining entry in memory and is reopened from its child through "..", checked by device
// and inode.
#include "search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mordavine {

namespace {

constexpr std::size_t kListingBufferSize = 64 * 1024;
// Entries listed, then queried, then offered together. Small enough that the batches of the
// open frames stay small, large enough that the stages can later run apart.
constexpr std::size_t kBatchSize = 256;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

const dirent64* record_at(const char* buffer, std::size_t pos) {
    return reinterpret_cast<const dirent64*>(buffer + pos);
}

// Spilled entries are kept as: the listing's type byte, the name, a NUL.
void append_spilled(std::vector<char>& spill, unsigned char type, const char* name,
                    std::size_t len) {
    spill.push_back(static_cast<char>(type));
    spill.insert(spill.end(), name, name + len + 1);
}

}  // namespace

struct Walker::BatchItem {
    const char* name;  // NUL-terminated, in the frame's listing buffer or spill storage
    std::uint32_t name_len;
    unsigned char type;  // DT_* as the listing reported it
    int status_error;
    FileStatus status;  // filled by the status stage
};

struct Walker::Frame {
    int fd = -1;
    std::uint64_t dev = 0;  // recorded when first opened, checked when reopened
    std::uint64_t ino = 0;
    std::size_t dir_len = 0;     // the directory's own path is path_[0, dir_len)
    std::size_t prefix_len = 0;  // a child's name follows path_[0, prefix_len)
    std::size_t depth = 0;
    char* buffer = nullptr;  // listing buffer while entries are read from the handle
    std::size_t buffer_pos = 0;
    std::size_t buffer_end = 0;
    bool listed = false;    // the handle has nothing more to give
    int listing_error = 0;  // reported once the entries listed before it are offered
    bool from_spill = false;
    std::vector<char> spill;
    std::size_t spill_pos = 0;
    std::size_t batch_begin = 0;  // the batch is items_[batch_begin, batch_end)
    std::size_t batch_end = 0;
    std::size_t next = 0;  // the next item to offer
};

Walker::Walker(WalkOptions options)
    : options_(options), path_(new char[4096]), path_capacity_(4096) {
    path_[0] = '\0';
}

Walker::~Walker() {
    close_all();
}

std::size_t Walker::open_handles() const {
    return open_count_ + (anchor_fd_ >= 0 ? 1 : 0);
}

std::string_view Walker::directory_path(const Frame& frame) const {
    return std::string_view(path_.get(), frame.dir_len);
}

void Walker::set_path_length(std::size_t length) {
    path_length_ = length;
    path_[length] = '\0';
}

void Walker::append_path(const char* bytes, std::size_t length) {
    const std::size_t needed = path_length_ + length + 1;
    if (needed > path_capacity_) {
        const std::size_t capacity = std::max(needed, 2 * path_capacity_);
        std::unique_ptr<char[]> grown(new char[capacity]);
        std::memcpy(grown.get(), path_.get(), path_length_);
        path_ = std::move(grown);
        path_capacity_ = capacity;
    }
    std::memcpy(path_.get() + path_length_, bytes, length);
    path_length_ += length;
    path_[path_length_] = '\0';
}

Walker::BatchItem& Walker::add_item(const char* name, std::size_t len, unsigned char type) {
    if (items_size_ == items_capacity_) {
        const std::size_t capacity = std::max<std::size_t>(2 * items_capacity_, kBatchSize);
        std::unique_ptr<BatchItem[]> grown(new BatchItem[capacity]);
        if (items_size_ > 0)
            std::memcpy(static_cast<void*>(grown.get()), items_.get(),
                        items_size_ * sizeof(BatchItem));
        items_ = std::move(grown);
        items_capacity_ = capacity;
    }
    BatchItem& item = items_[items_size_++];
    item.name = name;
    item.name_len = static_cast<std::uint32_t>(len);
    item.type = type;
    return item;
}

bool Walker::walk(std::string_view start, WalkSink& sink) {
    close_all();
    set_path_length(0);
    append_path(start.data(), start.size());
    const char* start_path = path_.get();
    FileStatus status;
    const int error = query_status(AT_FDCWD, start_path, options_.status_mask, status);
    if (error != 0) {
        sink.error({WalkErrorKind::StartStatus, error, path()});
        return true;
    }
    // A start that is a link to a directory is descended; its own entry still reports the link.
    bool descend = status.is_directory();
    std::uint64_t dev = status.dev();
    std::uint64_t ino = status.ino();
    int follow_error = 0;
    if (status.is_symlink()) {
        FileStatus target;
        follow_error = query_status_following(AT_FDCWD, start_path, STATX_TYPE | STATX_INO, target);
        descend = follow_error == 0 && target.is_directory();
        dev = target.dev();
        ino = target.ino();
    }
    if (options_.xdev) {
        if (follow_error != 0) {
            sink.error({WalkErrorKind::DeviceNumber, follow_error, path()});
            return true;
        }
        start_dev_ = dev;
    }
    if (!sink.entry({path(), 0, AT_FDCWD, start_path, 0, &status})) return false;
    if (!descend) return true;
    const int fd = ::open(start_path, kDirectoryFlags);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path()});
        return true;
    }
    push_frame(fd, dev, ino, 0);
    return run(sink);
}

bool Walker::run(WalkSink& sink) {
    while (depth_count_ > 0) {
        Frame& frame = frames_[depth_count_ - 1];
        if (frame.next == frame.batch_end && !fill_batch(frame, sink)) {
            pop_frame(sink);
            continue;
        }
        const BatchItem& item = items_[frame.next++];
        path_length_ = frame.prefix_len;
        append_path(item.name, item.name_len);
        if (item.status_error != 0 && item.type == DT_UNKNOWN) {
            // Neither the listing nor the status says what the entry is.
            sink.error({WalkErrorKind::ReadEntry, item.status_error, path()});
            continue;
        }
        const WalkEntry entry{path(),    frame.depth + 1,   frame.fd,
                              item.name, item.status_error, &item.status};
        if (!sink.entry(entry)) {
            close_all();
            return false;
        }
        const bool is_directory =
            item.status_error == 0 ? item.status.is_directory() : item.type == DT_DIR;
        if (!is_directory) continue;
        if (options_.xdev) {
            if (item.status_error != 0) {
                sink.error({WalkErrorKind::DeviceNumber, item.status_error, path()});
                continue;
            }
            if (item.status.dev() != start_dev_) continue;
        }
        descend(item.name, item.status_error, item.status, sink);
    }
    close_all();
    return true;
}

bool Walker::fill_batch(Frame& frame, WalkSink& sink) {
    items_size_ = frame.batch_begin;
    if (frame.from_spill)
        list_from_spill(frame);
    else
        list_from_handle(frame);
    frame.batch_end = items_size_;
    frame.next = frame.batch_begin;
    if (frame.batch_end == frame.batch_begin) {
        if (frame.listing_error != 0) {
            sink.error({WalkErrorKind::ReadEntry, frame.listing_error, directory_path(frame)});
            frame.listing_error = 0;
        }
        return false;
    }
    query_batch(frame);
    return true;
}

// Listing stage: names and types of up to kBatchSize entries, all from one buffer fill, since
// the batch points into the buffer.
void Walker::list_from_handle(Frame& frame) {
    const std::size_t limit = frame.batch_begin + kBatchSize;
    while (items_size_ < limit) {
        if (frame.buffer_pos == frame.buffer_end) {
            if (frame.listed || items_size_ != frame.batch_begin) break;
            if (frame.buffer == nullptr) frame.buffer = acquire_buffer();
            const ssize_t n = ::getdents64(frame.fd, frame.buffer, kListingBufferSize);
            if (n <= 0) {
                if (n < 0) frame.listing_error = errno;
                frame.listed = true;
                release_buffer(frame);
                break;
            }
            frame.buffer_pos = 0;
            frame.buffer_end = static_cast<std::size_t>(n);
        }
        const dirent64* record = record_at(frame.buffer, frame.buffer_pos);
        frame.buffer_pos += record->d_reclen;
        if (is_dot_or_dot_dot(record->d_name)) continue;
        add_item(record->d_name, std::strlen(record->d_name), record->d_type);
    }
}

void Walker::list_from_spill(Frame& frame) {
    const std::size_t limit = frame.batch_begin + kBatchSize;
    while (items_size_ < limit && frame.spill_pos < frame.spill.size()) {
        const char* record = frame.spill.data() + frame.spill_pos;
        const char* name = record + 1;
        const std::size_t len = std::strlen(name);
        frame.spill_pos += len + 2;
        add_item(name, len, static_cast<unsigned char>(record[0]));
    }
}

// Status stage: one query per entry, relative to the directory's handle.
void Walker::query_batch(Frame& frame) {
    for (std::size_t i = frame.batch_begin; i < frame.batch_end; ++i) {
        BatchItem& item = items_[i];
        item.status_error = query_status(frame.fd, item.name, options_.status_mask, item.status);
    }
}

void Walker::descend(const char* name, int status_error, const FileStatus& status, WalkSink& sink) {
    if (open_count_ >= kMaxOpenDirectories) spill_oldest_open();
    const Frame& parent = frames_[depth_count_ - 1];
    const std::size_t depth = parent.depth + 1;
    // No link is followed below the start, even one swapped in since the status was read.
    const int fd = ::openat(parent.fd, name, kDirectoryFlags | O_NOFOLLOW);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path()});
        return;
    }
    std::uint64_t dev = status.dev();
    std::uint64_t ino = status.ino();
    if (status_error != 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            dev = st.st_dev;
            ino = st.st_ino;
        }
    }
    push_frame(fd, dev, ino, depth);
}

void Walker::push_frame(int fd, std::uint64_t dev, std::uint64_t ino, std::size_t depth) {
    if (depth_count_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_count_++];
    frame.fd = fd;
    frame.dev = dev;
    frame.ino = ino;
    frame.depth = depth;
    frame.dir_len = path_length_;
    if (path_length_ == 0 || path_[path_length_ - 1] != '/') append_path("/", 1);
    frame.prefix_len = path_length_;
    frame.buffer = nullptr;
    frame.buffer_pos = frame.buffer_end = 0;
    frame.listed = false;
    frame.listing_error = 0;
    frame.from_spill = false;
    frame.spill.clear();
    frame.spill_pos = 0;
    frame.batch_begin = frame.batch_end = frame.next = items_size_;
    ++open_count_;
}

void Walker::pop_frame(WalkSink& sink) {
    Frame& child = frames_[depth_count_ - 1];
    release_buffer(child);
    const int child_fd = child.fd;
    child.fd = -1;
    if (child_fd >= 0) --open_count_;
    items_size_ = child.batch_begin;
    --depth_count_;
    Frame* parent = depth_count_ > 0 ? &frames_[depth_count_ - 1] : nullptr;
    if (parent == nullptr || parent->fd >= 0) {
        if (child_fd >= 0) ::close(child_fd);
        return;
    }
    // The parent's handle was closed on the way down: reopen it from below, in one step.
    const int from = child_fd >= 0 ? child_fd : anchor_fd_;
    const std::size_t up = child_fd >= 0 ? 1 : anchor_up_ + 1;
    int error = 0;
    const int fd = reopen_from_below(from, up, *parent, error);
    if (fd >= 0) {
        parent->fd = fd;
        ++open_count_;
        if (child_fd >= 0) ::close(child_fd);
        if (anchor_fd_ >= 0) ::close(anchor_fd_);
        anchor_fd_ = -1;
        return;
    }
    // Gone or moved during the walk: what remains of it cannot be reached any more.
    sink.error({WalkErrorKind::OpenDirectory, error, directory_path(*parent)});
    parent->next = parent->batch_end;
    parent->spill.clear();
    parent->spill_pos = 0;
    parent->from_spill = true;
    parent->listing_error = 0;
    if (child_fd >= 0) {
        anchor_fd_ = child_fd;
        anchor_up_ = 1;
    } else {
        anchor_up_ = up;
    }
}

// Opens the directory `up` levels above `from` and checks that it is still the one recorded for
// frame; -1 with error set otherwise (error 0: another directory now stands in its place).
int Walker::reopen_from_below(int from, std::size_t up, const Frame& frame, int& error) {
    std::string relative = "..";
    for (std::size_t i = 1; i < up; ++i) relative += "/..";
    const int fd = ::openat(from, relative.c_str(), kDirectoryFlags);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) error = errno;
    if (error != 0 || st.st_dev != frame.dev || st.st_ino != frame.ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Walker::spill_oldest_open() {
    std::size_t oldest = depth_count_ - 1;
    while (oldest > 0 && frames_[oldest - 1].fd >= 0) --oldest;
    spill(frames_[oldest]);
}

// Reads what the handle has left into memory, in order, and closes it.
void Walker::spill(Frame& frame) {
    if (!frame.listed) {
        frame.spill.clear();
        for (std::size_t i = frame.next; i < frame.batch_end; ++i)
            append_spilled(frame.spill, items_[i].type, items_[i].name, items_[i].name_len);
        for (;;) {
            while (frame.buffer_pos < frame.buffer_end) {
                const dirent64* record = record_at(frame.buffer, frame.buffer_pos);
                frame.buffer_pos += record->d_reclen;
                if (!is_dot_or_dot_dot(record->d_name))
                    append_spilled(frame.spill, record->d_type, record->d_name,
                                   std::strlen(record->d_name));
            }
            if (frame.buffer == nullptr) frame.buffer = acquire_buffer();
            const ssize_t n = ::getdents64(frame.fd, frame.buffer, kListingBufferSize);
            if (n <= 0) {
                if (n < 0) frame.listing_error = errno;
                break;
            }
            frame.buffer_pos = 0;
            frame.buffer_end = static_cast<std::size_t>(n);
        }
        release_buffer(frame);
        frame.listed = true;
        frame.from_spill = true;
        // The batch's remaining entries keep their statuses; only their names move.
        std::size_t pos = 0;
        for (std::size_t i = frame.next; i < frame.batch_end; ++i) {
            items_[i].name = frame.spill.data() + pos + 1;
            pos += items_[i].name_len + 2;
        }
        frame.spill_pos = pos;
    }
    ::close(frame.fd);
    frame.fd = -1;
    --open_count_;
}

char* Walker::acquire_buffer() {
    if (free_buffers_.empty()) {
        // Left uninitialised: only the part a listing fills is ever touched.
        buffers_.emplace_back(new char[kListingBufferSize]);
        return buffers_.back().get();
    }
    char* buffer = free_buffers_.back();
    free_buffers_.pop_back();
    return buffer;
}

void Walker::release_buffer(Frame& frame) {
    if (frame.buffer == nullptr) return;
    free_buffers_.push_back(frame.buffer);
    frame.buffer = nullptr;
    frame.buffer_pos = frame.buffer_end = 0;
}

void Walker::close_all() {
    for (std::size_t i = 0; i < depth_count_; ++i) {
        Frame& frame = frames_[i];
        if (frame.fd >= 0) ::close(frame.fd);
        frame.fd = -1;
        release_buffer(frame);
    }
    depth_count_ = 0;
    open_count_ = 0;
    items_size_ = 0;
    if (anchor_fd_ >= 0) ::close(anchor_fd_);
    anchor_fd_ = -1;
}

}  // namespace mordavine
