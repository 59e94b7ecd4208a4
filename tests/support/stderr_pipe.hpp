#pragma once
// Standard error as a pipe of the test's own, for as long as the object lives. `Reading` keeps
// reading it on a thread; `Blocked` makes it a pipe that nobody reads and that is full already, so
// that whoever writes to standard error waits, as behind a paused terminal, until `unblock()`
// (which starts reading it) or `take()`. `take()` puts the old standard error back, reads the pipe
// to its end (every waiting write goes through) and gives what was written.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

class StderrPipe {
public:
    enum class Mode { Reading, Blocked };
    explicit StderrPipe(Mode mode) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("stderr pipe: pipe failed");
        if (mode == Mode::Blocked) {
            ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
            ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
            const std::string fill(4096, '.');
            while (::write(fds_[1], fill.data(), fill.size()) > 0) {
            }
            ::fcntl(fds_[1], F_SETFL, 0);
            skip_ = true;
        }
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
        if (mode == Mode::Reading) read_on();
    }
    ~StderrPipe() { take(); }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    void unblock() {
        if (!reader_.joinable()) read_on();
    }
    std::string take() {
        if (saved_ < 0) return text_;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::close(fds_[1]);
        unblock();
        reader_.join();
        ::close(fds_[0]);
        if (skip_) text_.erase(0, text_.find_first_not_of('.'));
        return text_;
    }

private:
    void read_on() {
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const auto n = ::read(fds_[0], buf, sizeof buf);
                if (n <= 0) break;
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    bool skip_ = false;  // the filling dots come first
    std::string text_;
    std::thread reader_;
};

}  // namespace testing_support
