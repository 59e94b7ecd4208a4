#pragma once
// The page's files, embedded into the program at build time and served from memory by the
// shell's asset scheme (velmor://localhost/...).
#include <span>
#include <string_view>

namespace app {

inline constexpr const char* ASSET_SCHEME = "velmor";
inline constexpr const char* ASSET_HOST = "localhost";
// The address of the embedded page's document.
inline constexpr const char* ASSET_ROOT = "velmor://localhost/";

struct EmbeddedFile {
    std::string_view key;  // "/" + the path below the page's folder
    std::string_view mime;
    std::string_view bytes;
};

// Every embedded file of the page, sorted by key.
std::span<const EmbeddedFile> embedded_files();
// The status item's icon (PNG).
std::span<const EmbeddedFile> embedded_icons();
// The bridge script, "/bridge.js" (from src/app/bridge).
std::span<const EmbeddedFile> embedded_bridge();

// The file served for a request path: "/", "" and "/_shell.html" give the document when the page
// has no file of that name. Null when there is none.
const EmbeddedFile* find_asset(std::string_view path);
const EmbeddedFile* find_in(std::span<const EmbeddedFile> files, std::string_view key);

}  // namespace app
