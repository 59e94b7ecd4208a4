/*
 * Turns the page's commands and the status item's menu clicks into work against the host, each run
 * as a task spawned on the app's runtime. Page actions go through a name table to a
 * `host::Action`, which is then handed to `HostHandle::act`. The host handle is read from the
 * app's shared state on each call, and so is the status item. The update path checks a snapshot,
 * marks the program as quitting, shuts the host down and restarts the app, in that order. State
 * changes go out as a "state" event to the page and then to the status item.
 */
#include "app/commands.hpp"

#include "app/app.hpp"
#include "app/core/login_item.hpp"
#include "host/model.hpp"
#include "rt/log.hpp"


namespace app {

// Gives nullopt for a non-array, an empty array or a first element that is not a string, so
// ["room"] gives "room" and [3] gives nullopt.
std::optional<std::string> first_arg_string(const nlohmann::json& args) {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return std::nullopt;
    return args[0].get<std::string>();
}

namespace {

using A = host::Action;
using Made = std::expected<A, std::string>;

// Unlike first_arg_string, this keeps args[0] whatever its JSON type, and gives JSON null when it
// is missing.
nlohmann::json first_arg(const nlohmann::json& args) {
    return args.is_array() && !args.empty() ? args[0] : nlohmann::json(nullptr);
}

}  // namespace

namespace {

// connectDesk and setRoomName turn a missing or non-string argument into "". setPassword passes
// the optional through, so the host sees no value rather than an empty text.
constexpr ActionEntry ACTION_ROWS[] = {
    {"discover", [](const nlohmann::json&) -> Made { return A(A::Discover{}); }},
    {"connectDesk", [](const nlohmann::json& args) -> Made { return A(A::ConnectDesk{first_arg_string(args).value_or("")}); }},
    {"connectTestDesk", [](const nlohmann::json&) -> Made { return A(A::ConnectTestDesk{}); }},
    {"disconnectDesk", [](const nlohmann::json&) -> Made { return A(A::DisconnectDesk{}); }},
    {"setConfig",
     [](const nlohmann::json& args) -> Made {
         // The configuration reader's error text becomes the action's error unchanged.
         auto config = host::HostConfig::from_value(first_arg(args));
         if (!config) return std::unexpected(config.error());
         return A(A::SetConfig{std::move(*config)});
     }},
    {"setPassword", [](const nlohmann::json& args) -> Made { return A(A::SetPassword{first_arg_string(args)}); }},
    {"setRoomName", [](const nlohmann::json& args) -> Made { return A(A::SetRoomName{first_arg_string(args).value_or("")}); }},
    {"newRoom", [](const nlohmann::json&) -> Made { return A(A::NewRoom{}); }},
    {"copyLink", [](const nlohmann::json&) -> Made { return A(A::CopyLink{}); }},
    {"setOpenAtLogin",
     [](const nlohmann::json& args) -> Made {
         // Only a JSON true turns it on. false, the string "true", a number or a missing argument
         // all give false.
         const nlohmann::json first = first_arg(args);
         return A(A::SetOpenAtLogin{first.is_boolean() && first.get<bool>()});
     }},
};
// The build fails if the row count and the number of Action kinds differ. Order and names are not
// checked.
static_assert(std::size(ACTION_ROWS) == std::variant_size_v<A::Kind>, "one row per Action kind");

}  // namespace

// Copies the rows into the exported array, whose size is tied to the variant.
const std::array<ActionEntry, std::variant_size_v<host::Action::Kind>> ACTIONS = std::to_array(ACTION_ROWS);

// A linear scan where the first exact match wins. "Discover" therefore gives "unknown action
// Discover".
std::expected<host::Action, std::string> parse_action(std::string_view name, const nlohmann::json& args) {
    for (const auto& entry : ACTIONS)
        if (entry.name == name) return entry.make(args);
    return std::unexpected("unknown action " + std::string(name));
}

// An empty snapshot becomes the host-stopped text. Otherwise the serialized state is the result.
rt::Task<std::expected<std::string, std::string>> get_state(host::HostHandle host) {
    auto state = co_await host.snapshot();
    if (!state) co_return std::unexpected(std::string(host::kHostStopped));
    co_return state->serialize();
}

rt::Task<std::expected<void, std::string>> action(host::HostHandle host, std::string name, nlohmann::json args) {
    // An unparsable action fails here, before the host is touched.
    auto parsed = parse_action(name, args);
    if (!parsed) co_return std::unexpected(parsed.error());
    host::Action a = std::move(*parsed);
    auto r = co_await host.act(std::move(a));
    co_return r;
}

rt::Task<std::expected<void, std::string>> restart_to_update(AppHandle app, host::HostHandle host) {
    auto state = co_await host.snapshot();
    if (!state) co_return std::unexpected(std::string(host::kHostStopped));
    // Both checks run before anything changes. Once past them, nothing below reports a failure.
    if (!std::holds_alternative<host::UpdateReady>(state->update))
        co_return std::unexpected(std::string("No update is ready to install."));
    set_quitting();
    co_await host.shutdown_async();
    app.restart();
    co_return std::expected<void, std::string>{};
}

namespace {

// Falls back to a default-constructed handle when none is registered.
host::HostHandle registered_host(const AppHandle& app) {
    auto h = app.state().get<host::HostHandle>();
    return h ? *h : host::HostHandle();
}

rt::Task<void> get_state_body(host::HostHandle host, Reply reply) {
    auto r = co_await get_state(std::move(host));
    if (r)
        reply.ok_raw(std::move(*r));
    else
        reply.error(r.error());
}

// Success answers the page with JSON null.
rt::Task<void> action_body(host::HostHandle host, std::string name, nlohmann::json args, Reply reply) {
    auto r = co_await action(std::move(host), std::move(name), std::move(args));
    if (r)
        reply.ok(nullptr);
    else
        reply.error(r.error());
}

}  // namespace

rt::Task<void> install_update(AppHandle app, host::HostHandle host, Reply reply) {
    auto r = co_await restart_to_update(std::move(app), std::move(host));
    if (!r) reply.error(r.error());
    // On success the program restarts: the page gets no answer.
}

// Any other command gives false without touching the reply or the app state.
bool invoke_handler(const AppHandle& app, Invocation& inv) {
    const std::string& cmd = inv.command;
    if (cmd != "get_state" && cmd != "install_update" && cmd != "action") return false;
    host::HostHandle host = registered_host(app);
    if (cmd == "get_state") {
        rt::spawn(app.runtime(), get_state_body(std::move(host), std::move(inv.reply)));
    } else if (cmd == "install_update") {
        rt::spawn(app.runtime(), install_update(app, std::move(host), std::move(inv.reply)));
    } else {
        const auto& a = inv.args;
        // Bad "action" arguments are answered at once, and the command still counts as handled.
        if (!a.contains("action") || !a["action"].is_string() || !a.contains("args") || !a["args"].is_array()) {
            inv.reply.error(
                "invalid args for command action: it needs a text \"action\" and an array \"args\"");
            return true;
        }
        // The task gets its own copy of "args" and takes the reply, so the invocation is not used
        // after this.
        rt::spawn(app.runtime(),
                  action_body(std::move(host), a["action"].get<std::string>(), a["args"], std::move(inv.reply)));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// State publishing and the status item

TrayInput tray_input(const host::HostState& s) {
    TrayInput in;
    in.desk = s.host.desk.status;
    in.info = s.host.desk.info;
    in.relay = s.host.relay.status;
    in.clients = s.host.relay.clients;
    in.update = s.update;
    in.open_at_login = s.openAtLogin;
    return in;
}

// The page gets the event first. The status item is skipped when no Tray is registered.
void publish_state(const AppHandle& app, const host::HostState& state) {
    app.emit("state", state.serialize());
    auto tray = app.state().get<Tray>();
    if (!tray) return;
    update_tray(app, *tray, tray_input(state));
}

rt::Task<void> toggle_open_at_login_task(AppHandle app) {
    host::HostHandle host = registered_host(app);
    // The entry may be on a slow disk: looked at on the worker.
    auto look = rt::offload([] { return autostart_entry_exists(); });
    // The new setting is the opposite of whether the autostart file exists, not of the host's
    // state. An existing entry gives on = false.
    bool on = !co_await std::move(look);
    auto r = co_await host.act(host::Action(host::Action::SetOpenAtLogin{on}));
    // A failure here has no page to answer, so it only goes to the log.
    if (!r) rt::log_line("open at login not changed", std::move(r.error()));
}

rt::Task<void> restart_to_update_task(AppHandle app) {
    host::HostHandle host = registered_host(app);
    auto r = co_await restart_to_update(std::move(app), std::move(host));
    if (!r) rt::log_line("no restart into the update", std::move(r.error()));
}

// Ids other than these four are ignored. "quit" marks quitting before exit(0).
void on_tray_menu_event(const AppHandle& app, const std::string& id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "quit") {
        set_quitting();
        app.exit(0);
    } else if (id == "openAtLogin") {
        rt::spawn(app.runtime(), toggle_open_at_login_task(app));
    } else if (id == "installUpdate") {
        rt::spawn(app.runtime(), restart_to_update_task(app));
    }
}

}  // namespace app
