#pragma once
// Open at login: a per-user login item that starts this program with "--hidden" when the user
// logs in. The program only writes or removes the item; whether open at login is on is whether
// the item's file is there.
//
// Here the login item is the XDG autostart entry "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"
// (falling back to "$HOME/.config"), whose Exec line quotes the program path by the Desktop Entry
// rules. The launch-agent property list that stands for the same item on a Mac is kept as a pure
// text (19 lines; the program path escaped in three passes: "&", then "<", then ">"; the
// identifier written as it is); nothing here writes it.
// Failure texts: "Could not find your home folder.", "Could not find this app: {}",
// "Could not turn on Open at login: {}", "Could not turn off Open at login: {}", with the
// system's description of the error.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// Pure texts --------------------------------------------------------------------------------

// "&" to "&amp;", then "<" to "&lt;", then ">" to "&gt;"; nothing else.
std::string escape_plist_text(std::string_view text);
// The launch-agent property list for `program_path` (already valid UTF-8).
std::string launch_agent_plist(std::string_view identifier, std::string_view program_path);
// One argument of an Exec line: quoted, with '"', '`', '$' and '\' escaped, '%' doubled, and
// then written as a desktop-entry string value (backslashes doubled, line breaks and tabs as
// \n, \r, \t).
std::string desktop_exec_argument(std::string_view argument);
// The autostart entry that starts `program_path` with "--hidden", with the application's icon.
std::string autostart_entry(std::string_view program_path);

// The file system -----------------------------------------------------------------------------

// Where the autostart entry lives, or nothing when the home folder is not known (HOME unset or
// empty, and no absolute XDG_CONFIG_HOME).
std::optional<std::filesystem::path> autostart_entry_path();
// True when there is a path and the file system reports an entry at it (following links).
bool autostart_entry_exists();
// On: writes the entry for the program as it was started (refreshing an existing entry). Off:
// removes it; an entry that is not there counts as success.
std::expected<void, std::string> set_open_at_login(bool on);

}  // namespace app
