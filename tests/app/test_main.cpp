// velmor-host-test: the real program with a test hook on the session bus. Only this test build
// carries it; the release program has none of it.
//
// Object /net/velmor/host/Test, interface net.velmor.host.Test, on the application's own bus name:
//   Eval(s body) -> (s json)        runs `body` as an async function in the main window's page
//   Window() -> (b exists, b visible)
//   Close()                          a close request on the main window, as its close button gives
//   Navigate(s uri)                  loads an address in the main window
//   Document() -> (s uri)            the address of the document the window shows
//   Snapshot(s path)                 writes the web view's picture as PNG
//   Tray() -> (s json)               the status item's title and menu as the shell built them
//   KeySource() -> (s)               "keychain" or "run"
//
// With VELMOR_TEST_UPDATE_ENDPOINT, VELMOR_TEST_UPDATE_PUBKEY and VELMOR_TEST_UPDATE_ROOTS (a PEM
// file of root authorities) set, it also runs the update task against that feed, its first check
// after VELMOR_TEST_UPDATE_FIRST_MS (500 ms unless set), so that a test can serve it a release.
// With VELMOR_TEST_UPDATE_HOLD_MS as well, the runtime thread is held that long while the
// release is verified, and the installation is exchanged near the end of the hold: as a runtime
// thread stuck in some long step would, while the page's calls pile up.
// VELMOR_TEST_KEYCHAIN_WAIT_MS shortens the set-up's wait for the keychain, and
// VELMOR_TEST_KEYCHAIN_RETRY_MS sets how often it is looked at again while on the run key.
#include "app/app.hpp"
#include "app/core/app_config.hpp"
#include "app/core/update_task.hpp"
#include "app/keychain.hpp"
#include "app/shell_core.hpp"
#include "app/tray.hpp"
#include "host/events.hpp"

#include <cairo.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <sstream>
#include <thread>

namespace {

const char* kXml = R"XML(<node>
  <interface name="net.velmor.host.Test">
    <method name="Eval"><arg type="s" name="body" direction="in"/><arg type="s" name="json" direction="out"/></method>
    <method name="Window"><arg type="b" name="exists" direction="out"/><arg type="b" name="visible" direction="out"/></method>
    <method name="Close"/>
    <method name="Navigate"><arg type="s" name="uri" direction="in"/></method>
    <method name="Document"><arg type="s" name="uri" direction="out"/></method>
    <method name="Snapshot"><arg type="s" name="path" direction="in"/></method>
    <method name="Tray"><arg type="s" name="json" direction="out"/></method>
    <method name="KeySource"><arg type="s" name="source" direction="out"/></method>
  </interface>
</node>)XML";

app::AppHandle g_app;

app::WebWindow* main_window() { return g_app.core()->find_window(app::MAIN_WINDOW); }

void fail(GDBusMethodInvocation* inv, const std::string& why) {
    g_dbus_method_invocation_return_dbus_error(inv, "net.velmor.host.Test.Error", why.c_str());
}

void on_eval_done(GObject* src, GAsyncResult* res, gpointer p) {
    auto* inv = static_cast<GDBusMethodInvocation*>(p);
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!v) {
        fail(inv, err ? err->message : "evaluation failed");
        if (err) g_error_free(err);
        return;
    }
    char* json = jsc_value_to_json(v, 0);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", json ? json : "null"));
    g_free(json);
    g_object_unref(v);
}

void on_snapshot_done(GObject* src, GAsyncResult* res, gpointer p) {
    auto* inv = static_cast<GDBusMethodInvocation*>(p);
    GError* err = nullptr;
    cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!s) {
        fail(inv, err ? err->message : "no snapshot");
        if (err) g_error_free(err);
        return;
    }
    auto* path = static_cast<char*>(g_object_get_data(G_OBJECT(inv), "path"));
    cairo_status_t st = cairo_surface_write_to_png(s, path);
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS)
        fail(inv, cairo_status_to_string(st));
    else
        g_dbus_method_invocation_return_value(inv, nullptr);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
    std::string m = method;
    app::WebWindow* w = main_window();
    if (m == "Window") {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(bb)", w != nullptr, w != nullptr && gtk_widget_get_visible(w->window)));
        return;
    }
    if (m == "KeySource") {
        auto origin = g_app.state().get<app::KeyOrigin>();
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(s)", origin && origin->keychain ? "keychain" : "run"));
        return;
    }
    if (m == "Tray") {
        auto tray = g_app.state().get<app::Tray>();
        nlohmann::json j = nlohmann::json::object();
        if (tray && tray->icon) {
            j["title"] = tray->icon->title();
            j["builds"] = tray->icon->menu_builds();
            auto& items = j["menu"] = nlohmann::json::array();
            for (const auto& e : tray->icon->menu()) {
                const char* kind = e.kind == app::MenuEntry::Kind::Separator ? "separator"
                                   : e.kind == app::MenuEntry::Kind::Check   ? "check"
                                                                             : "item";
                items.push_back({{"kind", kind}, {"id", e.id}, {"text", e.text}, {"enabled", e.enabled},
                                 {"checked", e.checked}});
            }
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", j.dump().c_str()));
        return;
    }
    if (!w) {
        fail(inv, "there is no main window");
        return;
    }
    if (m == "Eval") {
        const gchar* body = nullptr;
        g_variant_get(params, "(&s)", &body);
        webkit_web_view_call_async_javascript_function(w->view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_eval_done, inv);
    } else if (m == "Close") {
        gtk_window_close(GTK_WINDOW(w->window));
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Navigate") {
        const gchar* uri = nullptr;
        g_variant_get(params, "(&s)", &uri);
        webkit_web_view_load_uri(w->view, uri);
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Document") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", w->committed_uri.c_str()));
    } else if (m == "Snapshot") {
        const gchar* path = nullptr;
        g_variant_get(params, "(&s)", &path);
        g_object_set_data_full(G_OBJECT(inv), "path", g_strdup(path), g_free);
        webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot_done, inv);
    } else {
        fail(inv, "unknown method " + m);
    }
}

// The program's update task against the feed the environment names; nothing unless all three are
// set.
void start_test_updates(const app::AppHandle& a) {
    const char* endpoint = std::getenv("VELMOR_TEST_UPDATE_ENDPOINT");
    const char* pubkey = std::getenv("VELMOR_TEST_UPDATE_PUBKEY");
    const char* roots_file = std::getenv("VELMOR_TEST_UPDATE_ROOTS");
    if (!endpoint || !pubkey || !roots_file) return;
    auto registered = a.state().get<host::HostHandle>();
    if (!registered) return;
    std::ifstream in(roots_file, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
        std::fprintf(stderr, "velmor-host-test: cannot read the update roots %s\n", roots_file);
        return;
    }
    app::AppConfig config = app::app_config();
    config.updater.endpoints = {endpoint};
    config.updater.pubkey = pubkey;
    app::UpdateTaskSetup setup;
    setup.roots_pem = pem.str();
    setup.timings.first_check = std::chrono::milliseconds(500);
    setup.timings.period = std::chrono::hours(1);
    if (const char* ms = std::getenv("VELMOR_TEST_UPDATE_FIRST_MS")) {
        char* end = nullptr;
        long v = std::strtol(ms, &end, 10);
        if (end != ms && *end == '\0' && v >= 0) setup.timings.first_check = std::chrono::milliseconds(v);
    }
    if (const char* ms = std::getenv("VELMOR_TEST_UPDATE_HOLD_MS")) {
        auto hold = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
        setup.verify = [ex = a.runtime(), hold](const updater::PublicKey& key, int fd, std::string_view sig) {
            // A job on the runtime thread that sleeps; where the check itself runs on that thread,
            // the check sleeps in its place.
            enum { Waiting, Holding, Dropped };
            auto state = std::make_shared<std::atomic<int>>(Waiting);
            boost::asio::post(ex, [state, hold] {
                int waiting = Waiting;
                if (state->compare_exchange_strong(waiting, Holding)) std::this_thread::sleep_for(hold);
            });
            std::fprintf(stderr, "velmor-host-test: holding the runtime thread for %lld ms\n",
                         static_cast<long long>(hold.count()));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (state->load() == Waiting && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int waiting = Waiting;
            if (state->compare_exchange_strong(waiting, Dropped))
                std::this_thread::sleep_for(hold);  // this is the runtime thread
            else
                std::this_thread::sleep_for(hold - std::min(hold, std::chrono::milliseconds(300)));
            return updater::verify_fd(key, fd, sig);
        };
    }
    app::spawn_update_task(config, a.runtime(), *registered, std::move(setup));
}

void install_hook(const app::AppHandle& a) {
    g_app = a;
    start_test_updates(a);
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(a.core()->gtk));
    if (!bus) return;  // no session bus: nothing to talk to
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/net/velmor/host/Test", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
}

}  // namespace

int main(int argc, char** argv) {
    app::set_after_setup_hook(install_hook);
    if (const char* ms = std::getenv("VELMOR_TEST_KEYCHAIN_WAIT_MS"))
        app::set_keychain_wait(std::chrono::milliseconds(std::strtol(ms, nullptr, 10)));
    if (const char* ms = std::getenv("VELMOR_TEST_KEYCHAIN_RETRY_MS"))
        app::set_keychain_retry(std::chrono::milliseconds(std::strtol(ms, nullptr, 10)));
    return app::run(argc, argv);
}
