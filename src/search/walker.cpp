// The directory walker on openat, getdents64 and one status query per entry, with an explicit
// stack instead of recursion. Invariant: the open frames are always the deepest ones, so the
// top frame has a handle whenever its entries are offered; a frame whose handle was closed has
// every remaining entry in memory and is reopened from its child through "..", checked by device
// and inode.
#include "search/walker.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
void append_spilled(std::vector<char>& spill, unsigned char type, const char* name, std::size_t len) {
    spill.push_back(static_cast<char>(type));
    spill.insert(spill.end(), name, name + len + 1);
}

}  // namespace

struct Walker::BatchItem {
    const char* name;  // NUL-terminated, in the frame's listing buffer or spill storage
    std::uint32_t name_len;
    unsigned char type;  // DT_* as the listing reported it
    int status_error;
    FileStatus status;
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
    bool listed = false;     // the handle has nothing more to give
    int listing_error = 0;   // reported once the entries listed before it are offered
    bool from_spill = false;
    std::vector<char> spill;
    std::size_t spill_pos = 0;
    std::vector<BatchItem> batch;
    std::size_t next = 0;
};

Walker::Walker(WalkOptions options) : options_(options) { path_.reserve(4096); }

Walker::~Walker() { close_all(); }

std::size_t Walker::open_handles() const { return open_count_ + (anchor_fd_ >= 0 ? 1 : 0); }

std::string_view Walker::directory_path(const Frame& frame) const {
    return std::string_view(path_).substr(0, frame.dir_len);
}

Status Walker::walk(std::string_view start, WalkSink& sink) {
    close_all();
    path_.assign(start);
    FileStatus status;
    const int error = query_status(AT_FDCWD, path_.c_str(), options_.status_mask, status);
    if (error != 0) {
        sink.error({WalkErrorKind::StartStatus, error, path_});
        return {};
    }
    // A start that is a link to a directory is descended; its own entry still reports the link.
    bool descend = status.is_directory();
    std::uint64_t dev = status.dev;
    std::uint64_t ino = status.ino;
    int follow_error = 0;
    if (status.is_symlink()) {
        FileStatus target;
        follow_error = query_status_following(AT_FDCWD, path_.c_str(), STATX_TYPE | STATX_INO, target);
        descend = follow_error == 0 && target.is_directory();
        dev = target.dev;
        ino = target.ino;
    }
    if (options_.xdev) {
        if (follow_error != 0) {
            sink.error({WalkErrorKind::DeviceNumber, follow_error, path_});
            return {};
        }
        start_dev_ = dev;
    }
    if (Status result = sink.entry({path_, 0, AT_FDCWD, path_.c_str(), 0, &status}); !result) return result;
    if (!descend) return {};
    const int fd = ::open(path_.c_str(), kDirectoryFlags);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path_});
        return {};
    }
    push_frame(fd, dev, ino, 0);
    return run(sink);
}

Status Walker::run(WalkSink& sink) {
    while (depth_count_ > 0) {
        Frame& frame = frames_[depth_count_ - 1];
        if (frame.next == frame.batch.size() && !fill_batch(frame, sink)) {
            pop_frame(sink);
            continue;
        }
        const BatchItem& item = frame.batch[frame.next++];
        path_.resize(frame.prefix_len);
        path_.append(item.name, item.name_len);
        if (item.status_error != 0 && item.type == DT_UNKNOWN) {
            // Neither the listing nor the status says what the entry is.
            sink.error({WalkErrorKind::ReadEntry, item.status_error, path_});
            continue;
        }
        const WalkEntry entry{path_, frame.depth + 1, frame.fd, item.name, item.status_error, &item.status};
        if (Status result = sink.entry(entry); !result) {
            close_all();
            return result;
        }
        const bool is_directory = item.status_error == 0 ? item.status.is_directory() : item.type == DT_DIR;
        if (!is_directory) continue;
        if (options_.xdev) {
            if (item.status_error != 0) {
                sink.error({WalkErrorKind::DeviceNumber, item.status_error, path_});
                continue;
            }
            if (item.status.dev != start_dev_) continue;
        }
        descend(item.name, item.status_error, item.status, sink);
    }
    close_all();
    return {};
}

bool Walker::fill_batch(Frame& frame, WalkSink& sink) {
    frame.batch.clear();
    frame.next = 0;
    if (frame.from_spill)
        list_from_spill(frame);
    else
        list_from_handle(frame);
    if (frame.batch.empty()) {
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
    while (frame.batch.size() < kBatchSize) {
        if (frame.buffer_pos == frame.buffer_end) {
            if (frame.listed || !frame.batch.empty()) break;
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
        frame.batch.push_back(BatchItem{record->d_name, static_cast<std::uint32_t>(std::strlen(record->d_name)),
                                        record->d_type, 0, {}});
    }
}

void Walker::list_from_spill(Frame& frame) {
    while (frame.batch.size() < kBatchSize && frame.spill_pos < frame.spill.size()) {
        const char* record = frame.spill.data() + frame.spill_pos;
        const char* name = record + 1;
        const std::size_t len = std::strlen(name);
        frame.spill_pos += len + 2;
        frame.batch.push_back(
            BatchItem{name, static_cast<std::uint32_t>(len), static_cast<unsigned char>(record[0]), 0, {}});
    }
}

// Status stage: one query per entry, relative to the directory's handle.
void Walker::query_batch(Frame& frame) {
    for (BatchItem& item : frame.batch)
        item.status_error = query_status(frame.fd, item.name, options_.status_mask, item.status);
}

void Walker::descend(const char* name, int status_error, const FileStatus& status, WalkSink& sink) {
    if (open_count_ >= kMaxOpenDirectories) spill_oldest_open();
    const Frame& parent = frames_[depth_count_ - 1];
    const std::size_t depth = parent.depth + 1;
    // No link is followed below the start, even one swapped in since the status was read.
    const int fd = ::openat(parent.fd, name, kDirectoryFlags | O_NOFOLLOW);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path_});
        return;
    }
    std::uint64_t dev = status.dev;
    std::uint64_t ino = status.ino;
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
    frame.dir_len = path_.size();
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    frame.prefix_len = path_.size();
    frame.buffer = nullptr;
    frame.buffer_pos = frame.buffer_end = 0;
    frame.listed = false;
    frame.listing_error = 0;
    frame.from_spill = false;
    frame.spill.clear();
    frame.spill_pos = 0;
    frame.batch.clear();
    frame.next = 0;
    ++open_count_;
}

void Walker::pop_frame(WalkSink& sink) {
    Frame& child = frames_[depth_count_ - 1];
    release_buffer(child);
    const int child_fd = child.fd;
    child.fd = -1;
    if (child_fd >= 0) --open_count_;
    --depth_count_;
    Frame* parent = depth_count_ > 0 ? &frames_[depth_count_ - 1] : nullptr;
    if (parent == nullptr || parent->fd >= 0) {
        if (child_fd >= 0) ::close(child_fd);
        return;
    }
    // The parent's handle was closed on the way down: reopen it from below, in one step.
    const int from = child_fd >= 0 ? child_fd : anchor_fd_;
    const std::size_t up = child_fd >= 0 ? 1 : anchor_up_ + 1;
    std::string relative = "..";
    for (std::size_t i = 1; i < up; ++i) relative += "/..";
    int fd = ::openat(from, relative.c_str(), kDirectoryFlags);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
        } else if (st.st_dev != parent->dev || st.st_ino != parent->ino) {
            error = 0;  // a different directory now stands where it was
        }
        if (error != 0 || st.st_dev != parent->dev || st.st_ino != parent->ino) {
            ::close(fd);
            fd = -1;
        }
    }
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
    parent->batch.clear();
    parent->next = 0;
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

void Walker::spill_oldest_open() {
    std::size_t oldest = depth_count_ - 1;
    while (oldest > 0 && frames_[oldest - 1].fd >= 0) --oldest;
    spill(frames_[oldest]);
}

// Reads what the handle has left into memory, in order, and closes it.
void Walker::spill(Frame& frame) {
    if (!frame.listed) {
        frame.spill.clear();
        for (std::size_t i = frame.next; i < frame.batch.size(); ++i)
            append_spilled(frame.spill, frame.batch[i].type, frame.batch[i].name, frame.batch[i].name_len);
        for (;;) {
            while (frame.buffer_pos < frame.buffer_end) {
                const dirent64* record = record_at(frame.buffer, frame.buffer_pos);
                frame.buffer_pos += record->d_reclen;
                if (!is_dot_or_dot_dot(record->d_name))
                    append_spilled(frame.spill, record->d_type, record->d_name, std::strlen(record->d_name));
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
        for (std::size_t i = frame.next; i < frame.batch.size(); ++i) {
            frame.batch[i].name = frame.spill.data() + pos + 1;
            pos += frame.batch[i].name_len + 2;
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
    if (anchor_fd_ >= 0) ::close(anchor_fd_);
    anchor_fd_ = -1;
}

}  // namespace mordavine
