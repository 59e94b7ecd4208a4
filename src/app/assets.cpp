/*
 * Finds embedded files by exact key with a linear scan, and sends the root and shell paths to
 * "/index.html".
 */
#include "app/assets.hpp"

namespace app {

const EmbeddedFile* find_in(std::span<const EmbeddedFile> files, std::string_view key) {
    for (const auto& f : files)
        if (f.key == key) return &f;
    return nullptr;
}

const EmbeddedFile* find_asset(std::string_view path) {
    auto files = embedded_files();
    if (path.empty() || path == "/") return find_in(files, "/index.html");
    if (const auto* f = find_in(files, path)) return f;
    // An embedded file named "/_shell.html" wins over this fallback, because the exact lookup runs
    // first.
    if (path == "/_shell.html") return find_in(files, "/index.html");
    return nullptr;
}

}  // namespace app
