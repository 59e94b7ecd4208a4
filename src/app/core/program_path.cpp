/*
 * Resolves the running executable's canonical path from /proc/self/exe once, keeping either the
 * path or the system's error text for all later calls.
 */
#include "app/core/program_path.hpp"

#include <system_error>

namespace app {

const std::expected<std::filesystem::path, std::string>& program_path() {
    // Initialized only at the first call; a failure is cached too and never retried.
    static const std::expected<std::filesystem::path, std::string> path =
        []() -> std::expected<std::filesystem::path, std::string> {
        std::error_code ec;
        auto exe = std::filesystem::canonical("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec.message());
        return exe;
    }();
    return path;
}

}  // namespace app
