// Start-up and set-up: the application, the single-instance guard, the status item, the
// settings key, the host loop, keep-awake and the start mode; run events and QUITTING.
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/core/app_config.hpp"
#include "app/core/clipboard.hpp"
#include "app/core/login_item.hpp"
#include "app/keychain.hpp"
#include "app/shell_core.hpp"
#include "app/tray.hpp"
#include "build_config.hpp"
#include "host/host.hpp"
#include "host/settings.hpp"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace app {

std::atomic<bool> QUITTING{false};

bool set_quitting() { return QUITTING.exchange(true); }

namespace {
SetupHook g_after_setup;
}

void set_after_setup_hook(SetupHook hook) { g_after_setup = std::move(hook); }

std::string env_url(const char* name, std::optional<std::string_view> preset, std::string_view fallback) {
    std::string v;
    const char* env = std::getenv(name);
    if (env && g_utf8_validate(env, -1, nullptr))
        v = env;
    else
        v = std::string(preset ? *preset : fallback);
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

bool wants_hidden(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--hidden") return true;
    return false;
}

void start_keep_awake() {
    // The inhibitor lives as long as its command, which ends when this process does.
    std::string pid = "--pid=" + std::to_string(::getpid());
    const gchar* argv[] = {"systemd-inhibit", "--what=idle:sleep", "--who=velmor host",
                           "--why=Sharing the desk with musicians", "tail", pid.c_str(), "-f", "/dev/null",
                           nullptr};
    GSpawnFlags flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr, nullptr, nullptr, nullptr);
}

std::filesystem::path config_folder(const std::string& identifier) {
    const char* base = g_get_user_config_dir();
    if (!base || !*base) return {};
    return std::filesystem::path(base) / identifier;
}

std::uint64_t topology_start() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() <= 0) return 1;
    return std::uint64_t(duration_cast<milliseconds>(since).count());
}

namespace {

// How far the set-up has come (main thread only). While the keychain is asked for the settings
// key, which may wait for a person at its unlock prompt, the main loop goes on: a second launch
// is answered at once, and what it asks for (the window) is done once the set-up is over.
struct SetupProgress {
    bool over = false;
    std::vector<std::function<void()>> then;
    std::shared_ptr<KeyLookup> lookup;
};

// What the set-up has found before it asks the keychain.
struct SetupFound {
    std::filesystem::path settings_path;
    std::string relay_url, web_url, version;
};

void say_why_no_key(const KeyWait& wait) {
    if (wait.end == KeyWait::End::TimedOut && wait.prompting)
        std::fprintf(stderr,
                     "Nobody answered the keychain's unlock prompt within %g s: the settings are sealed under a "
                     "key for this run only.\n",
                     double(keychain_wait().count()) / 1000.0);
    else if (wait.end == KeyWait::End::TimedOut)
        std::fprintf(stderr,
                     "The keychain did not answer within %g s: the settings are sealed under a key for this "
                     "run only.\n",
                     double(keychain_wait().count()) / 1000.0);
    else if (!wait.key)
        std::fprintf(stderr, "%s: the settings are sealed under a key for this run only.\n", wait.why.c_str());
}

// The set-up from the settings key on, once the keychain has answered or its wait is over.
std::expected<void, std::string> finish_setup(AppHandle& app, SetupFound found, KeyWait wait) {
    say_why_no_key(wait);
    std::optional<seal::Key> key = std::move(wait.key);
    app.state().manage(KeyOrigin{key.has_value()});

    // 6. The event channel: one sending end for the host, one for the handle.
    auto [events, receiver] = host::event_channel();
    host::HostHandle handle(events);

    // 7 to 9. host.json, the topology revision, the host and its loop (detached); the state
    // listener keeps its own copy of the application handle.
    host::HostSetup hs;
    auto loaded = host::load_settings_file(found.settings_path);
    hs.saved = std::move(loaded.saved);
    hs.settings_unread = std::move(loaded.unread);
    hs.relay_url = found.relay_url;
    hs.web_url = found.web_url;
    hs.settings_path = found.settings_path;
    hs.version = found.version;
    hs.key = std::move(key);
    hs.topology_rev = topology_start();
    hs.state_listener = [app](const host::HostState& s) { publish_state(app, s); };
    hs.clipboard = [](const std::string& text) { return copy_to_clipboard(text); };
    hs.login_item.exists = [] { return autostart_entry_exists(); };
    hs.login_item.set = [](bool on) { return set_open_at_login(on); };
    rt::spawn(app.runtime(), host::Host::run(app.runtime(), events, std::move(receiver), std::move(hs)));

    // 10. The update task, only with a configured public key.
    start_update_task(app, handle);

    // 11. The handle, before any window can call.
    app.state().manage(handle);

    // 12. Keep-awake.
    start_keep_awake();

    // 13. Start mode.
    if (!wants_hidden(app.args())) {
        auto w = build_main_window(app);
        if (!w) return std::unexpected("the main window could not be built: " + w.error());
    }
    if (g_after_setup) g_after_setup(app);
    return {};
}

// Runs `f` now when the set-up is over, or else once it is.
void when_set_up(const AppHandle& app, std::function<void()> f) {
    auto progress = app.state().get<std::shared_ptr<SetupProgress>>();
    if (!progress || !*progress || (*progress)->over) f();
    else (*progress)->then.push_back(std::move(f));
}

}  // namespace

std::expected<void, std::string> setup_app(AppHandle& app) {
    // 1. The status item.
    auto icon = StatusIcon::create("velmor-host", "velmor host",
                                   [app](const std::string& id) { on_tray_menu_event(app, id); });
    if (!icon) return std::unexpected(icon.error());
    app.state().manage(Tray{*icon});

    // 2. The settings path.
    auto folder = config_folder(app.identifier());
    if (folder.empty()) return std::unexpected(std::string("the configuration folder could not be determined"));
    SetupFound found;
    found.settings_path = folder / std::string(host::SETTINGS_FILE);

    // 3, 4. Base addresses and version.
    found.relay_url = env_url("QUINTAVEL_RELAY_URL", build_config::relay_url, build_config::relay_url);
    found.web_url = env_url("QUINTAVEL_WEB_URL", build_config::web_url, build_config::web_url);
    found.version = std::string(app_config().version);

    // 5. The settings key; without one the host seals under a run key of its own, and standard
    // error says why. A keychain that does not answer in time gives none. The main loop runs
    // while the keychain is asked; the rest of the set-up follows its answer. A signal meanwhile
    // ends the program as at any other time (the exit abandons the lookup).
    auto progress = std::make_shared<SetupProgress>();
    app.state().manage(progress);
    auto on_key = [app, found = std::move(found), progress](KeyWait wait) mutable {
        if (app.core()->exiting.load() || QUITTING.load()) return;  // the program ends meanwhile
        auto r = finish_setup(app, std::move(found), std::move(wait));
        progress->over = true;
        progress->lookup.reset();
        if (!r) {
            app.core()->setup_failed(r.error());
            return;
        }
        auto then = std::move(progress->then);
        for (auto& f : then) f();
    };
    progress->lookup = KeyLookup::start(std::make_shared<SecretServiceStore>(app.identifier(), KEY_ACCOUNT),
                                        keychain_wait(), KEYCHAIN_NOTICE, g_main_context_default(), std::move(on_key));
    return {};
}

void on_run_event(const AppHandle& app, const RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::Exit:
            // Ending while the keychain is still asked: nobody waits for its answer.
            if (auto p = app.state().get<std::shared_ptr<SetupProgress>>(); p && *p && (*p)->lookup)
                (*p)->lookup->abandon();
            if (auto h = app.state().get<host::HostHandle>()) h->shutdown();
            // A clipboard tool still being waited for would outlive the program.
            end_clipboard_tools();
            break;
        case RunEvent::Kind::ExitRequested:
            if (!event.code) set_quitting();
            break;
        case RunEvent::Kind::Reopen:
            when_set_up(app, [app] { show_main_window(app); });
            break;
    }
}

void single_instance_callback(const AppHandle& app, std::vector<std::string>, std::string) {
    when_set_up(app, [app] { show_main_window(app); });
}

Context generate_context() {
    const AppConfig& c = app_config();
    return Context{std::string(c.identifier), std::string(c.product_name), std::string(c.version)};
}

int run(int argc, char** argv) {
    Builder builder;
    builder.single_instance(single_instance_callback).invoke_handler(invoke_handler).setup(setup_app);
    auto app = builder.build(generate_context(), argc, argv);
    if (!app) {
        std::fprintf(stderr, "error while building the host app: %s\n", app.error().c_str());
        return 1;
    }
    return run_app(*app, on_run_event);
}

}  // namespace app
