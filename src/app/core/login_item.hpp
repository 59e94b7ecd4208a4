#pragma once
// Open at login: a per-user login item that starts this program with "--hidden" when the user
// logs in. The program only writes or removes the item; whether open at login is on is whether
// the item's file is there.
//
// Two forms share one set of operations:
//  - `LoginItemForm::LaunchAgent`: the launch-agent property list
//    "$HOME/Library/LaunchAgents/<identifier>.plist" of a macOS build (19 lines; the program path
//    escaped in three passes: "&", then "<", then ">"; the identifier written as it is);
//  - `LoginItemForm::Autostart`: the XDG autostart entry
//    "$XDG_CONFIG_HOME/autostart/<identifier>.desktop" (falling back to "$HOME/.config"), whose
//    Exec line quotes the program path by the Desktop Entry rules. This is the form this
//    program uses (`NATIVE_LOGIN_ITEM`).
// Failure texts: "Could not find your home folder.", "Could not find this app: {}",
// "Could not turn on Open at login: {}", "Could not turn off Open at login: {}", with the
// system's description of the error.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

enum class LoginItemForm { LaunchAgent, Autostart };
inline constexpr LoginItemForm NATIVE_LOGIN_ITEM = LoginItemForm::Autostart;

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
// The text of the given form for `program_path`.
std::string login_item_text(LoginItemForm form, std::string_view program_path);

// The file system -----------------------------------------------------------------------------

// Where the login item lives, or nothing when the home folder is not known (HOME unset or
// empty; for the autostart form also no absolute XDG_CONFIG_HOME).
std::optional<std::filesystem::path> login_item_path(LoginItemForm form = NATIVE_LOGIN_ITEM);
// True when there is a path and the file system reports an entry at it (following links).
bool login_item_exists(LoginItemForm form = NATIVE_LOGIN_ITEM);
// Writes the item for the program as it was started (`program_path`; refreshing an existing item).
std::expected<void, std::string> turn_on_open_at_login(LoginItemForm form = NATIVE_LOGIN_ITEM);
// Removes the item; an item that is not there counts as success.
std::expected<void, std::string> turn_off_open_at_login(LoginItemForm form = NATIVE_LOGIN_ITEM);

// The host's names for the native form.
std::optional<std::filesystem::path> launch_agent_path();
bool launch_agent_exists();
std::expected<void, std::string> set_open_at_login(bool on);

}  // namespace app
