// The clipboard writer on Linux: wl-copy or xclip fed on standard input.
#include "app/core/clipboard.hpp"

#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace app {

std::vector<std::string> clipboard_command(const char* wayland_display) {
    if (wayland_display && *wayland_display) return {"wl-copy"};
    return {"xclip", "-selection", "clipboard"};
}

namespace {

// Writes everything it can: at most INT_MAX bytes per write, EINTR repeated, a write that takes
// nothing (or fails) ends the writing. SIGPIPE is held back for this thread while writing, so a
// tool that exits early cannot end the program.
void write_all(int fd, std::string_view text) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);

    std::size_t off = 0;
    while (off < text.size()) {
        std::size_t n = std::min<std::size_t>(text.size() - off, INT_MAX);
        ssize_t w = ::write(fd, text.data() + off, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }

    // Take a SIGPIPE that this write raised before unblocking.
    if (!was_pending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

bool pipe_to_command(const std::vector<std::string>& argv, std::string_view text) {
    if (argv.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return false;
    }
    write_all(fds[1], text);
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void copy_to_clipboard(std::string text) { pipe_to_command(clipboard_command(std::getenv("WAYLAND_DISPLAY")), text); }

}  // namespace app
