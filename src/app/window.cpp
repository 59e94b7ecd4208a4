// The main window: built with fixed settings, shown on request, hidden on close while the
// application is not quitting, and kept on the embedded page by the navigation filter.
#include "app/app.hpp"
#include "app/app_icon.hpp"
#include "app/assets.hpp"
#include "app/shell_core.hpp"

#include <glib.h>

#include <cctype>

namespace app {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

NavigationDecision navigation_decision(std::string_view uri) {
    GUri* u = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!u) return {Navigation::Refuse, {}};
    std::string scheme = lower(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "");
    std::string host = lower(g_uri_get_host(u) ? g_uri_get_host(u) : "");
    char* text = g_uri_to_string(u);
    std::string normalised = text ? text : "";
    g_free(text);
    g_uri_unref(u);
    if (scheme == ASSET_SCHEME) return {Navigation::Allow, normalised};
    if (host == std::string(ASSET_SCHEME) + ".localhost") return {Navigation::Allow, normalised};
    if (host == "localhost") return {Navigation::Allow, normalised};
    if (scheme == "http" || scheme == "https") return {Navigation::OpenInBrowser, normalised};
    return {Navigation::Refuse, {}};
}

bool navigation_filter(std::string_view uri) {
    auto d = navigation_decision(uri);
    if (d.kind == Navigation::Allow) return true;
    if (d.kind == Navigation::OpenInBrowser) {
        // The address is one argument of its own: no shell sees it.
        const gchar* argv[] = {"xdg-open", d.uri.c_str(), nullptr};
        GSpawnFlags flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr, nullptr, nullptr, nullptr);
    }
    return false;
}

std::expected<void, std::string> build_main_window(const AppHandle& app) {
    WindowSpec spec;
    spec.label = MAIN_WINDOW;
#ifdef VELMOR_DEV_SERVER
    spec.url = DEV_URL;
#else
    spec.url = ASSET_ROOT;
#endif
    spec.title = "velmor host";
    spec.width = 1180;
    spec.height = 780;
    spec.min_width = 980;
    spec.min_height = 660;
    spec.background = GdkRGBA{10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
    spec.init_script = BRIDGE_SCRIPT;
    spec.navigation = [](const std::string& uri) { return navigation_filter(uri); };
    spec.close_requested = [app] { return hide_on_close(app); };
    set_default_window_icon();
    auto w = app.core()->build_window(std::move(spec));
    if (!w) return std::unexpected(w.error());
    return {};
}

void show_main_window(const AppHandle& app) {
    // There is no Dock here: the activation policy has no counterpart, the window is enough.
    WebWindow* w = app.core()->find_window(MAIN_WINDOW);
    if (!w) {
        (void)build_main_window(app);
        return;
    }
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_deiconify(win);
    gtk_widget_show(w->window);
    gtk_window_present(win);
}

bool hide_on_close(const AppHandle& app) {
    if (QUITTING.load()) return false;
    if (WebWindow* w = app.core()->find_window(MAIN_WINDOW)) gtk_widget_hide(w->window);
    return true;
}

}  // namespace app
