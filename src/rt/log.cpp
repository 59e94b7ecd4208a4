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
            if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
            Kind& k = it->second;
            if (k.since && now < *k.since + LOG_KIND_PERIOD) {
                ++k.held_back;
                return;
            }
            if (k.held_back) queue(more(it->first, std::exchange(k.held_back, 0)));
            k.since = now;
            text += '\n';
            queue(std::move(text));
        }
        cv_.notify_one();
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
            for (auto it = kinds_.begin(); it != kinds_.end();) {
                Kind& k = it->second;
                const auto ends = *k.since + LOG_KIND_PERIOD;
                if (k.held_back && (flushing || now >= ends)) batch += more(it->first, std::exchange(k.held_back, 0));
                if (k.held_back) {
                    if (!next_count || ends < *next_count) next_count = ends;
                } else if (now >= ends) {
                    it = kinds_.erase(it);  // as good as a kind never seen: the map keeps only the live ones
                    continue;
                }
                ++it;
            }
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

    std::mutex m_;
    std::condition_variable cv_, done_cv_;
    std::deque<std::string> waiting_;
    std::map<std::string, Kind, std::less<>> kinds_;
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

}  // namespace rt
