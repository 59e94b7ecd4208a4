#pragma once
// The status item: its status lines (built from the host's state, compared under a lock), its
// title and its menu. The lines and the menu are pure values; `StatusIcon` puts them on an
// AppIndicator (StatusNotifierItem) on the main thread.
#include "app/shell.hpp"
#include "host/status.hpp"
#include "x32/types.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

// What the status item shows of a state.
struct TrayInput {
    x32::DeskStatus desk = x32::DeskStatus::Closed;
    std::optional<x32::DeskInfo> info;
    host::RelayStatus relay = host::RelayStatus::Idle;
    std::uint32_t clients = 0;
    host::UpdateStatus update;
    bool open_at_login = false;
};

struct TrayLines {
    std::string desk;
    std::string relay;
    std::optional<std::string> update;  // only while an update is ready
    std::string change;                 // "openAtLogin=..." (never shown)
    // Desk line, relay line, the update line when present, the change line.
    std::vector<std::string> comparison() const;
    std::string tooltip() const;
};

std::string desk_line(x32::DeskStatus status, const std::optional<x32::DeskInfo>& info);
std::string musicians_text(std::uint32_t clients);
std::string relay_line(host::RelayStatus status, std::uint32_t clients);
TrayLines tray_lines(const TrayInput& in);

struct MenuEntry {
    enum class Kind { Item, Check, Separator };
    Kind kind;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    bool operator==(const MenuEntry&) const = default;
};
// The menu in order: the two status lines, separator, "show", the update entry while one is
// ready, separator, the "openAtLogin" check item, "quit".
std::vector<MenuEntry> tray_menu(const TrayLines& lines, bool open_at_login);

// The status item on the desktop (main thread only).
class StatusIcon {
public:
    using MenuHandler = std::function<void(const std::string& id)>;
    // Fails when the icon does not decode.
    static std::expected<std::shared_ptr<StatusIcon>, std::string> create(const std::string& id,
                                                                         const std::string& title,
                                                                         MenuHandler on_menu);
    ~StatusIcon();
    void set_title(const std::string& title);
    void set_menu(const std::vector<MenuEntry>& entries);
    const std::vector<MenuEntry>& menu() const { return entries_; }
    const std::string& title() const { return title_; }
    int menu_builds() const { return builds_; }

private:
    StatusIcon() = default;
    void* indicator_ = nullptr;  // AppIndicator*
    void* gtk_menu_ = nullptr;   // GtkMenu*
    MenuHandler on_menu_;
    std::vector<MenuEntry> entries_;
    std::string title_;
    int builds_ = 0;
};

// The record registered in the state registry: the icon and the lines last shown.
struct Tray {
    std::shared_ptr<StatusIcon> icon;
    // What the main thread is to show next: the title and menu of the latest lines.
    struct Shown {
        std::string title;
        std::vector<MenuEntry> menu;
    };
    struct Lines {
        std::mutex m;
        std::vector<std::string> shown;
        std::optional<Shown> pending;  // replaced by later lines until the main thread takes it
        bool posted = false;           // a main-thread job to take it is on its way
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

// Brings the status item up to date with a state: compares the lines under the lock and, when
// they changed, hands the new title and menu to the main thread without waiting (the latest
// lines win; at most one job is on its way). Gives whether the lines changed.
bool update_tray(const AppHandle& app, const Tray& tray, const TrayInput& in);

// The menu handler: "show", "quit", "openAtLogin", "installUpdate"; other ids do nothing.
void on_tray_menu_event(const AppHandle& app, const std::string& id);

}  // namespace app
