#pragma once
// The clipboard writer: hands a text to the desktop's clipboard tool on its standard input and
// waits for the tool to exit. Under Wayland (WAYLAND_DISPLAY set) the tool is `wl-copy`, else
// `xclip -selection clipboard`; both are found on PATH. Nothing is ever reported: a missing tool
// returns at once, and every other failure is ignored.
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The `ClipboardWriter` of the shell: copies `text` byte for byte (no line feed added). Blocks
// the calling thread until the tool has exited.
void copy_to_clipboard(std::string text);

// The tool and its arguments for the given value of WAYLAND_DISPLAY (null or empty: X11).
std::vector<std::string> clipboard_command(const char* wayland_display);

// Starts `argv` (looked up on PATH) with its standard input on a pipe, standard output and
// error shared with ours, the environment inherited; writes all of `text`, closes the pipe and
// waits for the child. False when the child could not be started.
bool pipe_to_command(const std::vector<std::string>& argv, std::string_view text);

}  // namespace app
