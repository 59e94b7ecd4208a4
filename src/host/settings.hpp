#pragma once
// host.json: what survives a restart (desk address, test mode, what is shared, whether a first
// choice was made, the room with its sealed secret and password).
//
// Writing is pretty JSON, written whole to a new "host.json.tmp.XXXXXX" (mode 0600) and renamed over
// "host.json", so a reader always finds the old or the new complete file; a text larger than the
// reader takes is never written. Reading is strict: one
// UTF-8 JSON value and nothing after it, each record as an object (keys in any order, unknown
// keys skipped, a repeated key an error) or as an array of its fields; any error gives the
// defaults, except in an optional field, which alone is left out. Sealed texts are kept as they are, never opened here.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "host/model.hpp"

namespace host {

// The settings file name inside the application's configuration folder.
inline constexpr std::string_view SETTINGS_FILE = "host.json";

// The largest settings file the reader takes, and so the largest text the writer writes. The
// longest file the host produces from the longest values it keeps (a room id and host secret at
// the rooms interface's limits, a 60-character name, every bus and strip shared) is a few
// kilobytes.
inline constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t(1) << 20;

// The pretty text of host.json: two-space indentation, one entry per line, no final line break.
std::string serialize_settings(const Saved& saved);

// The file's bytes read as `Saved`, or the reader's error text. An optional field that cannot be
// read ("roomWish", or the room's "wishName" and "wishPassword" of the earlier form) is left out
// and the rest read as usual; `dropped`, when given, gets one text for each.
std::expected<Saved, std::string> read_settings(std::string_view bytes, std::vector<std::string>* dropped = nullptr);

// The read(2) that loading calls on the open file; tests put one that fails in its place.
using ReadCall = std::function<ssize_t(int fd, void* buf, std::size_t count)>;

// How many times loading tries a file that fails to be read (an error of open, fstat or read, as
// opposed to a file that was read and is not a settings file), and the pause before the first
// retry, doubled before each further one.
inline constexpr int SETTINGS_READ_TRIES = 4;
inline constexpr std::chrono::milliseconds SETTINGS_READ_PAUSE{50};

// What loading gave: the settings, and, when the file is there but could not be read in any of
// the tries, why (the end of a sentence). Such a file may well be good: it is left where it is,
// and the host must not save over it in this run.
struct SettingsLoad {
    Saved saved;
    std::optional<std::string> unread;
};

// Reads the file at `path`; any error (missing, unreadable, not a regular file, not valid, larger
// than MAX_SETTINGS_BYTES, which is refused before reading) gives the defaults. The open never
// blocks and never follows a link. A read error is tried again (SETTINGS_READ_TRIES in all,
// with growing pauses); a file that still cannot be read is left as it is, `unread` says why and
// one line on standard error says so. A file that was read but cannot be loaded (or is no
// regular file, or is too large) is moved to the first free name of "<path>.bad", "<path>.bad.1",
// ... (no last one) so that the next save cannot destroy it, and one line on standard error says
// so. An optional field left out is told in one line of its own. Temporary files of saves cut
// short are removed first.
SettingsLoad load_settings_file(const std::filesystem::path& path, const ReadCall& read = nullptr);

// `load_settings_file`'s settings alone.
Saved load_settings(const std::filesystem::path& path);

// The text `write_settings` writes for `saved`, or why it is refused: a text over
// MAX_SETTINGS_BYTES (the reader would refuse the file).
std::expected<std::string, std::string> settings_text(const Saved& saved);

// Creates the folder, writes `text` whole to a new temporary file of its own beside `path`
// ("<stem>.json.tmp.XXXXXX", made with O_EXCL, so nothing standing in the folder is opened or
// waited on) and renames it over `path`. Gives the first failure's text; the temporary file is
// removed on failure and the old file stays.
std::expected<void, std::string> write_settings_text(const std::filesystem::path& path, const std::string& text);

// `settings_text` written by `write_settings_text`: a text over MAX_SETTINGS_BYTES is refused
// before anything is written.
std::expected<void, std::string> write_settings(const std::filesystem::path& path, const Saved& saved);

// `write_settings` with its errors swallowed.
void save_settings(const std::filesystem::path& path, const Saved& saved);

// The stem of the temporary files used while saving: `path` with its extension replaced by
// "json.tmp"; each save adds a unique ".XXXXXX" to it. `load_settings` removes what a save cut
// short left under such names.
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

}  // namespace host
