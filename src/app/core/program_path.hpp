#pragma once
// The path of the running program's executable, read from the system once, at the first call.
// The shell makes that call as it starts. A self-update exchanges the installation folder while
// the program runs: from then on /proc/self/exe names the removed old file ("... (deleted)"),
// while the path read at start holds the new program, the one to restart into and the one a
// login item should start.
#include <expected>
#include <filesystem>
#include <string>

namespace app {

// The executable's canonical path, or the system's description of why it could not be read.
const std::expected<std::filesystem::path, std::string>& program_path();

}  // namespace app
