#pragma once
// The application shell: the desktop program around the host core.
//
// `app::run` builds a GtkApplication keyed by the identifier (a second launch hands its
// arguments to the first copy, which shows its window, and ends with status 0), registers the
// page commands and the set-up step, and runs the event loop. The set-up step (`setup_app`)
// creates the status item, finds the settings file and the relay and web base addresses, gets
// the settings key from the Secret Service (or makes a run key), loads host.json, spawns the host
// loop, registers the `HostHandle`, starts the keep-awake child and opens the main window unless
// "--hidden" was given.
//
// The main window shows the embedded page (served from memory under velmor://localhost/) in a
// WebKitGTK view. The bridge script installs `window.quintavel` in the page; its calls reach the
// shell through a script message handler with reply, and only from the main frame of a document
// of the asset scheme: the page commands "get_state", "install_update" and "action" run on the
// asynchronous runtime and talk to the host through its handle. The host hands every new state
// to `publish_state`, which emits it to the page as the event "state" and keeps the status item's
// title and menu in step.
//
// Threads: the GTK main thread runs the event loop, windows, the status item and their handlers;
// the runtime runs the commands, the host loop and every network task. `QUITTING` tells closing
// the window (hide) from quitting (close).
#include "app/shell.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// ---------------------------------------------------------------------------------------------
// Start-up

// Set by Quit, by an install and by an exit request without a code; never cleared.
extern std::atomic<bool> QUITTING;
// Sets QUITTING; gives its previous value.
bool set_quitting();

// The program's entry: builds and runs the application; gives the process's exit status.
int run(int argc, char** argv);
std::expected<void, std::string> setup_app(AppHandle& app);
void on_run_event(const AppHandle& app, const RunEvent& event);
void single_instance_callback(const AppHandle& app, std::vector<std::string> args, std::string cwd);

// The environment variable's value (when set and valid UTF-8, even empty), else the preset, else
// the default; with every trailing "/" removed.
std::string env_url(const char* name, std::optional<std::string_view> preset, std::string_view fallback);
// Whether the process arguments ask for a start without a window (exactly "--hidden").
bool wants_hidden(const std::vector<std::string>& args);
// Starts the keep-awake child bound to this process's life; a failure is ignored.
void start_keep_awake();
// The application's configuration folder: $XDG_CONFIG_HOME/<identifier>; empty when unknown.
std::filesystem::path config_folder(const std::string& identifier);
// The first topology revision: milliseconds since the Unix epoch, or 1 before it.
std::uint64_t topology_start();
// The application's context: identifier, product name, version.
Context generate_context();
// Registered by the set-up: whether the seal's key came from the keychain or is a run key; set
// (on the main thread) when the keychain's key takes the run key's place later in the run.
struct KeyOrigin {
    bool keychain = false;
};
// For test builds only: called at the end of a successful set-up.
using SetupHook = std::function<void(const AppHandle&)>;
void set_after_setup_hook(SetupHook hook);

// ---------------------------------------------------------------------------------------------
// Main window

inline constexpr const char* MAIN_WINDOW = "main";
std::expected<void, std::string> build_main_window(const AppHandle& app);
void show_main_window(const AppHandle& app);
// The close handler: true prevents the close (and hides the window) while not quitting.
bool hide_on_close(const AppHandle& app);

enum class Navigation { Allow, OpenInBrowser, Refuse };
struct NavigationDecision {
    Navigation kind;
    std::string uri;  // the normalised address, for the browser
};
// The rules for one address (pure): asset scheme, asset host and "localhost" load in the window;
// http and https go to the browser; everything else is refused.
NavigationDecision navigation_decision(std::string_view uri);
// Applies the decision: true allows the navigation; OpenInBrowser starts xdg-open and refuses.
bool navigation_filter(std::string_view uri);

// ---------------------------------------------------------------------------------------------
// Page bridge

// The bridge script that defines `window.quintavel` (the page's side is apps/desktop/core/api).
extern const char* const BRIDGE_SCRIPT;
// The development server a development build loads the page from.
inline constexpr const char* DEV_URL = "http://localhost:3210/";
// Whether calls from (and events to) the document at `uri` are accepted: documents of the asset
// scheme, and the development server in a development build only.
bool document_trusted(std::string_view uri);
// The capability of the page: nothing (allowed) or the refusal's text.
std::optional<std::string> capability_refusal(std::string_view window, std::string_view command);
// A call's JSON text as the bridge sends it. A string that holds a lone surrogate (text the page
// made that is not Unicode) is read with each lone one as U+FFFD, so that the call can still be
// named and refused for what it is; `lone_surrogate` says so. Null when the text is not JSON.
struct PageCall {
    nlohmann::json msg;
    bool lone_surrogate = false;
};
PageCall read_page_call(std::string_view text);

}  // namespace app
