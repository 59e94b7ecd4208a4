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
#include <thread>
#include <utility>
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
// key, which may wait for a person at its unlock prompt, and while host.json is read, which may
// wait on a slow disk, the main loop goes on: a second launch is answered at once, a signal ends
// the program, and what a second launch asks for (the window) is done once the set-up is over.
struct SetupProgress {
    bool over = false;
    std::vector<std::function<void()>> then;
    // The set-up's own lookup; after its wait it may go on at an unlock prompt, and its answer is
    // taken whenever it comes.
    std::shared_ptr<KeyLookup> lookup;
    std::optional<KeyWait> key;        // its answer, or the end of its wait
    std::optional<host::SettingsLoad> saved;  // host.json once read (or why it could not be)
    // Offered to the keychain for a new entry, and the seal's key for as long as the keychain
    // gives none: one key either way.
    std::optional<seal::Key> run_key;
    // Once the host runs on the run key: the keychain is looked at again (every keychain_retry(),
    // and when a Secret Service appears on the session bus), without unlock prompts, until it
    // gives its key.
    std::optional<host::HostHandle> host;
    bool following = false;
    std::shared_ptr<KeyLookup> retry;
    guint name_watch = 0;
    guint retry_timer = 0;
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

void stop_following(SetupProgress& p) {
    p.following = false;
    if (p.name_watch) g_bus_unwatch_name(std::exchange(p.name_watch, 0u));
    if (p.retry_timer) g_source_remove(std::exchange(p.retry_timer, 0u));
    if (auto l = std::exchange(p.lookup, nullptr)) l->abandon();
    if (auto r = std::exchange(p.retry, nullptr)) r->abandon();
}

// A keychain answer after the host was built on the run key: its key goes to the host, which
// takes it in the run key's place; without one, the host is told why.
void keychain_answered(const AppHandle& app, SetupProgress& p, KeyWait wait) {
    if (!p.following || !p.host || app.core()->exiting.load()) return;
    if (wait.key) {
        stop_following(p);
        if (auto origin = app.state().get<KeyOrigin>()) origin->keychain = true;
        std::fprintf(stderr, "The keychain gave the settings key: the settings are sealed under it from now on.\n");
        p.host->events().post(host::Event(host::Event::SettingsKey{std::move(wait.key), {}}));
        return;
    }
    auto advice = run_key_advice(wait);
    p.host->events().post(host::Event(
        host::Event::SettingsKey{std::nullopt, host::RunKeyNotice{std::move(advice.text), advice.asked_again}}));
    if (!advice.asked_again) stop_following(p);
}

using WeakProgress = std::weak_ptr<SetupProgress>;

// One look at the keychain that shows no prompt, unless one is on its way.
void look_again(const AppHandle& app, const std::shared_ptr<SetupProgress>& p) {
    if (!p->following || p->retry || app.core()->exiting.load()) return;
    auto store = std::make_shared<SecretServiceStore>(app.identifier(), KEY_ACCOUNT, SecretServiceStore::PROBE, false);
    p->retry = KeyLookup::start(
        std::move(store), 2 * SecretServiceStore::PROBE, std::chrono::milliseconds(0), g_main_context_default(),
        [app, weak = WeakProgress(p)](KeyWait wait) {
            auto p = weak.lock();
            if (!p) return;
            p->retry.reset();
            keychain_answered(app, *p, std::move(wait));
        },
        nullptr, copy_key(*p->run_key));
}

struct Follower {
    AppHandle app;
    WeakProgress progress;
    void look() const {
        if (auto p = progress.lock()) look_again(app, p);
    }
};

void follow_keychain(const AppHandle& app, const std::shared_ptr<SetupProgress>& p) {
    p->following = true;
    auto free_follower = [](gpointer f) { delete static_cast<Follower*>(f); };
    p->name_watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer f) { static_cast<Follower*>(f)->look(); }, nullptr,
        new Follower{app, p}, free_follower);
    p->retry_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(keychain_retry().count()),
        [](gpointer f) -> gboolean {
            static_cast<Follower*>(f)->look();
            return G_SOURCE_CONTINUE;
        },
        new Follower{app, p}, free_follower);
}

// The set-up from the settings key on, once the keychain has answered or its wait is over and
// host.json has been read.
std::expected<void, std::string> finish_setup(AppHandle& app, SetupFound found, SetupProgress& p) {
    KeyWait& wait = *p.key;
    say_why_no_key(wait);
    app.state().manage(KeyOrigin{wait.key.has_value()});
    const bool on_run_key = !wait.key;

    // 6. The event channel: one sending end for the host, one for the handle.
    auto [events, receiver] = host::event_channel();
    host::HostHandle handle(events);

    // 7 to 9. host.json, the topology revision, the host and its loop (detached); the state
    // listener keeps its own copy of the application handle.
    host::HostSetup hs;
    hs.saved = std::move(p.saved->saved);
    hs.settings_unread = std::move(p.saved->unread);
    hs.relay_url = found.relay_url;
    hs.web_url = found.web_url;
    hs.settings_path = found.settings_path;
    hs.version = found.version;
    std::optional<RunKeyAdvice> advice;
    if (on_run_key) {
        advice = run_key_advice(wait);
        hs.key = copy_key(*p.run_key);
        hs.run_key = host::RunKeyNotice{advice->text, advice->asked_again};
    } else {
        hs.key = std::move(wait.key);
    }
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
    p.host = handle;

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

// Ends the set-up once both the keychain's part and host.json are there.
void try_finish(AppHandle app, const std::shared_ptr<SetupProgress>& progress, const SetupFound& found) {
    if (progress->over || !progress->key || !progress->saved) return;
    if (app.core()->exiting.load() || QUITTING.load()) return;  // the program ends meanwhile
    progress->over = true;
    const bool on_run_key = !progress->key->key;
    const auto advice = run_key_advice(*progress->key);
    auto r = finish_setup(app, found, *progress);
    if (!r) {
        app.core()->setup_failed(r.error());
        return;
    }
    // The lookup goes on only where its wait ended without an answer.
    if (progress->lookup && progress->lookup->over()) progress->lookup.reset();
    if (on_run_key && advice.asked_again) follow_keychain(app, progress);
    else if (auto l = std::exchange(progress->lookup, nullptr)) l->abandon();
    auto then = std::move(progress->then);
    for (auto& f : then) f();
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
    auto found = std::make_shared<SetupFound>();
    found->settings_path = folder / std::string(host::SETTINGS_FILE);

    // 3, 4. Base addresses and version.
    found->relay_url = env_url("QUINTAVEL_RELAY_URL", build_config::relay_url, build_config::relay_url);
    found->web_url = env_url("QUINTAVEL_WEB_URL", build_config::web_url, build_config::web_url);
    found->version = std::string(app_config().version);

    // 5. The settings key; without one the host seals under the run key, and standard error says
    // why. A keychain that does not answer in time gives none now; its answer is taken when it
    // comes. The main loop runs while the keychain is asked; the rest of the set-up follows its
    // answer. A signal meanwhile ends the program as at any other time (the exit abandons the
    // lookup).
    auto progress = std::make_shared<SetupProgress>();
    app.state().manage(progress);
    progress->run_key = seal::Key::random();
    auto on_key = [app, found, weak = WeakProgress(progress)](KeyWait wait) {
        auto p = weak.lock();
        if (!p) return;
        p->key = std::move(wait);
        try_finish(app, p, *found);
    };
    auto on_late = [app, found, weak = WeakProgress(progress)](KeyWait wait) {
        auto p = weak.lock();
        if (!p) return;
        p->lookup.reset();
        if (p->over) return keychain_answered(app, *p, std::move(wait));
        p->key = std::move(wait);  // in before host.json: the set-up takes it
        try_finish(app, p, *found);
    };
    progress->lookup = KeyLookup::start(std::make_shared<SecretServiceStore>(app.identifier(), KEY_ACCOUNT),
                                        keychain_wait(), KEYCHAIN_NOTICE, g_main_context_default(), std::move(on_key),
                                        std::move(on_late), copy_key(*progress->run_key));

    // 7. host.json, read on a thread of its own: a slow disk holds nothing else. Its answer comes
    // back on the main loop; at the program's end the thread is left to itself.
    std::thread([app, found, weak = WeakProgress(progress)] {
        auto saved = std::make_shared<host::SettingsLoad>(host::load_settings_file(found->settings_path));
        app.post_main([app, found, weak, saved] {
            auto p = weak.lock();
            if (!p || p->saved) return;
            p->saved = std::move(*saved);
            try_finish(app, p, *found);
        });
    }).detach();
    return {};
}

void on_run_event(const AppHandle& app, const RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::Exit:
            // Ending while the keychain is still asked: nobody waits for its answer.
            if (auto p = app.state().get<std::shared_ptr<SetupProgress>>(); p && *p) stop_following(**p);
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
