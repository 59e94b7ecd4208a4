#pragma once
// The clipboard writer: hands a text to the desktop's clipboard tool on its standard input and
// waits for the tool to exit. Under Wayland (WAYLAND_DISPLAY set) the tool is `wl-copy`, else
// `xclip -selection clipboard`; both are found on PATH. The tool gets a time limit: one that has
// not exited by then is ended (SIGTERM, then SIGKILL) with whatever it started, and reaped. A tool
// that is missing, fails or runs out of time is the copy's error.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// How long the clipboard tool may take before it is ended.
inline constexpr std::chrono::milliseconds CLIPBOARD_TOOL_LIMIT{5000};
// How long an ended tool gets to go after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds CLIPBOARD_TOOL_GRACE{500};

// The `ClipboardWriter` of the shell: copies `text` byte for byte (no line feed added). Blocks
// the calling thread until the tool has exited or has been ended. Gives why the text was not
// copied, the end of a sentence ("the clipboard tool xclip is not installed").
std::expected<void, std::string> copy_to_clipboard(std::string text);

// The tool and its arguments for the given value of WAYLAND_DISPLAY (null or empty: X11).
std::vector<std::string> clipboard_command(const char* wayland_display);

// Starts `argv` (looked up on PATH) in a process group of its own, with its standard input on a
// pipe, standard output and error shared with ours, the environment inherited; writes all of
// `text`, closes the pipe and waits for the child, at most `limit` in all; then the group is ended
// and the child reaped. Success only when the child took the whole text and exited with status 0.
std::expected<void, std::string> pipe_to_command(const std::vector<std::string>& argv, std::string_view text,
                                                 std::chrono::milliseconds limit = CLIPBOARD_TOOL_LIMIT);

// Ends the process group of every tool `pipe_to_command` is still waiting for (SIGTERM, at most
// CLIPBOARD_TOOL_GRACE for them to go, then SIGKILL), and of any tool started after this, at
// once: the program is ending, and no tool it waits for may outlive it. A tool that has exited
// by itself (a clipboard tool that stays behind to serve the clipboard) is left alone. Callable
// from any thread; it returns once the signals are sent.
void end_clipboard_tools();

}  // namespace app
