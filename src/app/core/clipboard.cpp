// The clipboard writer on Linux: wl-copy or xclip fed on standard input.
#include "app/core/clipboard.hpp"

#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

extern char** environ;

namespace app {

std::vector<std::string> clipboard_command(const char* wayland_display) {
    if (wayland_display && *wayland_display) return {"wl-copy"};
    return {"xclip", "-selection", "clipboard"};
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `until`, rounded up, for poll().
int ms_until(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Writes what it can before `until` to the non-blocking `fd`: at most INT_MAX bytes per write,
// EINTR repeated, a write that takes nothing (or fails) ends the writing. SIGPIPE is held back for
// this thread while writing, so a tool that exits early cannot end the program. Gives the bytes
// written.
std::size_t write_all(int fd, std::string_view text, Clock::time_point until) {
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
        if (w > 0) {
            off += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {  // the tool has not read yet
            const int left = ms_until(until);
            if (left == 0) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, left);
            continue;
        }
        break;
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
    return off;
}

// Waits until `pid` has exited, without reaping it (so its process group cannot be taken by
// another process meanwhile), at most until `until`. False when it still runs then.
bool exited_by(pid_t pid, Clock::time_point until) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool exited = false;
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || info.si_pid == pid) {  // exited, or not ours to wait for any more
            exited = true;
            break;
        }
        const int left = ms_until(until);
        if (left == 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            timespec pause{0, std::min(left, 10) * 1'000'000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return exited;
}

// The tools that pipe_to_command has started and not reaped yet (so each number still names its
// tool's process group), and whether the program is ending. A tool leaves the list, under the
// lock, before it is reaped.
struct RunningTools {
    std::mutex m;
    std::set<pid_t> pids;
    bool ending = false;
};
RunningTools& running_tools() {
    static RunningTools* tools = new RunningTools;  // used until the very end: never destroyed
    return *tools;
}

void forget_tool(pid_t pid) {
    auto& tools = running_tools();
    std::lock_guard lk(tools.m);
    tools.pids.erase(pid);
}

// Reaps `pid`; its wait status, or nothing when it was not ours to reap.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

// Ends the tool's process group: SIGTERM, a short grace, then SIGKILL for whatever is left, and
// reaps the tool.
void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    (void)exited_by(pid, Clock::now() + CLIPBOARD_TOOL_GRACE);
    ::kill(-pid, SIGKILL);  // the tool, unreaped, still holds the group's number
    forget_tool(pid);
    (void)reap(pid);
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        const auto s = limit.count() / 1000;
        return std::to_string(s) + (s == 1 ? " second" : " seconds");
    }
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::expected<void, std::string> pipe_to_command(const std::vector<std::string>& argv, std::string_view text,
                                                 std::chrono::milliseconds limit) {
    if (argv.empty()) return std::unexpected(std::string("no clipboard tool was named"));
    const std::string tool = "the clipboard tool " + argv[0];
    const auto until = Clock::now() + limit;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected("no pipe to " + tool + " could be made (" + std::strerror(errno) + ")");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // The tools stay in the background to serve the clipboard: they get standard input, output
    // and error only, none of our sockets or files (Asio's sockets are not close-on-exec).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The tool starts with no blocked signals and with SIGPIPE at its default, whatever this
    // program's threads block or ignore, in a process group of its own: a tool out of time is
    // ended with everything it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        if (rc == ENOENT) return std::unexpected(tool + " is not installed");
        return std::unexpected(tool + " could not be started (" + std::strerror(rc) + ")");
    }
    {
        auto& tools = running_tools();
        std::lock_guard lk(tools.m);
        tools.pids.insert(pid);
        if (tools.ending) ::kill(-pid, SIGKILL);  // started as the program ends
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const std::size_t written = write_all(fds[1], text, until);
    ::close(fds[1]);
    if (!exited_by(pid, until)) {
        end_group(pid);
        return std::unexpected(tool + " did not finish within " + limit_text(limit) + " and was stopped");
    }
    forget_tool(pid);
    const auto status = reap(pid);
    if (status && WIFSIGNALED(*status))
        return std::unexpected(tool + " was ended by signal " + std::to_string(WTERMSIG(*status)));
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
        return std::unexpected(tool + " failed (exit status " + std::to_string(WEXITSTATUS(*status)) + ")");
    if (written < text.size()) return std::unexpected(tool + " did not read all of it");
    return {};
}

void end_clipboard_tools() {
    auto& tools = running_tools();
    // Held throughout: no tool of the list is reaped meanwhile, so no number is reused.
    std::lock_guard lk(tools.m);
    tools.ending = true;
    if (tools.pids.empty()) return;
    for (pid_t pid : tools.pids) ::kill(-pid, SIGTERM);
    const auto until = Clock::now() + CLIPBOARD_TOOL_GRACE;
    for (pid_t pid : tools.pids) (void)exited_by(pid, until);
    for (pid_t pid : tools.pids) ::kill(-pid, SIGKILL);  // whatever the tools started, too
}

std::expected<void, std::string> copy_to_clipboard(std::string text) {
    return pipe_to_command(clipboard_command(std::getenv("WAYLAND_DISPLAY")), text);
}

}  // namespace app
