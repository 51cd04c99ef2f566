// walk_startdirs: the start directories one after another, each with a fresh walker, feeding
// one consumer. Invariant: the filters run before the directory rule, so a rejected path never
// costs the rule's extra query nor produces its debug line.
#include "search/walk_startdirs.hpp"

#include <sys/stat.h>
#include <string>

#include "driver/log.hpp"
#include "driver/plain_text.hpp"
#include "search/filters.hpp"

namespace mordavine {

namespace {

class StartdirSink final : public WalkSink {
  public:
    StartdirSink(const Cfg& cfg, EntryConsumer& consumer)
        : cfg_(cfg),
          consumer_(consumer),
          has_filters_(cfg.exclude.has_value() || cfg.include.has_value()) {}

    bool entry(const WalkEntry& entry) override {
        if (has_filters_ && !path_passes_filters(cfg_, entry.path, scratch_)) return true;
        if (!cfg_.directories && names_directory(entry)) {
            if (log_enabled(LogLevel::Debug))
                log_debug("Skipping path' {}' because it is a directory",
                          plain_text(entry.path, scratch_));
            return true;
        }
        return consumer_.consume(entry);
    }

    void error(const WalkError&) override { walk_error_ = true; }

    bool walk_error() const { return walk_error_; }

  private:
    const Cfg& cfg_;
    EntryConsumer& consumer_;
    const bool has_filters_;
    bool walk_error_ = false;
    std::string scratch_;
};

}  // namespace

bool link_names_directory(const WalkEntry& entry) {
    FileStatus target;
    return query_status_following(entry.dir_fd, entry.name, STATX_TYPE, target) == 0 &&
           target.is_directory();
}

Status walk_startdirs(const Cfg& cfg, EntryConsumer& consumer) {
    StartdirSink sink(cfg, consumer);
    const WalkOptions options{cfg.xdev, status_mask_for(cfg.time_attribute)};
    for (const std::string& start : cfg.startdirs) {
        Walker walker(options);
        if (!walker.walk(start, sink)) return consumer.error();
    }
    if (sink.walk_error()) log_warn("At least one inaccessible directory was skipped");
    return {};
}

}  // namespace mordavine
