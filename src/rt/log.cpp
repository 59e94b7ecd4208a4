#include "rt/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace rt {

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `text` to standard error, waiting as long as it takes; false when it cannot be
// written at all (closed, or not a file any more).
bool write_all(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {  // a non-blocking standard error that is full
            pollfd pfd{STDERR_FILENO, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

class Writer {
public:
    Writer() { std::thread([this] { run(); }).detach(); }

    void add(std::string_view kind, std::string text) {
        const auto now = Clock::now();
        {
            std::lock_guard lk(m_);
            auto it = kinds_.find(kind);
            if (it == kinds_.end() && kinds_.size() < LOG_KINDS_MOST)
                it = kinds_.emplace(std::string(kind), Kind{}).first;
            const std::string& name = it == kinds_.end() ? other_name_ : it->first;
            Kind& k = it == kinds_.end() ? other_ : it->second;
            if (k.since && now < *k.since + LOG_KIND_PERIOD) {
                ++k.held_back;
                return;
            }
            // A count that finds no room waits with its kind for the writer's next look.
            if (k.held_back && waiting_.size() < LOG_LINES_WAITING) queue(more(name, std::exchange(k.held_back, 0)));
            k.since = now;
            text += '\n';
            queue(std::move(text));
        }
        cv_.notify_one();
    }

    std::size_t kinds_kept() {
        std::lock_guard lk(m_);
        return kinds_.size();
    }

    bool flush(std::chrono::nanoseconds within) {
        std::unique_lock lk(m_);
        const std::uint64_t ticket = ++flush_asked_;
        cv_.notify_one();
        return done_cv_.wait_for(lk, within, [&] { return flush_done_ >= ticket; });
    }

private:
    struct Kind {
        std::optional<Clock::time_point> since;  // the start of the kind's current second
        std::uint64_t held_back = 0;             // lines of that second not written
    };

    static std::string more(const std::string& kind, std::uint64_t n) {
        return kind + " (" + std::to_string(n) + " more)\n";
    }

    // Under the lock.
    void queue(std::string line) {
        if (waiting_.size() >= LOG_LINES_WAITING) {
            ++dropped_;
            return;
        }
        waiting_.push_back(std::move(line));
    }

    // Adds the count of `k` to `batch` when its second is over (or at a flush); gives whether the
    // kind is as good as one never seen (nothing counted, its second over), and notes in `next`
    // when a count still held back is due.
    static bool look_at(const std::string& name, Kind& k, Clock::time_point now, bool flushing, std::string& batch,
                        std::optional<Clock::time_point>& next) {
        if (!k.since) return true;
        const auto ends = *k.since + LOG_KIND_PERIOD;
        if (k.held_back && (flushing || now >= ends)) batch += more(name, std::exchange(k.held_back, 0));
        if (k.held_back) {
            if (!next || ends < *next) next = ends;
            return false;
        }
        return now >= ends;
    }

    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            const std::uint64_t ticket = flush_asked_;
            const bool flushing = ticket != flush_done_;
            const auto now = Clock::now();
            std::optional<Clock::time_point> next_count;  // when a second with held-back lines ends
            std::string batch;
            while (!waiting_.empty()) {
                batch += waiting_.front();
                waiting_.pop_front();
            }
            // The kinds a slice at a time, the lock let go between slices: a caller never waits
            // for the whole map. Only this thread erases, so the iterator outlives the gaps.
            std::size_t looked = 0;
            for (auto it = kinds_.begin(); it != kinds_.end();) {
                if (look_at(it->first, it->second, now, flushing, batch, next_count)) it = kinds_.erase(it);
                else ++it;
                if (++looked % KINDS_PER_SLICE == 0) {
                    lk.unlock();
                    lk.lock();
                }
            }
            if (look_at(other_name_, other_, now, flushing, batch, next_count)) other_ = Kind{};
            if (dropped_)
                batch += "(" + std::to_string(std::exchange(dropped_, 0)) +
                         " lines dropped: standard error did not take them)\n";
            if (!batch.empty()) {
                lk.unlock();
                write_all(batch);
                lk.lock();
            }
            if (flushing) {
                flush_done_ = ticket;
                done_cv_.notify_all();
            }
            if (!batch.empty() || flush_asked_ != flush_done_) continue;
            auto ready = [&] { return !waiting_.empty() || dropped_ || flush_asked_ != flush_done_; };
            if (next_count)
                cv_.wait_until(lk, *next_count, ready);
            else
                cv_.wait(lk, ready);
        }
    }

    static constexpr std::size_t KINDS_PER_SLICE = 64;

    std::mutex m_;
    std::condition_variable cv_, done_cv_;
    std::deque<std::string> waiting_;
    std::map<std::string, Kind, std::less<>> kinds_;  // at most LOG_KINDS_MOST
    const std::string other_name_ = LOG_OTHER_KINDS;    // the kind of the lines beyond them
    Kind other_;
    std::uint64_t dropped_ = 0;
    std::uint64_t flush_asked_ = 0, flush_done_ = 0;
};

// What the program's end writes out.
struct FlushAtExit {
    Writer* writer;
    ~FlushAtExit() { writer->flush(std::chrono::seconds(1)); }
};

// Made on first use and never destroyed: its thread may still be waiting on standard error when
// the program ends.
Writer& writer() {
    static Writer* w = [] {
        auto* made = new Writer;
        static FlushAtExit at_exit{made};
        return made;
    }();
    return *w;
}

}  // namespace

void log_line(std::string_view kind, std::string text) { writer().add(kind, std::move(text)); }

bool flush_log(std::chrono::nanoseconds within) { return writer().flush(within); }

std::size_t log_kinds_kept() { return writer().kinds_kept(); }

}  // namespace rt
