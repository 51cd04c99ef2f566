// Work stealing over MPI point-to-point messages, with Safra's counting token for termination.
// Invariant: only idle processes pass the token on, and a process that received work since it
// last passed the token marks the token, so a round that ends clean proves the job is done.
#include "mpi/work_sharing.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "base/internal_failure.hpp"

namespace mordavine {

namespace {

enum Tag : int { kAsk = 1, kWork = 2, kNoWork = 3, kToken = 4, kDone = 5 };

struct Token {
    std::int64_t balance = 0;  // work messages sent minus received, summed along the ring
    std::int32_t marked = 0;   // some process on the way received work
};

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
// In a walk, messages are looked for before each entry, but no more often than this: where an
// entry is a round trip of a millisecond, every entry; on a local disk, one in a hundred or so.
constexpr microseconds kPollInterval(100);
// Idle with an ask out: the answer comes at the asked process's next entry or pause, so the
// pauses in between double from the first to the last (a few wake-ups an ask, even where an
// entry takes milliseconds, and many idle processes wait beside few busy ones).
constexpr microseconds kAnswerPause(50);
constexpr microseconds kLongestAnswerPause(800);
// Idle after every other process said it had nothing: the pause before asking again doubles up
// to this, so that idle processes leave the cores to busy ones (and the file system's server).
constexpr microseconds kLongestPause(2000);
// A walk slower than this an entry waits on a file system's round trips; a few files of it are
// worth handing over.
constexpr double kRoundTripEntry = 200e-6;
constexpr std::size_t kFilesWorthOnRoundTrips = 4;

// Asks for work go to the process named by the last answer that named one (a process that
// answers with nothing names the last it saw with work to spare: the one it gave work to or took
// work from), else to the next in the ring; a process starts with the one that holds a start.
class Sharing final : public WalkWatcher {
  public:
    Sharing(MPI_Comm comm, WorkWalk& walk, WorkList& pending, int first_victim)
        : comm_(comm), walk_(walk), pending_(pending) {
        MPI_Comm_rank(comm_, &rank_);
        MPI_Comm_size(comm_, &size_);
        victim_ = rank_;
        hint_ = first_victim != rank_ && first_victim < size_ ? first_victim : -1;
        if (size_ > 1) walk_.watch(this);
    }
    ~Sharing() { walk_.watch(nullptr); }
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

    // Looked at before every entry (where one entry is a round trip, a directory is many), and
    // keeping its own pace.
    std::uint32_t progress_stride() const override { return 1; }
    void progress(const WalkCounts& counts, std::string_view) override {
        const Clock::time_point now = Clock::now();
        if (now - last_poll_ < kPollInterval) return;
        walk_entries_ = counts.entries;
        last_poll_ = now;
        walking_ = true;
        while (poll()) {
        }
        walking_ = false;
    }

    SharingCounts run() {
        const Clock::time_point started = Clock::now();
        while (!done_) {
            while (!done_ && poll()) {
            }
            if (done_) break;
            if (!pending_.empty()) {
                if (counts_.first_item_seconds < 0) counts_.first_item_seconds = since(started);
                const WorkItem item = std::move(pending_.back());
                pending_.pop_back();
                walk_began_ = Clock::now();
                walk_entries_ = 0;
                walk_.run(item);
                counts_.last_item_end_seconds = since(started);
                continue;
            }
            const Clock::time_point began = Clock::now();
            idle_step(began);
            if (counts_.first_item_seconds >= 0) counts_.idle_seconds += since(began);
        }
        counts_.total_seconds = since(started);
        return counts_;
    }

  private:
    static double since(Clock::time_point then) {
        return std::chrono::duration<double>(Clock::now() - then).count();
    }

    void idle_step(Clock::time_point now) {
        if (size_ == 1) {
            done_ = true;
            return;
        }
        if (!asked_ && now >= next_ask_) ask();
        if (holds_token_) pass_token();
        if (rank_ == 0 && !token_out_ && !done_) start_round();
        if (done_ || poll()) return;
        // Nothing yet: a short sleep while an answer is due, else until the next ask.
        Clock::duration pause =
            std::clamp<Clock::duration>(next_ask_ - now, kAnswerPause, kLongestPause);
        if (asked_) {
            pause = answer_pause_;
            answer_pause_ = std::min<Clock::duration>(answer_pause_ * 2, kLongestAnswerPause);
        }
        std::this_thread::sleep_for(pause);
    }

    bool poll() {
        int arrived = 0;
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &arrived, &status);
        if (arrived == 0) return false;
        int length = 0;
        MPI_Get_count(&status, MPI_BYTE, &length);
        buffer_.resize(static_cast<std::size_t>(length));
        MPI_Recv(buffer_.data(), length, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, comm_,
                 MPI_STATUS_IGNORE);
        ++counts_.messages_received;
        handle(status.MPI_TAG, status.MPI_SOURCE);
        return true;
    }

    void handle(int tag, int source) {
        switch (tag) {
            case kAsk:
                give(source);
                return;
            case kWork:
                counts_.items_taken += unpack_work(buffer_, pending_);
                --balance_;
                marked_ = true;
                asked_ = false;
                refused_in_row_ = 0;
                pause_ = kAnswerPause;
                last_busy_ = source;
                return;
            case kNoWork:
                refused(source);
                return;
            case kToken: {
                if (buffer_.size() != sizeof(Token))
                    internal_failure("malformed token between processes");
                std::memcpy(&token_, buffer_.data(), sizeof token_);
                holds_token_ = true;
                return;
            }
            case kDone:
                done_ = true;
                return;
            default:
                internal_failure("unknown message between processes");
        }
    }

    // Half of what is pending, from the oldest end, where the largest subtrees wait; during a
    // walk with nothing else pending, part of the walk (the later half of the shallowest
    // directory with a subdirectory left). Nothing to give: the answer names who may have some.
    void give(int thief) {
        ++counts_.asks_answered;
        if (walking_ && pending_.empty()) walk_.cede(CedeChoice::LaterHalf, files_worth());
        const std::size_t count = walking_ ? (pending_.size() + 1) / 2 : pending_.size() / 2;
        if (count == 0) {
            const std::int32_t hint = last_busy_ != thief ? last_busy_ : -1;
            send(thief, kNoWork,
                 std::string_view(reinterpret_cast<const char*>(&hint), sizeof hint));
            return;
        }
        std::string message;
        pack_work(pending_, count, message);
        if (message.size() > static_cast<std::size_t>(INT_MAX))
            internal_failure("work message too large");
        ++balance_;
        counts_.items_given += count;
        last_busy_ = thief;
        send(thief, kWork, message);
    }

    // The taker of a few files pays an ask and the way down to their directory, a few round
    // trips: where the walk takes a round trip or more an entry, a handful is worth it.
    std::size_t files_worth() const {
        const double walked = std::chrono::duration<double>(Clock::now() - walk_began_).count();
        const double per_entry =
            walked / static_cast<double>(std::max<std::uint64_t>(walk_entries_, 1));
        return per_entry >= kRoundTripEntry ? kFilesWorthOnRoundTrips : kFilesWorthHandingOver;
    }

    void refused(int source) {
        if (buffer_.size() != sizeof(std::int32_t))
            internal_failure("malformed answer between processes");
        std::int32_t hint = -1;
        std::memcpy(&hint, buffer_.data(), sizeof hint);
        ++counts_.asks_refused;
        asked_ = false;
        if (hint >= 0 && hint < size_ && hint != rank_ && hint != source) hint_ = hint;
        // As many asks in vain as there are other processes (named or in turn): wait before
        // asking again, longer each time, rather than chase names from one idle process to
        // the next.
        if (++refused_in_row_ >= size_ - 1) {
            refused_in_row_ = 0;
            next_ask_ = Clock::now() + pause_;
            pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
        }
    }

    void ask() {
        int victim = hint_;
        hint_ = -1;
        if (victim < 0) {
            victim_ = (victim_ + 1) % size_;
            if (victim_ == rank_) victim_ = (victim_ + 1) % size_;
            victim = victim_;
        }
        send(victim, kAsk, "");
        ++counts_.asks_sent;
        asked_ = true;
        answer_pause_ = kAnswerPause;
    }

    void start_round() {
        marked_ = false;
        token_out_ = true;
        send_token(Token{});
    }

    // Called only while idle.
    void pass_token() {
        holds_token_ = false;
        if (rank_ != 0) {
            Token next{token_.balance + balance_, token_.marked != 0 || marked_ ? 1 : 0};
            marked_ = false;
            send_token(next);
            return;
        }
        token_out_ = false;
        if (token_.marked == 0 && !marked_ && token_.balance + balance_ == 0) finish();
    }

    void send_token(const Token& token) {
        send((rank_ + 1) % size_, kToken,
             std::string_view(reinterpret_cast<const char*>(&token), sizeof token));
    }

    void finish() {
        done_ = true;
        for (int other = 1; other < size_; ++other) send(other, kDone, "");
    }

    void send(int to, int tag, std::string_view bytes) {
        ++counts_.messages_sent;
        MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, to, tag, comm_);
    }

    MPI_Comm comm_;
    WorkWalk& walk_;
    WorkList& pending_;
    int rank_ = 0;
    int size_ = 1;
    int victim_ = 0;      // the last asked in the ring
    int hint_ = -1;       // the next to ask, named by an answer; -1: the next in the ring
    int last_busy_ = -1;  // the last process seen with work to spare
    int refused_in_row_ = 0;
    bool walking_ = false;  // messages are answered from within a walk
    bool asked_ = false;    // an ask for work is unanswered
    bool done_ = false;
    std::int64_t balance_ = 0;  // work messages sent minus received
    bool marked_ = false;       // received work since the token last left
    bool holds_token_ = false;
    bool token_out_ = false;  // first process: a round is under way
    Token token_;
    std::string buffer_;
    Clock::duration pause_ = kAnswerPause;  // before the next round of asks, once all said no
    Clock::time_point next_ask_;
    Clock::duration answer_pause_ = kAnswerPause;  // the next pause while an answer is due
    Clock::time_point last_poll_;
    Clock::time_point walk_began_;    // of the item being walked
    std::uint64_t walk_entries_ = 0;  // its entries so far, as of the last poll
    SharingCounts counts_;
};

}  // namespace

double SharingCounts::idle_share() const {
    if (first_item_seconds < 0) return 1;
    const double after_first = total_seconds - first_item_seconds;
    return after_first > 0 ? idle_seconds / after_first : 0;
}

SharingCounts share_work(MPI_Comm comm, WorkWalk& walk, WorkList& pending, int first_victim) {
    Sharing sharing(comm, walk, pending, first_victim);
    return sharing.run();
}

}  // namespace mordavine
