#pragma once
// Inside the thin shell: the GTK objects behind `AppHandle` (main thread only, unless a member says
// otherwise).
#include "app/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

namespace app {

// How a web-view window is built.
struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    GdkRGBA background{0, 0, 0, 1};
    std::string init_script;  // runs in the main frame of every document, before the page
    // Called before each navigation with the address; true allows it.
    std::function<bool(const std::string& uri)> navigation;
    // Called on a close request; true prevents the close.
    std::function<bool()> close_requested;
};

struct WebWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The address of the document the view shows now (updated when a load commits): the shell
    // trusts calls and sends events only while this is a document of its own.
    std::string committed_uri;
    WindowSpec spec;
    // Events: the sequence number of the payload last handed to this view, by event, and whether
    // an evaluation is still running in it (one at a time, so the web process never queues more).
    std::map<std::string, std::uint64_t> delivered;
    bool evaluating = false;
    // The primary button's last press on the view, as GTK saw it. A window move that the page
    // asks for is armed only while that press is still held, and begins once the pointer has
    // moved past the drag threshold, from the press's own position.
    struct Press {
        bool held = false;
        bool armed = false;
        double x_root = 0, y_root = 0;
    } press;
};

// Events on their way to the pages. Each event keeps only its latest payload: a later one
// replaces one not yet delivered, so a sender never waits and nothing piles up however fast it
// emits. At most one drain is posted to the main thread at a time.
struct EventOutbox {
    struct Payload {
        std::uint64_t seq = 0;
        std::shared_ptr<const std::string> json;
    };
    std::mutex m;
    std::map<std::string, Payload> latest;
    std::uint64_t seq = 0;
    bool drain_posted = false;
};

struct ShellCore : std::enable_shared_from_this<ShellCore> {
    Context context;
    std::vector<std::string> args;
    std::string program;  // the program's own path, resolved at start (a restart runs it again)
    GtkApplication* gtk = nullptr;
    std::unique_ptr<rt::Runtime> runtime;
    StateRegistry registry;
    InvokeHandler invoke;
    SetupStep setup;
    SingleInstanceHandler single_instance;
    RunEventHandler on_event;
    std::thread::id main_thread;
    std::string token;  // secret per run that the page API sends with every call

    // Set when the exit begins (read from any thread).
    std::atomic<bool> exiting{false};

    int exit_code = 0;
    bool restart = false;
    bool set_up = false;
    // The single-instance lock file, held while this copy runs. A copy that is ending writes
    // INSTANCE_ENDING into it and gives up its bus name, so that a launch meanwhile waits for
    // the lock instead of asking a copy that no longer answers.
    int lock_fd = -1;

    std::map<std::string, std::unique_ptr<WebWindow>> windows;
    EventOutbox outbox;  // from any thread

    WebWindow* find_window(const std::string& label);
    std::expected<WebWindow*, std::string> build_window(WindowSpec spec);
    void handle_message(WebWindow* w, WebKitScriptMessageReply* reply, JSCValue* value);
    void begin_exit(std::optional<int> code);
    // The set-up step failed (at once or once the keychain answered): said, and the program ends
    // with status 1.
    void setup_failed(const std::string& why);
    // Hands each window whose view is free the latest payloads it has not had yet.
    void drain_events();
    // This copy is ending: the lock file says so and the bus name is given up (see lock_fd).
    void announce_ending();
    // The display has gone (the session ended, the X server stopped): the exit's own steps run
    // (the host's last save within its bound, or the line that says it was not made), then the
    // process ends. Never returns.
    [[noreturn]] void display_lost();
};

// What an ending copy writes into the lock file.
inline constexpr std::string_view INSTANCE_ENDING = "ending\n";
// How long a launch waits for an ending copy to end: its quit waits at most a second for the
// host and five more for the last save.
inline constexpr std::chrono::seconds INSTANCE_ENDING_WAIT{15};

// The page API script the shell injects ahead of every initialization script.
std::string page_api_script(const std::string& token);

}  // namespace app
