/*
 * Turns the host's state into the status item's text and menu and shows them on an AppIndicator.
 * `tray_lines` builds the desk, relay, update and change lines. `update_tray` compares them with
 * the last accepted lines under the lock in `Tray::Lines`. When they differ, it stores a title and
 * menu as pending, and at most one main-thread job (`show_pending`) takes the latest.
 * `StatusIcon::create` writes the embedded icon to a runtime folder and starts the indicator with
 * an empty menu. `set_menu` then either rebuilds the menu or, when kinds and ids are unchanged,
 * updates the existing items in place.
 */
#include "app/tray.hpp"

#include "app/app.hpp"
#include "app/assets.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace app {

std::string desk_line(x32::DeskStatus status, const std::optional<x32::DeskInfo>& info) {
    switch (status) {
        case x32::DeskStatus::Closed: return "Desk not connected";
        case x32::DeskStatus::Connecting: return "Connecting to desk\u2026";
        case x32::DeskStatus::Online:
            if (info) return "Desk connected: " + info->model + " " + info->name;
            return "Desk connected";
        case x32::DeskStatus::Offline: return "Desk lost, reconnecting\u2026";
    }
    // Reached only for a value outside the enumerators, since every enumerator returns inside the
    // switch.
    return "Desk not connected";
}

std::string musicians_text(std::uint32_t clients) {
    // Only a count of exactly one takes the singular: 0 gives "0 musicians", 2 gives "2
    // musicians".
    if (clients == 1) return "1 musician";
    return std::to_string(clients) + " musicians";
}

std::string relay_line(host::RelayStatus status, std::uint32_t clients) {
    switch (status) {
        case host::RelayStatus::Idle: return "Not sharing";
        case host::RelayStatus::Connecting: return "Connecting to relay\u2026";
        case host::RelayStatus::Online: return "Sharing with " + musicians_text(clients);
        case host::RelayStatus::Offline: return "Relay lost, reconnecting\u2026";
        case host::RelayStatus::Replaced: return "Another copy of this app took over the room";
        case host::RelayStatus::Rejected: return "The relay no longer knows this room";
    }
    return "Not sharing";
}

TrayLines tray_lines(const TrayInput& in) {
    TrayLines l;
    l.desk = desk_line(in.desk, in.info);
    l.relay = relay_line(in.relay, in.clients);
    // Any other alternative of `update` leaves the line empty, so the menu gets no install entry.
    if (const auto* ready = std::get_if<host::UpdateReady>(&in.update)) l.update = "Restart to update to " + ready->version;
    // This line is never displayed, but it is part of the comparison. A change of `open_at_login`
    // alone therefore still counts as a change and reaches the check mark.
    l.change = std::string("openAtLogin=") + (in.open_at_login ? "true" : "false");
    return l;
}

// The order and count matter because `update_tray` compares the whole vector with `==`. With no
// update there are 3 strings; with a ready update there are 4.
std::vector<std::string> TrayLines::comparison() const {
    std::vector<std::string> v{desk, relay};
    if (update) v.push_back(*update);
    v.push_back(change);
    return v;
}

// This text becomes the indicator's title in `show_pending`; the update and change lines are left
// out.
std::string TrayLines::tooltip() const { return "velmor host\n" + desk + "\n" + relay; }

std::vector<MenuEntry> tray_menu(const TrayLines& lines, bool open_at_login) {
    using K = MenuEntry::Kind;
    std::vector<MenuEntry> m;
    // The two status lines are disabled, so they are shown but cannot be chosen.
    m.push_back({K::Item, "deskLine", lines.desk, false, false});
    m.push_back({K::Item, "relayLine", lines.relay, false, false});
    m.push_back({K::Separator, "", "", true, false});
    m.push_back({K::Item, "show", "Show velmor host", true, false});
    if (lines.update) m.push_back({K::Item, "installUpdate", *lines.update, true, false});
    m.push_back({K::Separator, "", "", true, false});
    m.push_back({K::Check, "openAtLogin", "Open at login", true, open_at_login});
    m.push_back({K::Item, "quit", "Quit (stops sharing)", true, false});
    return m;
}

// ---------------------------------------------------------------------------------------------
// StatusIcon

namespace {

// One record per non-separator item. `handler` points at the icon's `on_menu_`, and `checked` is
// the mark the host last published.
struct ItemData {
    StatusIcon::MenuHandler* handler;
    std::string id;
    bool checked;
};

void on_item_activate(GtkMenuItem* item, gpointer p) {
    auto* d = static_cast<ItemData*>(p);
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        // The mark follows the host's state, not the click: put it back until the host publishes.
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activate), p);
        // Blocking keeps the reset from re-entering this handler and reporting a second click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), d->checked);
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activate), p);
    }
    // The id is reported after the reset; an empty handler is skipped.
    if (d->handler && *d->handler) (*d->handler)(d->id);
}

// The icon goes to a folder of its own, where the indicator's host finds it by name.
std::expected<std::string, std::string> icon_folder(std::string_view png) {
    GError* err = nullptr;
    GInputStream* s = g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr);
    GdkPixbuf* pb = gdk_pixbuf_new_from_stream(s, nullptr, &err);
    g_object_unref(s);
    if (!pb) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return std::unexpected("the status item's icon does not decode: " + msg);
    }
    // The decoded image serves only this check; the original bytes are what gets written.
    bool rgba = gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4;
    g_object_unref(pb);
    if (!rgba) return std::unexpected(std::string("the status item's icon is not RGBA"));
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "net.velmor.host" / "icons";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The file name matches the icon name given to `app_indicator_new_with_path`, so the host
    // finds it in this folder.
    std::ofstream out(dir / "velmor-host-tray.png", std::ios::binary | std::ios::trunc);
    out.write(png.data(), std::streamsize(png.size()));
    return dir.string();
}

}  // namespace

std::expected<std::shared_ptr<StatusIcon>, std::string> StatusIcon::create(const std::string& id,
                                                                          const std::string& title,
                                                                          MenuHandler on_menu) {
    const EmbeddedFile* icon = find_in(embedded_icons(), "/velmor-host-tray.png");
    if (!icon) return std::unexpected(std::string("the status item's icon is missing"));
    auto folder = icon_folder(icon->bytes);
    if (!folder) return std::unexpected(folder.error());
    // Plain `new` because the constructor is private and `make_shared` cannot reach it.
    std::shared_ptr<StatusIcon> s(new StatusIcon());
    s->on_menu_ = std::move(on_menu);
    // Where no tray host (StatusNotifierWatcher) is running, the item stays silently unseen. The
    // library's own fallback to an XEmbed icon is switched off: it was seen to crash at start.
    if (auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE))) {
        klass->fallback = nullptr;
        klass->unfallback = nullptr;
    }
    AppIndicator* ind = app_indicator_new_with_path(id.c_str(), "velmor-host-tray",
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
    if (!ind) return std::unexpected(std::string("the status item could not be created"));
    s->indicator_ = ind;
    app_indicator_set_icon_full(ind, "velmor-host-tray", "velmor host");
    // The indicator shows only with a menu: an empty one until the host first publishes.
    GtkWidget* menu = gtk_menu_new();
    // Sinking the floating reference gives the icon its own reference, released in the destructor
    // or when `set_menu` replaces the menu.
    g_object_ref_sink(menu);
    s->gtk_menu_ = menu;
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    s->set_title(title);
    return s;
}

// Releases the references the icon took in `create` and `set_menu`.
StatusIcon::~StatusIcon() {
    if (gtk_menu_) g_object_unref(gtk_menu_);
    if (indicator_) g_object_unref(indicator_);
}

void StatusIcon::set_title(const std::string& title) {
    title_ = title;
    // The indicator has no tooltip; its title is where hosts show such a text.
    app_indicator_set_title(static_cast<AppIndicator*>(indicator_), title.c_str());
}

namespace {

// Texts, enabled states and marks may differ; only length, kind and id per position count. A new
// musicians' count changes only text, so it matches. A ready update inserts `installUpdate`, so
// the length differs and the menu is rebuilt.
bool same_layout(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const MenuEntry& x, const MenuEntry& y) { return x.kind == y.kind && x.id == y.id; });
}

// Gives the items of `menu` the texts, marks and states of `entries` (of the same layout). The
// indicator's menu exporter follows each item's properties, so nothing is built anew: a menu
// replaced for every new musicians' count cost the exporter more with every replacement.
void update_items(GtkWidget* menu, const std::vector<MenuEntry>& entries) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    GList* c = children;
    for (const auto& e : entries) {
        // A menu with fewer children than entries stops here; the remaining entries are left
        // unapplied.
        if (!c) break;
        GtkWidget* item = GTK_WIDGET(c->data);
        c = c->next;
        // The child pointer has already advanced, so separators keep the entries and children
        // aligned.
        if (e.kind == MenuEntry::Kind::Separator) continue;
        // Each property is set only when it differs, so an unchanged item is left as it is.
        if (e.text != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) gtk_menu_item_set_label(GTK_MENU_ITEM(item), e.text.c_str());
        if (gtk_widget_get_sensitive(item) != e.enabled) gtk_widget_set_sensitive(item, e.enabled);
        if (e.kind == MenuEntry::Kind::Check) {
            auto* d = static_cast<ItemData*>(g_object_get_data(G_OBJECT(item), "velmor-item"));
            // Storing the new mark first means a later click resets the item to the newly
            // published state.
            if (d) d->checked = e.checked;
            // Setting the mark activates the item: that is no click of the user's.
            g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activate), d);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
            g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activate), d);
        }
    }
    g_list_free(children);
}

}  // namespace

void StatusIcon::set_menu(const std::vector<MenuEntry>& entries) {
    // `builds_ > 0` means a menu from here exists; the empty menu from `create` has no items, so
    // the first publish always builds.
    if (gtk_menu_ && builds_ > 0 && same_layout(entries, entries_)) {
        update_items(static_cast<GtkWidget*>(gtk_menu_), entries);
        entries_ = entries;
        // In-place updates count as builds too, as `menu_builds` reports.
        ++builds_;
        return;
    }
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& e : entries) {
        GtkWidget* item = nullptr;
        switch (e.kind) {
            case MenuEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
            case MenuEntry::Kind::Item: item = gtk_menu_item_new_with_label(e.text.c_str()); break;
            case MenuEntry::Kind::Check:
                item = gtk_check_menu_item_new_with_label(e.text.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
                break;
        }
        // Only a kind outside the enumerators gives no item; the half-built menu is dropped and
        // the current one stays.
        if (!item) {
            g_object_unref(menu);
            return;
        }
        gtk_widget_set_sensitive(item, e.enabled);
        if (e.kind != MenuEntry::Kind::Separator) {
            auto* d = new ItemData{&on_menu_, e.id, e.checked};
            // The destroy notify frees the record when the handler goes away with its item, so
            // each item owns exactly one record.
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), d,
                                  [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
            // `update_items` finds the record through this key to update `checked`.
            g_object_set_data(G_OBJECT(item), "velmor-item", d);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The indicator is switched to the new menu before the old one is released.
    app_indicator_set_menu(static_cast<AppIndicator*>(indicator_), GTK_MENU(menu));
    if (gtk_menu_) g_object_unref(gtk_menu_);
    gtk_menu_ = menu;
    entries_ = entries;
    ++builds_;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Main thread: shows what is pending, if anything.
void show_pending(const std::shared_ptr<StatusIcon>& icon, Tray::Lines& lines) {
    std::optional<Tray::Shown> next;
    {
        std::lock_guard lk(lines.m);
        // `posted` is cleared together with taking the pending value. Lines handed over after this
        // point post a new job instead of being lost.
        lines.posted = false;
        next = std::exchange(lines.pending, std::nullopt);
    }
    // Nothing pending or no icon: there is nothing to show.
    if (!next || !icon) return;
    icon->set_title(next->title);
    icon->set_menu(next->menu);
}

}  // namespace

bool update_tray(const AppHandle& app, const Tray& tray, const TrayInput& in) {
    TrayLines lines = tray_lines(in);
    std::vector<std::string> cmp = lines.comparison();
    {
        std::lock_guard lk(tray.lines->m);
        // Unchanged lines post nothing, and the call gives false.
        if (tray.lines->shown == cmp) return false;
        // Comparisons are against the lines last accepted, which may not have been displayed yet.
        tray.lines->shown = std::move(cmp);
    }
    // The host loop is the only caller: nobody else hands over lines in between.
    Tray::Shown next{lines.tooltip(), tray_menu(lines, in.open_at_login)};
    bool post = false;
    {
        std::lock_guard lk(tray.lines->m);
        tray.lines->pending = std::move(next);
        // Only the caller that turns `posted` from false to true posts a job. For three quick
        // updates from another thread, the first posts, the next two only replace `pending`, and
        // the job shows the third.
        post = !std::exchange(tray.lines->posted, true);
    }
    if (!post) return true;  // the job on its way shows these lines
    if (app.on_main_thread()) {
        // On the main thread the lines are shown at once, and `show_pending` clears `posted`
        // itself.
        show_pending(tray.icon, *tray.lines);
    } else {
        // The shared pointers keep the icon and the lines alive until the job runs, even if the
        // `Tray` record goes away.
        app.post_main([icon = tray.icon, lines = tray.lines] { show_pending(icon, *lines); });
    }
    return true;
}

}  // namespace app
