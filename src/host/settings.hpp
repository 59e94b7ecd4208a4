#pragma once
// host.json: what survives a restart (desk address, test mode, what is shared, whether a first
// choice was made, the room with its sealed secret and password).
//
// Writing is pretty JSON, written whole to "host.json.tmp" (mode 0600) and renamed over
// "host.json", so a reader always finds the old or the new complete file; failures are silent
// for the host (`save_settings`) and visible to tests (`write_settings`). Reading is strict: one
// UTF-8 JSON value and nothing after it, each record as an object (keys in any order, unknown
// keys skipped, a repeated key an error) or as an array of its fields; any error gives the
// defaults. Sealed texts are kept as they are, never opened here.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/model.hpp"

namespace host {

// The settings file name inside the application's configuration folder.
inline constexpr std::string_view SETTINGS_FILE = "host.json";

// The pretty text of host.json: two-space indentation, one entry per line, no final line break.
std::string serialize_settings(const Saved& saved);

// The file's bytes read as `Saved`, or the reader's error text.
std::expected<Saved, std::string> read_settings(std::string_view bytes);

// Reads the file at `path`; any error (missing, unreadable, not valid, larger than 1 MiB, which is
// refused before reading) gives the defaults. A file that exists but cannot be loaded is moved
// to "<path>.bad" (replacing an older one) so that the next save cannot destroy it, and one line
// on standard error says so.
Saved load_settings(const std::filesystem::path& path);

// Creates the folder, writes "<stem>.json.tmp" beside `path` whole and renames it over `path`.
// Gives the first failure's text.
std::expected<void, std::string> write_settings(const std::filesystem::path& path, const Saved& saved);

// `write_settings` with its errors swallowed: what the host calls after every change.
void save_settings(const std::filesystem::path& path, const Saved& saved);

// The temporary path used while saving: `path` with its extension replaced by "json.tmp".
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

}  // namespace host
