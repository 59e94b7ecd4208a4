// The thin shell: GtkApplication, run events, main-thread hand-over, page calls and events.
#include "app/app.hpp"
#include "app/assets.hpp"
#include "app/core/program_path.hpp"
#include "app/shell_core.hpp"
#include "rt/log.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace app {

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

// The success text is spliced in unescaped as already-serialized JSON, so ok_json "42" gives
// {"ok":42}; without it, an object with key "err" is built and an absent error becomes an empty
// string.
std::string wrap_answer(const std::optional<std::string>& ok_json, const std::optional<std::string>& error) {
    if (ok_json) return "{\"ok\":" + *ok_json + "}";
    return nlohmann::json{{"err", error.value_or("")}}.dump();
}

// Hands the text to the page as a JavaScript string, then drops the references that handle_message
// took on the reply and its context. It must run on the main thread and only once per native
// reply.
void answer_native(void* native, void* context, const std::string& text) {
    auto* reply = static_cast<WebKitScriptMessageReply*>(native);
    auto* ctx = static_cast<JSCContext*>(context);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
}

}  // namespace

// Takes over one reference each on the native reply and on its context; whichever of answering or
// destruction comes first gives them back.
Reply::Reply(std::shared_ptr<ShellCore> core, void* native, void* context)
    : core_(std::move(core)), native_(native), context_(context) {}

// The source's native_ is nulled, so only the new object will answer the call.
Reply::Reply(Reply&& o) noexcept
    : core_(std::move(o.core_)), native_(std::exchange(o.native_, nullptr)),
      context_(std::exchange(o.context_, nullptr)), sink_(std::move(o.sink_)) {}

Reply& Reply::operator=(Reply&& o) noexcept {
    if (this != &o) {
        // The call this object still holds gets its error answer before being overwritten, so it
        // is not lost.
        if (native_) finish(std::nullopt, "the command ended without an answer");
        core_ = std::move(o.core_);
        native_ = std::exchange(o.native_, nullptr);
        context_ = std::exchange(o.context_, nullptr);
        sink_ = std::move(o.sink_);
    }
    return *this;
}

Reply::~Reply() {
    // A Reply dropped unanswered answers with an error, so a call does not stay unanswered when
    // its Reply goes out of scope.
    if (native_) finish(std::nullopt, "the command ended without an answer");
}

// Builds a reply routed to a C++ callback instead of a page. native_ points at the sink only as a
// non-null marker, because finish treats a non-null native_ as "not yet answered".
Reply Reply::to(Sink sink) {
    Reply r;
    r.sink_ = std::make_shared<Sink>(std::move(sink));
    r.native_ = r.sink_.get();  // marks it unanswered
    return r;
}

void Reply::ok(const nlohmann::json& value) { ok_raw(value.dump()); }
// json_text must already be valid JSON; it is inserted into the answer unchecked.
void Reply::ok_raw(std::string json_text) { finish(std::move(json_text), std::nullopt); }
void Reply::error(std::string text) { finish(std::nullopt, std::move(text)); }

// Exchanging native_ first makes answering happen at most once: a second call, or the destructor
// after an answer, returns at once. The sink is moved out before it is called, so the Reply is
// already cleared while the callback runs.
void Reply::finish(std::optional<std::string> ok_json, std::optional<std::string> error) {
    void* native = std::exchange(native_, nullptr);
    if (!native) return;
    if (sink_) {
        auto sink = std::move(sink_);
        (*sink)(std::move(ok_json), std::move(error));
        return;
    }
    void* context = std::exchange(context_, nullptr);
    std::string text = wrap_answer(ok_json, error);
    // A sink reply has no core_, but the sink branch has already returned before this point.
    AppHandle h(core_);
    // WebKit objects are only touched on the main thread. Elsewhere the answer is posted and keeps
    // its own copy of the text.
    if (h.on_main_thread()) {
        answer_native(native, context, text);
        return;
    }
    // Off the main thread: hand the answer over. Once the application exits nobody listens.
    h.post_main([native, context, text = std::move(text)] { answer_native(native, context, text); });
}

// ---------------------------------------------------------------------------------------------
// AppHandle

StateRegistry& AppHandle::state() const { return core_->registry; }
rt::Executor AppHandle::runtime() const { return core_->runtime->executor(); }
const std::string& AppHandle::identifier() const { return core_->context.identifier; }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
// main_thread is the id recorded in Builder::build, so this is true only on the thread that built
// the app.
bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }

// The function is moved to the heap and run once from the default main context, since the callback
// returns G_SOURCE_REMOVE. The destroy notify frees it when the source goes away, so every path
// frees the job.
void AppHandle::post_main(std::function<void()> f) const {
    auto* job = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Events coalesce: the outbox keeps only the latest payload per event name, stamped with a shared
// rising sequence. Only the first emit since the last drain posts a new drain. For example,
// emit("a",x) and then emit("a",y) before a drain give seq 1 and then 2, and the windows receive
// only y.
void AppHandle::emit(const std::string& event, std::string json_payload) const {
    auto core = core_;
    bool post = false;
    {
        std::lock_guard lk(core->outbox.m);
        // One counter serves all event names. Each window compares it against its own per-event
        // record of what it has been sent.
        core->outbox.latest[event] = {++core->outbox.seq, std::make_shared<const std::string>(std::move(json_payload))};
        post = !core->outbox.drain_posted;
        core->outbox.drain_posted = true;
    }
    if (!post) return;  // the drain already on its way takes this payload too
    // On the main thread the drain runs at once instead of waiting for a turn of the loop.
    if (on_main_thread())
        core->drain_events();
    else
        post_main([core] { core->drain_events(); });
}

// Posted even when called on the main thread, so begin_exit never runs inside the caller's own
// stack frame.
void AppHandle::exit(int code) const {
    auto core = core_;
    post_main([core, code] { core->begin_exit(code); });
}

// Sets the flag that run_app reads after the loop ends to re-execute the program with the same
// arguments.
void AppHandle::restart() const {
    auto core = core_;
    post_main([core] {
        core->restart = true;
        core->exit_code = 0;
        core->begin_exit(0);
    });
}

// ---------------------------------------------------------------------------------------------
// ShellCore

WebWindow* ShellCore::find_window(const std::string& label) {
    // Returns null once a window has been destroyed, because on_destroy erases its entry.
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void ShellCore::begin_exit(std::optional<int> code) {
    // Becomes a no-op once exiting is set, whether by shutdown, display_lost, setup_failed or the
    // end of run_app. A null code keeps the exit_code already stored.
    if (exiting.load()) return;
    if (code) exit_code = *code;
    if (on_event) on_event(AppHandle(shared_from_this()), RunEvent{RunEvent::Kind::ExitRequested, code});
    // Every window gets its close request; the close handler lets it go once quitting.
    std::vector<GtkWidget*> ws;
    // The widgets are collected first because closing a window can destroy it, and on_destroy then
    // erases it from the windows map during iteration.
    for (auto& [label, w] : windows) ws.push_back(w->window);
    for (auto* w : ws) gtk_window_close(GTK_WINDOW(w));
    // Ends g_application_run even though on_command_line holds the application.
    g_application_quit(G_APPLICATION(gtk));
}

// Marks this copy as ending, so a new launch waits in take_instance_lock instead of reporting
// "already running". It also releases the bus name, so the next launch becomes the primary instead
// of forwarding its command line here. The bus call blocks for at most 1000 ms, and its error is
// ignored.
void ShellCore::announce_ending() {
    if (lock_fd >= 0) {
        // The file is truncated first so that no older bytes trail the mark; holder_ending accepts
        // only an exact-length match.
        if (::ftruncate(lock_fd, 0) != 0 ||
            ::pwrite(lock_fd, INSTANCE_ENDING.data(), INSTANCE_ENDING.size(), 0) != static_cast<ssize_t>(INSTANCE_ENDING.size())) {
            // Without the mark a launch meanwhile says that this copy is running, as before.
        }
    }
    GDBusConnection* bus = gtk ? g_application_get_dbus_connection(G_APPLICATION(gtk)) : nullptr;
    if (!bus) return;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "ReleaseName", g_variant_new("(s)", context.identifier.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (r) g_variant_unref(r);
}

// Reached from the Xlib I/O error handler, so it must not return; _exit skips destructors and
// atexit handlers. exchange(true) lets the exit events run at most once. If an exit was already
// under way, its stored code is used; otherwise the status is 0.
void ShellCore::display_lost() {
    std::fprintf(stderr, "The display has gone: %s is ending.\n", context.product_name.c_str());
    int status = exit_code;
    if (!exiting.exchange(true)) {
        // As an exit the shell asks for by itself: QUITTING set, then the exit's steps.
        announce_ending();
        AppHandle h(shared_from_this());
        if (on_event) {
            on_event(h, RunEvent{RunEvent::Kind::ExitRequested, std::nullopt});
            on_event(h, RunEvent{RunEvent::Kind::Exit, std::nullopt});
        }
        status = 0;
    }
    // _exit does not flush stdio or the log buffers, so both are flushed here.
    rt::flush_log();
    std::fflush(stderr);
    ::_exit(status);
}

// Releases the hold taken in on_command_line so the application can end, and sets exiting so that
// later begin_exit calls do nothing. No exit-request event is sent for this path.
void ShellCore::setup_failed(const std::string& why) {
    if (exiting.load()) return;
    std::fprintf(stderr, "%s could not start: %s\n", context.product_name.c_str(), why.c_str());
    exit_code = 1;
    exiting = true;
    g_application_release(G_APPLICATION(gtk));
    g_application_quit(G_APPLICATION(gtk));
}

namespace {

// Signal user data that looks the window up again by label through a weak core on every callback.
// A callback arriving after the window or the core is gone therefore gets null instead of a
// dangling pointer.
struct WindowRef {
    std::weak_ptr<ShellCore> core;
    std::string label;
    WebWindow* get() const {
        auto c = core.lock();
        return c ? c->find_window(label) : nullptr;
    }
};

// Hands a list of [event, payload] pairs to the page's listeners. The payloads travel as one
// JSON text argument of a function that never changes, so the page compiles no script per event.
const std::string& deliver_script() {
    // A function body whose parameter "events" is supplied by the vardict key built in
    // drain_events. It acts only in a page served from the asset scheme that has the page API
    // object. It is built once per process.
    static const std::string body = "if (window.location.protocol === \"" + std::string(ASSET_SCHEME) +
                                    ":\" && window.__velmorShell) for (const [event, payload] of JSON.parse(events))"
                                    " window.__velmorShell.__emit(event, payload);";
    return body;
}

void on_delivered(GObject* view, GAsyncResult* result, gpointer p) {
    // Takes ownership of the WindowRef allocated in drain_events, so it is freed on every return.
    // The call's result and any error are ignored.
    std::unique_ptr<WindowRef> ref(static_cast<WindowRef*>(p));
    if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(v);
    auto core = ref->core.lock();
    WebWindow* w = ref->get();
    if (!core || !w) return;
    w->evaluating = false;
    // Clearing evaluating and draining again sends whatever was emitted while this delivery was in
    // flight.
    core->drain_events();
}

}  // namespace

// Runs on the main thread. The map is copied under the lock so that no WebKit call happens while
// the lock is held. drain_posted is cleared first, so any emit from this point on posts a drain of
// its own.
void ShellCore::drain_events() {
    std::map<std::string, EventOutbox::Payload> latest;
    {
        std::lock_guard lk(outbox.m);
        outbox.drain_posted = false;
        latest = outbox.latest;  // shares the payloads
    }
    for (auto& [label, w] : windows) {
        // A window with a delivery in flight is skipped; its on_delivered drains again later.
        if (w->evaluating) continue;  // the end of its delivery drains again
        std::string events;
        for (const auto& [event, payload] : latest) {
            // operator[] starts an unseen event at 0, and sequences start at 1, so a new window
            // receives every current event. For example, delivered 3 against seq 5 sends the
            // payload and records 5.
            std::uint64_t& delivered = w->delivered[event];
            if (delivered >= payload.seq) continue;
            // The event is marked sent before the trust check below, so events dropped for an
            // untrusted document are not held back for a later one.
            delivered = payload.seq;
            // Builds a JSON array of [name, payload] pairs with the payload inserted as raw JSON
            // text, for example [["a",1],["b",{}]].
            events += (events.empty() ? "[[" : ",[") + nlohmann::json(event).dump() + "," + *payload.json + "]";
        }
        // Events for a document the shell does not trust are dropped.
        if (events.empty() || !document_trusted(w->committed_uri)) continue;
        events += "]";
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(events.c_str()));
        // Set before the call starts, so a drain triggered meanwhile skips this window.
        w->evaluating = true;
        webkit_web_view_call_async_javascript_function(w->view, deliver_script().c_str(), -1,
                                                       g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                       on_delivered, new WindowRef{weak_from_this(), label});
    }
}

namespace {

// --- asset scheme ------------------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* req, gpointer) {
    // A file is looked up only when the host equals ASSET_HOST. Any other host, or a URI that does
    // not parse, finishes with a not-found error.
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    const EmbeddedFile* f = host == ASSET_HOST ? find_asset(path) : nullptr;
    if (!f) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file in the page: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // The stream wraps the embedded bytes directly, with no free function.
    GInputStream* s = g_memory_input_stream_new_from_data(f->bytes.data(), gssize(f->bytes.size()), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, gint64(f->bytes.size()));
    // Copied into a std::string so the call gets a NUL-terminated text.
    webkit_uri_scheme_response_set_content_type(resp, std::string(f->mime).c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(s);
}

void register_asset_scheme(ShellCore* core) {
    // Registered once per process on the default web context. Only the first caller's core is
    // passed as user data, and serve_asset does not read it.
    static bool done = false;
    if (done) return;
    done = true;
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, ASSET_SCHEME, serve_asset, core, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, ASSET_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, ASSET_SCHEME);
}

// --- web view signals ----------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    // Other decision types, such as responses, are left to WebKit's default handling by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* w = static_cast<WindowRef*>(p)->get();
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // A navigation is allowed only if the window has a navigation predicate and that predicate
    // approves the URI. Without a predicate, every navigation is refused.
    bool allow = w && w->spec.navigation && uri && w->spec.navigation(uri);
    // The window never opens windows of its own.
    if (allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        webkit_policy_decision_use(d);
    else
        webkit_policy_decision_ignore(d);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
    auto* w = static_cast<WindowRef*>(p)->get();
    if (!w) return;
    // The committed URI is what document_trusted checks before events are delivered and before
    // page calls are accepted.
    if (ev == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_uri = uri ? uri : "";
    }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    auto* ref = static_cast<WindowRef*>(p);
    auto core = ref->core.lock();
    auto* w = ref->get();
    // TRUE tells WebKit the reply will be answered later, which handle_message ensures by taking
    // its own reference.
    if (!core || !w) return FALSE;
    core->handle_message(w, reply, value);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<WindowRef*>(p)->get();
    // TRUE stops the close. With no close_requested callback, the window closes.
    if (!w || !w->spec.close_requested) return FALSE;
    return w->spec.close_requested() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer p) {
    auto* ref = static_cast<WindowRef*>(p);
    // Erasing the entry destroys the WebWindow. The WindowRef itself is freed by the destroy
    // notify connected in build_window.
    if (auto c = ref->core.lock()) c->windows.erase(ref->label);
}

void window_button(GtkWidget* box, const char* icon, const char* tip, GCallback cb, GtkWidget* window) {
    // The swapped connection makes the callback receive the window as its only argument, for
    // example gtk_window_close(win). Buttons take no focus, so clicking one leaves keyboard focus
    // in the page.
    GtkWidget* b = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(b, tip);
    gtk_widget_set_can_focus(b, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(b), "velmor-window-button");
    g_signal_connect_swapped(b, "clicked", cb, window);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
}

void toggle_maximize(GtkWindow* win) {
    if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
    else
        gtk_window_maximize(win);
}

// The view's own button and motion events: they feed the window move and go on to the page.
gboolean on_view_button(GtkWidget*, GdkEventButton* e, gpointer p) {
    auto* w = static_cast<WindowRef*>(p)->get();
    // Records where the primary button went down, or clears the press on release. It returns FALSE
    // so the page still gets the event.
    if (!w || e->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (e->type == GDK_BUTTON_PRESS)
        w->press = WebWindow::Press{true, false, e->x_root, e->y_root};
    else if (e->type == GDK_BUTTON_RELEASE)
        w->press.held = w->press.armed = false;
    return FALSE;
}

gboolean on_view_motion(GtkWidget* view, GdkEventMotion* e, gpointer p) {
    auto* w = static_cast<WindowRef*>(p)->get();
    // A drag starts only after the page has armed the press through start_dragging and the pointer
    // has moved the drag threshold on either axis. With a threshold of 8 and a press at (100,100),
    // motion to (105,103) does nothing, while motion to (109,100) starts the move.
    if (!w || !w->press.armed) return FALSE;
    if (!(e->state & GDK_BUTTON1_MASK)) {  // released where the view did not see it
        w->press.held = w->press.armed = false;
        return FALSE;
    }
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(view), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::abs(e->x_root - w->press.x_root) < threshold && std::abs(e->y_root - w->press.y_root) < threshold)
        return FALSE;
    // Disarmed first so that one press starts at most one move. The move is anchored at the
    // original press point.
    w->press.armed = false;
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), GDK_BUTTON_PRIMARY, int(w->press.x_root),
                               int(w->press.y_root), e->time);
    return FALSE;
}

// The page asks for a move after its mousedown: armed only while that press is still held, so a
// click that is already over moves nothing and its second click reaches the page.
void start_dragging(WebWindow* w) {
    if (w->press.held) w->press.armed = true;
}

}  // namespace

// Labels must be unique. In order, it builds the content manager with its scripts and message
// handler, then the view, then the window with its CSS and button overlay, then registers the
// window and loads the page.
std::expected<WebWindow*, std::string> ShellCore::build_window(WindowSpec spec) {
    if (windows.count(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    register_asset_scheme(this);
    auto ww = std::make_unique<WebWindow>();
    ww->label = spec.label;
    // One allocation is shared by the content manager, view and window signals. Only the window's
    // destroy handler frees it, except on the early failure returns below.
    auto* ref = new WindowRef{weak_from_this(), spec.label};

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The shell's page API first, then the window's own script; both for the main frame only.
    // The page API, with the run's token, goes only into the shell's own documents.
    const std::string own = std::string(ASSET_SCHEME) + "://" + ASSET_HOST + "/*";
    std::vector<const char*> own_documents{own.c_str()};
#ifdef VELMOR_DEV_SERVER
    own_documents.push_back("http://localhost/*");  // the development server (patterns take no port)
#endif
    // WebKit takes the allow list as a NULL-terminated array.
    own_documents.push_back(nullptr);
    struct Script {
        std::string text;
        const char* const* allow;
    };
    for (const Script& script :
         {Script{page_api_script(token), own_documents.data()}, Script{spec.init_script, nullptr}}) {
        if (script.text.empty()) continue;
        WebKitUserScript* us =
            webkit_user_script_new(script.text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, script.allow, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    // The name must match the handler's detail in the signal connected below.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmor", nullptr)) {
        g_object_unref(ucm);
        delete ref;
        return std::unexpected("the web view's message handler could not be registered");
    }
    g_signal_connect(ucm, "script-message-with-reply-received::velmor", G_CALLBACK(on_message), ref);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);  // the view holds it
    if (!view) {
        delete ref;
        return std::unexpected("the web view could not be created");
    }
    webkit_web_view_set_background_color(view, &spec.background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ref);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ref);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button), ref);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button), ref);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_view_motion), ref);

    GtkWidget* win = gtk_application_window_new(gtk);
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
    gtk_widget_set_name(win, "velmor-window");
    {
        char css[512];
        // Maps a 0..1 channel to 0..255 with rounding; for example, 0.5 gives 128. snprintf
        // truncates the CSS if it ever exceeds 512 bytes.
        auto ch = [](double v) { return int(v * 255.0 + 0.5); };
        std::snprintf(css, sizeof css,
                      "#velmor-window, #velmor-window > *, #velmor-window decoration {"
                      " background-color: rgba(%d,%d,%d,%.3f); border-color: transparent; box-shadow: none; }"
                      " .velmor-window-button { min-width: 16px; min-height: 16px; padding: 1px; margin: 0 3px 0 0;"
                      " border-radius: 9px; background: rgba(255,255,255,0.08); border: none; box-shadow: none; }",
                      ch(spec.background.red), ch(spec.background.green), ch(spec.background.blue),
                      spec.background.alpha);
        GtkCssProvider* prov = gtk_css_provider_new();
        gtk_css_provider_load_from_data(prov, css, -1, nullptr);
        // The provider is attached to the whole screen, which keeps its own reference, so the
        // local one is dropped.
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(win), GTK_STYLE_PROVIDER(prov),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(prov);
    }
    // No title bar of its own: the page fills the window and draws its header strip there, with
    // the window buttons laid over its top-left corner.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // An empty, zero-height box replaces the system title bar. no_show_all keeps
    // gtk_widget_show_all from showing it.
    gtk_window_set_titlebar(GTK_WINDOW(win), bar);
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_widget_set_no_show_all(bar, TRUE);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    // The view's size request sets the smallest size the window can take.
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(buttons, GTK_ALIGN_START);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    gtk_widget_set_margin_start(buttons, 10);
    gtk_widget_set_margin_top(buttons, 10);
    window_button(buttons, "window-close-symbolic", "Close", G_CALLBACK(gtk_window_close), win);
    window_button(buttons, "window-minimize-symbolic", "Minimise", G_CALLBACK(gtk_window_iconify), win);
    window_button(buttons, "window-maximize-symbolic", "Zoom", G_CALLBACK(toggle_maximize), win);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    gtk_container_add(GTK_CONTAINER(win), overlay);

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), ref);
    // The destroy notify frees the shared WindowRef once the window drops this handler.
    g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), ref,
                          [](gpointer p, GClosure*) { delete static_cast<WindowRef*>(p); }, GConnectFlags(0));

    ww->window = win;
    ww->view = view;
    ww->spec = std::move(spec);
    WebWindow* raw = ww.get();
    // Stored before the window is shown and loaded, so signal handlers that run during the load
    // can find it by label.
    windows[raw->label] = std::move(ww);
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(view, raw->spec.url.c_str());
    return raw;
}

// Tries a strict parse first. If that fails, it replaces lone surrogate escapes with U+FFFD and
// parses again, setting lone_surrogate so the call can be refused by name. If nothing was
// replaced, or the second parse also fails, msg stays discarded.
PageCall read_page_call(std::string_view text) {
    PageCall out;
    out.msg = nlohmann::json::parse(text, nullptr, false);
    if (!out.msg.is_discarded()) return out;
    // JSON.stringify writes a lone surrogate as a \uXXXX escape, which no JSON reader accepts.
    auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 4 > text.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v;
    };
    std::string fixed;
    fixed.reserve(text.size());
    bool replaced = false;
    for (std::size_t i = 0; i < text.size();) {
        // Ordinary characters, and a backslash in last position, are copied unchanged.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            fixed += text[i++];
            continue;
        }
        if (text[i + 1] != 'u') {
            fixed.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        auto unit = hex4(i + 2);
        if (unit && *unit >= 0xD800 && *unit <= 0xDBFF) {
            auto low = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' ? hex4(i + 8) : std::nullopt;
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                fixed.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
            fixed += "\\ufffd";
            replaced = true;
        } else {
            fixed.append(text.substr(i, 6 <= text.size() - i ? 6 : text.size() - i));
        }
        // Advancing past the end of the text is harmless, because the loop condition stops there.
        i += 6;
    }
    if (!replaced) return out;
    auto again = nlohmann::json::parse(fixed, nullptr, false);
    if (again.is_discarded()) return out;
    out.msg = std::move(again);
    out.lone_surrogate = true;
    return out;
}

// Takes extra references on the reply and its context, which Reply owns and answer_native
// releases. The checks run in this order: token, trusted document, capability, lone surrogate,
// argument shape. Then come the built-in commands, and finally the invoke handler. Every path
// answers, either explicitly or through the Reply's destructor.
void ShellCore::handle_message(WebWindow* w, WebKitScriptMessageReply* native, JSCValue* value) {
    webkit_script_message_reply_ref(native);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    Reply reply(shared_from_this(), native, ctx);

    PageCall call;
    // A non-string message leaves msg null, and the token check below refuses it.
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        call = read_page_call(s);
        g_free(s);
    }
    nlohmann::json& msg = call.msg;
    // Only the shell's own documents receive the token through the page API script, so a call
    // without the matching token is refused.
    if (!msg.is_object() || !msg.contains("t") || !msg["t"].is_string() || msg["t"].get<std::string>() != token ||
        !msg.contains("cmd") || !msg["cmd"].is_string()) {
        reply.error("the call was refused: it did not come from the window's own page");
        return;
    }
    if (!document_trusted(w->committed_uri)) {
        reply.error("the call was refused: this document may not call the host app");
        return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    if (auto refusal = capability_refusal(w->label, cmd)) {
        reply.error(*refusal);
        return;
    }
    // This check comes after the capability check, so its error can name a command the window is
    // allowed to use.
    if (call.lone_surrogate) {
        reply.error("invalid args for command " + cmd + ": a text holds a lone surrogate, which is not valid Unicode");
        return;
    }
    // Missing or null arguments become an empty object; any other non-object is refused.
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        reply.error("invalid args for command " + cmd + ": the arguments must be an object");
        return;
    }
    GtkWindow* win = GTK_WINDOW(w->window);
    if (cmd == "event.listen" || cmd == "event.unlisten") {
        // Acknowledged without keeping any state: drain_events sends every event to each trusted
        // window anyway.
        reply.ok(nullptr);
        return;
    }
    if (cmd == "window.start_dragging") {
        start_dragging(w);
        reply.ok(nullptr);
        return;
    }
    if (cmd == "window.toggle_maximize") {
        toggle_maximize(win);
        reply.ok(nullptr);
        return;
    }
    Invocation inv{cmd, std::move(args), w->label, std::move(reply)};
    if (invoke && invoke(AppHandle(shared_from_this()), inv)) return;
    // If the handler already answered or moved the reply, inv.reply's native_ is null and finish
    // sends nothing.
    inv.reply.error("command " + cmd + " not found");
}

// ---------------------------------------------------------------------------------------------
// Builder and event loop

Builder& Builder::single_instance(SingleInstanceHandler h) {
    // The stored handlers are moved into the core by build.
    single_ = std::move(h);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
    invoke_ = std::move(h);
    return *this;
}
Builder& Builder::setup(SetupStep s) {
    setup_ = std::move(s);
    return *this;
}

namespace {

std::string random_token() {
    // Twenty-four bytes give a 48-character lowercase hex token.
    unsigned char b[24];
    if (RAND_bytes(b, sizeof b) != 1) {
        // No cryptographic source: the main-frame and document checks still hold.
        for (auto& c : b) c = static_cast<unsigned char>(g_random_int());
    }
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char c : b) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}

enum class InstanceLock { Taken, Running, StillEnding };

// Whether the lock file's holder has said that it is ending.
bool holder_ending(int fd) {
    // Reads at most 16 bytes and matches only at exactly INSTANCE_ENDING's length, so a longer or
    // partial content does not count as ending.
    char buf[16] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n == static_cast<ssize_t>(INSTANCE_ENDING.size()) && std::string_view(buf, std::size_t(n)) == INSTANCE_ENDING;
}

// Takes the lock file that guards a second copy where no session bus can forward it. A copy
// that holds it and is ending is waited for, at most INSTANCE_ENDING_WAIT: it still writes its
// last settings, which this copy is about to read.
InstanceLock take_instance_lock(ShellCore* core) {
    std::string dir = g_get_user_runtime_dir();
    std::string path = dir + "/" + core->context.identifier + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceLock::Taken;  // no place for a lock: run unguarded
    const auto until = std::chrono::steady_clock::now() + INSTANCE_ENDING_WAIT;
    // A non-blocking flock is tried repeatedly. A holder that is not ending means Running, a
    // holder still ending after the deadline means StillEnding, and otherwise the loop sleeps 20
    // ms and tries again.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!holder_ending(fd)) {
            ::close(fd);
            return InstanceLock::Running;
        }
        if (std::chrono::steady_clock::now() > until) {
            ::close(fd);
            return InstanceLock::StillEnding;
        }
        // Ends with the holder: no file event tells of a lock that is let go.
        g_usleep(20'000);
    }
    // Once the lock is held, an old ending mark is cleared.
    if (::ftruncate(fd, 0) != 0) {
        // An "ending" left by a copy that has ended can only make a launch wait a moment longer.
    }
    // The descriptor stays open to keep the lock. O_CLOEXEC closes it on the restart's execv,
    // which lets the new program take the lock.
    core->lock_fd = fd;
    return InstanceLock::Taken;
}

// The copy whose display is watched (there is one per process).
ShellCore* g_watched = nullptr;

// Xlib calls this when the connection to the X server breaks; GDK's own handler would end the
// process at once with status 1. It must not return.
int on_display_error(Display*) { g_watched->display_lost(); }

void watch_display(ShellCore* core) {
    GdkDisplay* display = gdk_display_get_default();
    // A handler is installed only on X11 displays; otherwise nothing is watched.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    g_watched = core;
    XSetIOErrorHandler(on_display_error);
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cl, gpointer p) {
    auto* core = static_cast<ShellCore*>(p);
    AppHandle h(core->shared_from_this());
    // A remote command line is a later launch forwarding its arguments to this primary copy. They
    // are passed on with that launch's working directory, and nothing else is set up again.
    if (g_application_command_line_get_is_remote(cl)) {
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(cl, &argc);
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(cl);
        if (core->single_instance) core->single_instance(h, std::move(args), cwd ? cwd : "");
        return 0;
    }
    // Setup runs only once, on the first local command line.
    if (core->set_up) return 0;
    switch (take_instance_lock(core)) {
        case InstanceLock::Taken:
            break;
        case InstanceLock::Running:
            std::fprintf(stderr, "%s is already running\n", core->context.product_name.c_str());
            core->exit_code = 0;
            return 0;
        case InstanceLock::StillEnding:
            std::fprintf(stderr, "%s could not start: the copy that was ending did not end within %lld seconds\n",
                         core->context.product_name.c_str(), static_cast<long long>(INSTANCE_ENDING_WAIT.count()));
            core->exit_code = 1;
            return 0;
    }
    core->set_up = true;
    watch_display(core);
    // The hold keeps the application running without any window until setup_failed releases it or
    // a quit ends the loop.
    g_application_hold(gapp);
    if (core->setup) {
        auto r = core->setup(h);
        if (!r) core->setup_failed(r.error());
    }
    return 0;
}

void on_activate(GApplication*, gpointer p) {
    auto* core = static_cast<ShellCore*>(p);
    // Reopen is sent only to a copy that is set up and not exiting.
    if (core->set_up && core->on_event && !core->exiting)
        core->on_event(AppHandle(core->shared_from_this()), RunEvent{RunEvent::Kind::Reopen, std::nullopt});
}

void on_shutdown(GApplication*, gpointer p) {
    auto* core = static_cast<ShellCore*>(p);
    // Only a set-up copy marks itself as ending. It does so before the Exit handler runs, so a
    // launch during that handler waits instead of reporting that this copy is running.
    if (!core->set_up) return;
    core->announce_ending();
    core->exiting = true;
    if (core->on_event) core->on_event(AppHandle(core->shared_from_this()), RunEvent{RunEvent::Kind::Exit, std::nullopt});
}

gboolean on_signal(gpointer p) {
    auto* core = static_cast<ShellCore*>(p);
    // Before setup, a signal just quits. After setup, it goes through begin_exit and keeps the
    // stored exit code. G_SOURCE_CONTINUE keeps handling repeated signals, which are no-ops once
    // exiting is set.
    if (!core->set_up) {
        g_application_quit(G_APPLICATION(core->gtk));
        return G_SOURCE_CONTINUE;
    }
    core->begin_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
}

}  // namespace

std::expected<AppHandle, std::string> Builder::build(Context context, int argc, char** argv) {
    // The web process inherits this before any thread runs. The page is small and busy only in
    // bursts (a state every 20 ms while a relay floods): JavaScriptCore's top tier compiled its
    // handlers in the middle of such a burst and took about 25 MB more at its peak, for no
    // speed the page needs. The lower tiers stay. A value the user set is kept.
    g_setenv("JSC_useFTLJIT", "false", FALSE);
    auto core = std::make_shared<ShellCore>();
    core->context = std::move(context);
    for (int i = 0; i < argc; ++i) core->args.emplace_back(argv[i] ? argv[i] : "");
    // Resolved now: after an update the same path holds the new program.
    core->program = program_path() ? program_path()->string() : std::string();
    core->invoke = std::move(invoke_);
    core->setup = std::move(setup_);
    core->single_instance = std::move(single_);
    // Recorded here, so build must be called on the thread that will later call run_app.
    core->main_thread = std::this_thread::get_id();
    // A fresh token is made for each run.
    core->token = random_token();
    if (!g_application_id_is_valid(core->context.identifier.c_str()))
        return std::unexpected("the identifier " + core->context.identifier + " is not a valid application id");
    core->gtk = gtk_application_new(core->context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (!core->gtk) return std::unexpected(std::string("the application object could not be created"));
    // The application name is set at most once per process, even if build is called again.
    static std::once_flag named;
    std::call_once(named, [&] { g_set_application_name(core->context.product_name.c_str()); });
    core->runtime = std::make_unique<rt::Runtime>();
    // The raw pointer stays valid only while the returned AppHandle keeps the core alive.
    g_signal_connect(core->gtk, "command-line", G_CALLBACK(on_command_line), core.get());
    g_signal_connect(core->gtk, "activate", G_CALLBACK(on_activate), core.get());
    g_signal_connect(core->gtk, "shutdown", G_CALLBACK(on_shutdown), core.get());
    return AppHandle(core);
}

// g_unix_signal_add delivers SIGINT, SIGTERM and SIGHUP through the main loop, not in signal
// context.
int run_app(const AppHandle& app, RunEventHandler on_event) {
    auto core = app.core();
    core->on_event = std::move(on_event);
    g_unix_signal_add(SIGINT, on_signal, core.get());
    g_unix_signal_add(SIGTERM, on_signal, core.get());
    g_unix_signal_add(SIGHUP, on_signal, core.get());
    std::vector<char*> argv;
    // The strings' data() gives the mutable char* that g_application_run takes.
    for (auto& a : core->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(core->gtk), int(argv.size() - 1), argv.data());
    if (!core->set_up) {
        // A second copy: the first one got our arguments, and its answer is our status.
        core->runtime->stop();
        return status;
    }
    core->exiting = true;
    // Clearing the map destroys the remaining WebWindow objects, and exiting turns any later
    // begin_exit into a no-op.
    core->windows.clear();
    core->runtime->stop();
    if (core->restart) {
        std::vector<char*> again;
        for (auto& a : core->args) again.push_back(a.data());
        again.push_back(nullptr);
        rt::flush_log();  // the new program does not have the lines still waiting
        // execv replaces the process and returns only on failure. In that case the error is
        // printed and run_app returns the stored exit code, which restart set to 0.
        if (!core->program.empty()) ::execv(core->program.c_str(), again.data());
        std::perror("restart failed");
    }
    return core->exit_code;
}

}  // namespace app
