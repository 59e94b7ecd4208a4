#pragma once
// The page's three commands ("get_state", "install_update", "action"), the state listener and
// the status item's menu handler: the shell's side of the host. Every body runs as a task on the
// asynchronous runtime and reaches the host only through its `HostHandle`.
#include "app/shell.hpp"
#include "app/tray.hpp"
#include "host/events.hpp"
#include "host/state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app {

// Routes "get_state", "install_update" and "action" to their bodies (spawned on the runtime);
// false for any other command.
bool invoke_handler(const AppHandle& app, Invocation& inv);

// args[0] when it is there and a JSON text.
std::optional<std::string> first_arg_string(const nlohmann::json& args);
// The page's actions: each name as the page sends it (compared whole, byte for byte) with how
// its "args" become the `Action`, in the order of the `Action` kinds.
struct ActionEntry {
    std::string_view name;
    std::expected<host::Action, std::string> (*make)(const nlohmann::json& args);
};
extern const std::array<ActionEntry, std::variant_size_v<host::Action::Kind>> ACTIONS;
// The `Action` for a page action name and its "args" array, from `ACTIONS` (pure): "unknown
// action {}" for a name it does not know, the configuration reader's text for an unreadable
// "setConfig".
std::expected<host::Action, std::string> parse_action(std::string_view name, const nlohmann::json& args);

// The command bodies.
rt::Task<std::expected<std::string, std::string>> get_state(host::HostHandle host);  // the state's JSON
rt::Task<std::expected<void, std::string>> action(host::HostHandle host, std::string name, nlohmann::json args);
// Fails with "the host has stopped" or "No update is ready to install."; otherwise sets QUITTING,
// shuts the host down and restarts the program (and does not answer).
rt::Task<std::expected<void, std::string>> restart_to_update(AppHandle app, host::HostHandle host);
rt::Task<void> install_update(AppHandle app, host::HostHandle host, Reply reply);

// The state listener: the event "state" to the page, then the status item.
void publish_state(const AppHandle& app, const host::HostState& state);
TrayInput tray_input(const host::HostState& state);

// The update task, started only when an update public key is configured (not blank).
void start_update_task(const AppHandle& app, host::HostHandle host);

// The status item's two tasks.
rt::Task<void> restart_to_update_task(AppHandle app);
rt::Task<void> toggle_open_at_login_task(AppHandle app);

}  // namespace app
