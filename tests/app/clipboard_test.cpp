/*
 * Tests the clipboard copy with fake shell-script tools for xclip and wl-copy, which are the only
 * programs on PATH. Each fake tool writes its arguments and its standard input to files in the
 * test folder, so a test can compare exactly what the copy handed over. The fixture saves PATH and
 * WAYLAND_DISPLAY in SetUp and puts them back in TearDown, so the tests may set or unset
 * WAYLAND_DISPLAY freely. Further tests cover tools that fail, hang, ignore SIGTERM or close their
 * input, tools ended when the program ends, and the descriptors a tool inherits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/core/clipboard.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, which the tests take to mean the tool
// never wrote it.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of fake clipboard tools, alone on PATH.
class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, so test processes running side by side do not
        // share fake tools.
        dir = fs::temp_directory_path() / ("velmor-clip-" + std::to_string(::getpid()));
        fs::create_directories(dir / "bin");
        // getenv is called twice because it returns null when PATH is unset. An unset PATH is put
        // back as an empty one.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (const char* w = std::getenv("WAYLAND_DISPLAY")) old_wayland = w;
        // Only the fake folder is on PATH. A real tool on the machine is never chosen, and a
        // missing fake tool means there is no tool at all.
        setenv("PATH", (dir / "bin").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        if (old_wayland)
            setenv("WAYLAND_DISPLAY", old_wayland->c_str(), 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        fs::remove_all(dir);
    }
    // A tool that records its arguments and its standard input.
    void fake(const std::string& name, const std::string& body = "") {
        auto p = dir / "bin" / name;
        // The script runs the body first, then writes each argument on its own line to NAME.args
        // and copies standard input to NAME.in. With no arguments, printf still writes one
        // newline, which is why wl-copy.args holds a single line break.
        std::ofstream(p) << "#!/bin/sh\n" << body << "printf '%s\\n' \"$@\" > '" << (dir / (name + ".args")).string()
                         << "'\n/bin/cat > '" << (dir / (name + ".in")).string() << "'\n";
        // owner_all replaces the file's permissions and grants execute, so PATH can run the
        // script.
        fs::permissions(p, fs::perms::owner_all);
    }
    fs::path dir;
    std::string old_path;
    // Held as optional so that TearDown can tell a variable that was unset, and must be unset
    // again, from one that had a value.
    std::optional<std::string> old_wayland;
};

}  // namespace

TEST(ClipboardCommand, ChoosesTheTool) {
    // A null or empty WAYLAND_DISPLAY both pick xclip with the clipboard selection. Any non-empty
    // value picks wl-copy with no arguments.
    EXPECT_EQ(app::clipboard_command(nullptr), (std::vector<std::string>{"xclip", "-selection", "clipboard"}));
    EXPECT_EQ(app::clipboard_command(""), (std::vector<std::string>{"xclip", "-selection", "clipboard"}));
    EXPECT_EQ(app::clipboard_command("wayland-0"), (std::vector<std::string>{"wl-copy"}));
}

TEST_F(Clipboard, X11CopiesByteForByte) {
    fake("xclip");
    fake("wl-copy");
    unsetenv("WAYLAND_DISPLAY");
    // The text mixes punctuation with non-ASCII bytes, showing that nothing is quoted or
    // re-encoded on the way to the tool.
    std::string link = "https://app.example/r/AbC-123?x=\xC3\xA4";
    EXPECT_TRUE(app::copy_to_clipboard(link));
    EXPECT_EQ(read_file(dir / "xclip.in"), link);
    EXPECT_EQ(read_file(dir / "xclip.args"), "-selection\nclipboard\n");
    // Only one tool runs, so the other fake's input file must never appear.
    EXPECT_FALSE(fs::exists(dir / "wl-copy.in"));
}

TEST_F(Clipboard, WaylandUsesWlCopy) {
    fake("xclip");
    fake("wl-copy");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_TRUE(app::copy_to_clipboard("link"));
    EXPECT_EQ(read_file(dir / "wl-copy.in"), "link");
    EXPECT_EQ(read_file(dir / "wl-copy.args"), "\n");
    EXPECT_FALSE(fs::exists(dir / "xclip.in"));
}

TEST_F(Clipboard, WaitsForTheToolAndCopiesLargeAndEmptyTexts) {
    // This tool sleeps before it reads. The copy returning no sooner than 300 ms shows that it
    // waits for the tool to exit.
    fake("xclip", "/bin/sleep 0.3\n");
    unsetenv("WAYLAND_DISPLAY");
    // 3 << 20 is 3 MiB, far more than a pipe holds at once, so the copy must keep writing while
    // the tool is still asleep.
    std::string big(3 << 20, 'a');
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(app::copy_to_clipboard(big));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(dir / "xclip.in").size(), big.size());
    // An empty text still runs the tool, and the tool overwrites the earlier 3 MiB input with an
    // empty file.
    EXPECT_TRUE(app::copy_to_clipboard(""));
    EXPECT_EQ(read_file(dir / "xclip.in"), "");
}

TEST_F(Clipboard, MissingToolReturnsAtOnceWithItsError) {
    // No fake tool exists, so looking the tool up on PATH fails and the copy must come back well
    // within a second.
    unsetenv("WAYLAND_DISPLAY");
    auto start = std::chrono::steady_clock::now();
    auto copied = app::copy_to_clipboard("link");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "the clipboard tool xclip is not installed");
    EXPECT_FALSE(app::pipe_to_command({"xclip"}, "x"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Clipboard, ToolThatReadsNothingFailsWithoutHurting) {
    auto p = dir / "bin" / "xclip";
    // The script closes its standard input at once and exits with status 3, so the 1 MiB write
    // meets a pipe that has no reader.
    std::ofstream(p) << "#!/bin/sh\nexec 0<&-\nexit 3\n";
    fs::permissions(p, fs::perms::owner_all);
    unsetenv("WAYLAND_DISPLAY");
    std::string big(1 << 20, 'b');
    auto copied = app::pipe_to_command({"xclip"}, big);  // no SIGPIPE ends this process
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "the clipboard tool xclip failed (exit status 3)");
    // SIGPIPE must not be among the pending signals, so the broken pipe left no blocked signal
    // waiting to be delivered.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

namespace {
// True once `pid` is gone or a zombie that is not ours (its parent reaps it).
bool gone(pid_t pid) {
    // The check polls for up to 500 × 10 ms, about 5 seconds.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state field comes two characters after the last ")", because the command name in
        // parentheses may itself hold ")" or spaces. "Z" marks a zombie.
        const auto close = all.rfind(')');
        // A failed open or an empty read means the process no longer exists.
        if (!stat || all.empty() || (close != std::string::npos && all.substr(close + 2, 1) == "Z")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

// A tool that fails, one that hangs and one that also ignores SIGTERM: each is the copy's error,
// and one out of time is ended with what it started, and reaped, soon after its limit.
TEST_F(Clipboard, AToolOutOfTimeIsEndedWithWhatItStartedAndReaped) {
    // Each case gives the script body, the expected error and the time limit passed to
    // pipe_to_command.
    struct Case {
        std::string name, body, error;
        std::chrono::milliseconds limit;
    };
    const std::vector<Case> cases = {
        {"fails", "/bin/cat >/dev/null\nexit 1\n", "the clipboard tool xclip failed (exit status 1)", std::chrono::seconds(60)},
        {"hangs", "/bin/sleep 600 &\necho $! > '" + (dir / "child").string() + "'\nwait\n",
         "the clipboard tool xclip did not finish within 2 seconds and was stopped", std::chrono::seconds(2)},
        {"ignores SIGTERM",
         "trap '' TERM\n/bin/sleep 600 &\necho $! > '" + (dir / "child").string() + "'\nwhile :; do /bin/sleep 0.05; done\n",
         "the clipboard tool xclip did not finish within 2 seconds and was stopped", std::chrono::seconds(2)},
    };
    unsetenv("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "child");
        auto p = dir / "bin" / "xclip";
        // Each script first writes its own pid to "tool". The hanging scripts also write the pid
        // of the sleep they start to "child". The "fails" case never creates "child", because the
        // file is removed above.
        std::ofstream(p, std::ios::trunc) << "#!/bin/sh\necho $$ > '" << (dir / "tool").string() << "'\n" << c.body;
        fs::permissions(p, fs::perms::owner_all);
        const auto start = std::chrono::steady_clock::now();
        auto copied = app::pipe_to_command({"xclip"}, "link", c.limit);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), c.error);
        // The bound is generous. It only proves that the limit ends the wait, not the 600 s sleep.
        EXPECT_LT(took, c.limit + std::chrono::seconds(30)) << "the limit ends the wait";
        const std::string tool_pid = read_file(dir / "tool");
        ASSERT_FALSE(tool_pid.empty()) << "the tool did not start";
        const pid_t tool = std::stoi(tool_pid);
        // Signal 0 only tests whether the process exists. ESRCH means the pid is gone, so the tool
        // was reaped and not left as a zombie.
        EXPECT_TRUE(::kill(tool, 0) != 0 && errno == ESRCH) << "the tool is reaped";
        if (fs::exists(dir / "child")) {
            // The sleep is the tool's child, not this process's child. Once it is ended, gone also
            // accepts it as a zombie that another parent reaps.
            EXPECT_TRUE(gone(std::stoi(read_file(dir / "child")))) << "what it started is ended";
        }
    }
}

// The program ends while a copy waits for a tool that hangs: the tool's process group is ended
// then (the tool and what it started), the copy returns long before its limit, and a tool started
// after that is ended at once. The ending is for good, so it happens in a child process.
TEST_F(Clipboard, ToolsStillRunningAreEndedWhenTheProgramEnds) {
    unsetenv("WAYLAND_DISPLAY");
    auto p = dir / "bin" / "xclip";
    std::ofstream(p) << "#!/bin/sh\necho $$ >> '" << (dir / "tool").string() << "'\n/bin/sleep 600 &\necho $! >> '"
                     << (dir / "child").string() << "'\nwait\n";
    fs::permissions(p, fs::perms::owner_all);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The copy runs on another thread with a 120 s limit, so it can only finish quickly if
        // end_clipboard_tools ends the tool.
        auto copying = std::async(std::launch::async, [] { return app::pipe_to_command({"xclip"}, "link", std::chrono::seconds(120)); });
        // The loop waits up to 3000 × 10 ms, 30 s, until the tool has recorded its sleep's pid, so
        // both processes exist before they are ended.
        for (int i = 0; i < 3000 && read_file(dir / "child").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app::end_clipboard_tools();
        // The child leaves through _exit, which runs no atexit handlers and no test teardown, and
        // reports each outcome through its status.
        if (copying.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ::_exit(2);
        if (copying.get()) ::_exit(3);
        if (app::pipe_to_command({"xclip"}, "link", std::chrono::seconds(120))) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the copy still waits, 3: it succeeded, 4: a later tool ran";
    std::istringstream tools(read_file(dir / "tool")), children(read_file(dir / "child"));
    int n = 0;
    // The script appends with >>, so "tool" and "child" list every tool that started, including
    // one from the later call if it ran.
    for (pid_t t; tools >> t; ++n) EXPECT_TRUE(gone(t)) << "tool " << t;
    for (pid_t c; children >> c;) EXPECT_TRUE(gone(c)) << "what tool " << c << " started";
    EXPECT_GE(n, 1);
}

TEST_F(Clipboard, ToolKeepsNoneOfOurOtherDescriptors) {
    // The tools stay in the background to serve the clipboard: they must not hold our sockets
    // or files open (Asio's sockets are not close-on-exec).
    int ours = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 are the standard streams, so a newly opened one is at least 3 and can be
    // told apart in the listing.
    ASSERT_GE(ours, 3);
    // In the script, $$ is the tool's own pid, so the listing shows the descriptors the tool
    // holds.
    fake("xclip", "/bin/ls /proc/$$/fd > '" + (dir / "fds").string() + "'\n");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(app::copy_to_clipboard("link"));
    ::close(ours);
    std::istringstream fds(read_file(dir / "fds"));
    std::set<int> open;
    for (int fd; fds >> fd;) open.insert(fd);
    EXPECT_TRUE(open.count(0) && open.count(1) && open.count(2));
    EXPECT_EQ(open.count(ours), 0u);
    EXPECT_EQ(read_file(dir / "xclip.in"), "link");
}
