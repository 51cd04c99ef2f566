// The progress line behind the search's watcher. Invariant: every call after the walk ended is
// a no-op, so a late call cannot draw the line again.
#include "program/progress_watcher.hpp"

namespace mordavine {

void ProgressWatcher::progress(const WalkCounts& counts, std::string_view directory) {
    if (line_ == nullptr) return;
    if (counts.directories != directories_) {
        directories_ = counts.directories;
        return;
    }
    line_->update(counts.entries, counts.directories, directory);
}

std::uint32_t ProgressWatcher::progress_stride() const {
    return line_ != nullptr ? line_->stride() : WalkSink::kNoProgressStride;
}

void ProgressWatcher::waiting(const WalkCounts& counts, std::string_view directory) {
    if (line_ != nullptr) line_->update(counts.entries, counts.directories, directory);
}

std::unique_ptr<ProgressWatcher> progress_watcher_for_this_process() {
    std::unique_ptr<ProgressLine> line = progress_line_for_this_process();
    if (line == nullptr) return nullptr;
    return std::make_unique<ProgressWatcher>(std::move(line));
}

}  // namespace mordavine
