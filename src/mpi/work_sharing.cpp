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

enum Tag : int { kSteal = 1, kWork = 2, kNoWork = 3, kToken = 4, kDone = 5 };

struct Token {
    std::int64_t balance = 0;  // work messages sent minus received, summed along the ring
    std::int32_t marked = 0;   // some process on the way received work
};

using Clock = std::chrono::steady_clock;
constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::microseconds(1000);

// Messages are answered between items and, through the walk's watcher, at every directory a
// walk enters: a request for work waits no longer than that.
class Sharing final : public WalkWatcher {
  public:
    Sharing(MPI_Comm comm, WorkWalk& walk, WorkList& pending)
        : comm_(comm), walk_(walk), pending_(pending) {
        MPI_Comm_rank(comm_, &rank_);
        MPI_Comm_size(comm_, &size_);
        victim_ = rank_;
        if (size_ > 1) walk_.watch(this);
    }
    ~Sharing() { walk_.watch(nullptr); }
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

    void progress(const WalkCounts&, std::string_view) override {
        walking_ = true;
        while (poll()) {
        }
        walking_ = false;
    }

    void run() {
        while (!done_) {
            while (!done_ && poll()) {
            }
            if (done_) break;
            if (!pending_.empty()) {
                const WorkItem item = std::move(pending_.back());
                pending_.pop_back();
                walk_.run(item);
                continue;
            }
            const Clock::time_point began = Clock::now();
            idle_step();
            walk_.counts().idle_seconds +=
                std::chrono::duration<double>(Clock::now() - began).count();
        }
    }

  private:
    void idle_step() {
        if (size_ == 1) {
            done_ = true;
            return;
        }
        if (!asked_) ask();
        if (holds_token_) pass_token();
        if (rank_ == 0 && !token_out_ && !done_) start_round();
        if (done_ || poll()) {
            pause_ = kFirstPause;
            return;
        }
        // Nothing yet: sleep a little, so that idle processes leave the cores to busy ones.
        std::this_thread::sleep_for(pause_);
        pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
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
        handle(status.MPI_TAG, status.MPI_SOURCE);
        return true;
    }

    void handle(int tag, int source) {
        switch (tag) {
            case kSteal:
                give(source);
                return;
            case kWork:
                unpack_work(buffer_, pending_);
                --balance_;
                marked_ = true;
                asked_ = false;
                return;
            case kNoWork:
                asked_ = false;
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
    // walk with nothing else pending, part of the walk.
    void give(int thief) {
        if (walking_ && pending_.empty()) walk_.cede(CedeChoice::LaterHalf);
        const std::size_t count = walking_ ? (pending_.size() + 1) / 2 : pending_.size() / 2;
        if (count == 0) {
            send(thief, kNoWork, "");
            return;
        }
        std::string message;
        pack_work(pending_, count, message);
        if (message.size() > static_cast<std::size_t>(INT_MAX))
            internal_failure("work message too large");
        ++balance_;
        send(thief, kWork, message);
    }

    void ask() {
        victim_ = (victim_ + 1) % size_;
        if (victim_ == rank_) victim_ = (victim_ + 1) % size_;
        send(victim_, kSteal, "");
        asked_ = true;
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
        MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, to, tag, comm_);
    }

    MPI_Comm comm_;
    WorkWalk& walk_;
    WorkList& pending_;
    int rank_ = 0;
    int size_ = 1;
    int victim_ = 0;
    bool walking_ = false;  // messages are answered from within a walk
    bool asked_ = false;    // a steal request is unanswered
    bool done_ = false;
    std::int64_t balance_ = 0;  // work messages sent minus received
    bool marked_ = false;       // received work since the token last left
    bool holds_token_ = false;
    bool token_out_ = false;  // first process: a round is under way
    Token token_;
    std::string buffer_;
    Clock::duration pause_ = kFirstPause;
};

}  // namespace

void share_work(MPI_Comm comm, WorkWalk& walk, WorkList& pending) {
    Sharing sharing(comm, walk, pending);
    sharing.run();
}

}  // namespace mordavine
