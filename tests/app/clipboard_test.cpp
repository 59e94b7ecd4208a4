#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/clipboard.hpp"

namespace fs = std::filesystem;

namespace {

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
        dir = fs::temp_directory_path() / ("velmor-clip-" + std::to_string(::getpid()));
        fs::create_directories(dir / "bin");
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (const char* w = std::getenv("WAYLAND_DISPLAY")) old_wayland = w;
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
        std::ofstream(p) << "#!/bin/sh\n" << body << "printf '%s\\n' \"$@\" > '" << (dir / (name + ".args")).string()
                         << "'\n/bin/cat > '" << (dir / (name + ".in")).string() << "'\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    fs::path dir;
    std::string old_path;
    std::optional<std::string> old_wayland;
};

}  // namespace

TEST(ClipboardCommand, ChoosesTheTool) {
    EXPECT_EQ(app::clipboard_command(nullptr), (std::vector<std::string>{"xclip", "-selection", "clipboard"}));
    EXPECT_EQ(app::clipboard_command(""), (std::vector<std::string>{"xclip", "-selection", "clipboard"}));
    EXPECT_EQ(app::clipboard_command("wayland-0"), (std::vector<std::string>{"wl-copy"}));
}

TEST_F(Clipboard, X11CopiesByteForByte) {
    fake("xclip");
    fake("wl-copy");
    unsetenv("WAYLAND_DISPLAY");
    std::string link = "https://app.example/r/AbC-123?x=\xC3\xA4";
    app::copy_to_clipboard(link);
    EXPECT_EQ(read_file(dir / "xclip.in"), link);
    EXPECT_EQ(read_file(dir / "xclip.args"), "-selection\nclipboard\n");
    EXPECT_FALSE(fs::exists(dir / "wl-copy.in"));
}

TEST_F(Clipboard, WaylandUsesWlCopy) {
    fake("xclip");
    fake("wl-copy");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    app::copy_to_clipboard("link");
    EXPECT_EQ(read_file(dir / "wl-copy.in"), "link");
    EXPECT_EQ(read_file(dir / "wl-copy.args"), "\n");
    EXPECT_FALSE(fs::exists(dir / "xclip.in"));
}

TEST_F(Clipboard, WaitsForTheToolAndCopiesLargeAndEmptyTexts) {
    fake("xclip", "/bin/sleep 0.3\n");
    unsetenv("WAYLAND_DISPLAY");
    std::string big(3 << 20, 'a');
    auto start = std::chrono::steady_clock::now();
    app::copy_to_clipboard(big);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(dir / "xclip.in").size(), big.size());
    app::copy_to_clipboard("");
    EXPECT_EQ(read_file(dir / "xclip.in"), "");
}

TEST_F(Clipboard, MissingToolReturnsAtOnce) {
    unsetenv("WAYLAND_DISPLAY");
    auto start = std::chrono::steady_clock::now();
    app::copy_to_clipboard("link");
    EXPECT_FALSE(app::pipe_to_command({"xclip"}, "x"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Clipboard, ToolThatReadsNothingDoesNotHurt) {
    auto p = dir / "bin" / "xclip";
    std::ofstream(p) << "#!/bin/sh\nexec 0<&-\nexit 3\n";
    fs::permissions(p, fs::perms::owner_all);
    unsetenv("WAYLAND_DISPLAY");
    std::string big(1 << 20, 'b');
    EXPECT_TRUE(app::pipe_to_command({"xclip"}, big));  // no SIGPIPE ends this process
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}
