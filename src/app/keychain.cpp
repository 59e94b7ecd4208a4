#include "app/keychain.hpp"

#include <glib-unix.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace app {

namespace {

const SecretSchema* key_schema() {
    // The attributes of a generic password: whoever reads the keychain sees service and account.
    static const SecretSchema schema = {
        "net.velmor.host.SettingsKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::string take_message(GError* err) {
    std::string why = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return why;
}

std::string did_not_answer(std::chrono::milliseconds bound) {
    char text[96];
    std::snprintf(text, sizeof text, "The keychain did not answer within %g s", double(bound.count()) / 1000.0);
    return text;
}

// What the store's connection has seen of unlock prompts, and its bound. The connection's
// filter runs on GDBus's own thread and may run once more after it is removed: it holds its own
// reference.
struct Watch {
    std::mutex m;
    std::condition_variable cv;
    bool prompt_open = false;
    bool timed_out = false;
    bool watching = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds bound{0};

    void prompt(bool open) {
        std::lock_guard lk(m);
        prompt_open = open;
        deadline = std::chrono::steady_clock::now() + bound;  // a fresh bound after each prompt
        cv.notify_all();
    }
};

// A prompt is open from the call that shows it until its Completed signal.
GDBusMessage* watch_prompts(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    if (!iface || !member || std::strcmp(iface, "org.freedesktop.Secret.Prompt") != 0) return message;
    auto& watch = **static_cast<std::shared_ptr<Watch>*>(data);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && std::strcmp(member, "Prompt") == 0)
        watch.prompt(true);
    else if (incoming && type == G_DBUS_MESSAGE_TYPE_SIGNAL && std::strcmp(member, "Completed") == 0)
        watch.prompt(false);
    return message;
}

// A prompt of the service, shown through its Prompt call and ended by its Completed signal, or
// by the cancellable without a word to the service: a Dismiss call is never made (see below).
struct PromptRun {
    GDBusConnection* bus = nullptr;
    guint completed = 0;
    GSource* cancelled = nullptr;
    GVariantType* type = nullptr;
    bool done = false;
    ~PromptRun() {
        if (type) g_variant_type_free(type);
        g_object_unref(bus);
    }
};

// Every end of a prompt comes here, on the thread and context that started it.
void end_prompt(GTask* task, GVariant* result, GError* err) {
    auto* run = static_cast<PromptRun*>(g_task_get_task_data(task));
    if (run->done) {
        if (result) g_variant_unref(result);
        if (err) g_error_free(err);
        return;
    }
    run->done = true;
    g_object_ref(task);  // the subscription and the source below hold the others
    g_dbus_connection_signal_unsubscribe(run->bus, run->completed);
    g_source_destroy(run->cancelled);
    g_source_unref(run->cancelled);
    run->cancelled = nullptr;
    if (err) g_task_return_error(task, err);
    else g_task_return_pointer(task, result, result ? GDestroyNotify(g_variant_unref) : nullptr);
    g_object_unref(task);
}

// Completed carries the prompt's result, dismissed or not (a dismissed unlock: the empty list
// of what it unlocked), and that is what libsecret's callers take.
void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    auto* task = static_cast<GTask*>(data);
    auto* run = static_cast<PromptRun*>(g_task_get_task_data(task));
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) g_variant_get(parameters, "(bv)", &dismissed, &result);
    if (result && (!run->type || g_variant_is_of_type(result, run->type))) {
        end_prompt(task, result, nullptr);
        return;
    }
    if (result) g_variant_unref(result);
    end_prompt(task, nullptr,
               g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE,
                                   "the keychain's prompt completed with a result of the wrong type"));
}

void prompt_async(SecretService* service, SecretPrompt* prompt, const GVariantType* type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(service, cancellable, callback, data);
    auto* run = new PromptRun;
    run->bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(prompt))));
    run->type = type ? g_variant_type_copy(type) : nullptr;
    g_task_set_task_data(task, run, [](gpointer p) { delete static_cast<PromptRun*>(p); });
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt));
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(prompt));  // only the service completes it
    run->completed = g_dbus_connection_signal_subscribe(
        run->bus, owner ? owner : g_dbus_proxy_get_name(G_DBUS_PROXY(prompt)), "org.freedesktop.Secret.Prompt",
        "Completed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, g_object_ref(task),
        g_object_unref);
    g_free(owner);
    GCancellable* watched = cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : g_cancellable_new();
    run->cancelled = g_cancellable_source_new(watched);
    g_object_unref(watched);
    g_source_set_callback(
        run->cancelled,
        G_SOURCE_FUNC(+[](GCancellable*, gpointer p) -> gboolean {
            end_prompt(static_cast<GTask*>(p),
                       nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"));
            return G_SOURCE_REMOVE;
        }),
        g_object_ref(task), g_object_unref);
    g_source_attach(run->cancelled, g_task_get_context(task));
    g_dbus_connection_call(
        run->bus, g_dbus_proxy_get_name(G_DBUS_PROXY(prompt)), path, "org.freedesktop.Secret.Prompt", "Prompt",
        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
        [](GObject* bus, GAsyncResult* res, gpointer p) {
            auto* task = static_cast<GTask*>(p);
            GError* err = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
            if (reply) g_variant_unref(reply);
            else end_prompt(task, nullptr, err);
            g_object_unref(task);
        },
        task);  // the call holds the reference made by g_task_new
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** err) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), err));
}

GVariant* prompt_sync(SecretService* service, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* type, GError** err) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GAsyncResult* result = nullptr;
    prompt_async(
        service, prompt, type, cancellable,
        [](GObject*, GAsyncResult* res, gpointer p) { *static_cast<GAsyncResult**>(p) = G_ASYNC_RESULT(g_object_ref(res)); },
        &result);
    while (!result) g_main_context_iteration(context, TRUE);
    GVariant* out = prompt_finish(service, result, err);
    g_object_unref(result);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}

// A SecretService on the connection it is given, whose prompts end as above: libsecret's own
// constructor always picks the shared session bus, and this one puts the given connection back.
GObjectClass* g_service_parent = nullptr;

GObject* service_on_given_bus(GType type, guint n, GObjectConstructParam* params) {
    GObject* object = g_service_parent->constructor(type, n, params);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    return object;
}

GType own_bus_service_type() {
    static const GType type = [] {
        GTypeQuery parent;
        g_type_query(SECRET_TYPE_SERVICE, &parent);
        return g_type_register_static_simple(
            SECRET_TYPE_SERVICE, "VelmorOwnBusSecretService", parent.class_size,
            [](gpointer klass, gpointer) {
                g_service_parent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
                G_OBJECT_CLASS(klass)->constructor = service_on_given_bus;
                auto* service = static_cast<SecretServiceClass*>(klass);
                service->prompt_sync = prompt_sync;
                service->prompt_async = prompt_async;
                service->prompt_finish = prompt_finish;
            },
            parent.instance_size, nullptr, GTypeFlags(0));
    }();
    return type;
}

}  // namespace

// The store talks to the Secret Service over a connection of its own. When nobody waits any
// more, or the service does not answer in time, that connection is closed: the service sees its
// client go. No prompt is ever dismissed with a call: gnome-keyring-daemon 42 aborts when an
// unlock prompt that its prompter shows is dismissed, and every program on the desktop loses its
// keyring. (That daemon leaves the prompt on the screen when its client goes; answered later, it
// does no harm.)
struct SecretServiceStore::Glib {
    GCancellable* cancellable = g_cancellable_new();
    SecretService* service = nullptr;  // once read has reached it
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    std::mutex m;
    GDBusConnection* bus = nullptr;  // once read has made it
    guint filter = 0;
    bool abandoned = false;

    ~Glib() {
        if (service) g_object_unref(service);
        if (bus) {
            g_dbus_connection_remove_filter(bus, filter);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_object_unref(cancellable);
    }

    // The store's own connection to the session bus, watched for prompts; none once abandoned.
    GDBusConnection* connect(GError** err) {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, err);
        if (!address) return nullptr;
        GDBusConnection* made = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, err);
        g_free(address);
        if (!made) return nullptr;
        std::lock_guard lk(m);
        if (abandoned) {
            g_dbus_connection_close_sync(made, nullptr, nullptr);
            g_object_unref(made);
            g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
            return nullptr;
        }
        filter = g_dbus_connection_add_filter(made, watch_prompts, new std::shared_ptr<Watch>(watch),
                                              [](gpointer p) { delete static_cast<std::shared_ptr<Watch>*>(p); });
        bus = made;
        return bus;
    }

    // Ends whatever the store waits for: its connection goes (the service sees the client leave),
    // then its calls are cancelled, with nothing left to send a call over.
    void abandon() {
        GDBusConnection* closing = nullptr;
        {
            std::lock_guard lk(m);
            if (abandoned) return;
            abandoned = true;
            if (bus) closing = G_DBUS_CONNECTION(g_object_ref(bus));
        }
        if (closing) {
            g_dbus_connection_close_sync(closing, nullptr, nullptr);
            g_object_unref(closing);
        }
        g_cancellable_cancel(cancellable);
    }

    // Bounds the store's calls while it lives: once the service has kept the store waiting for
    // `bound` with no unlock prompt open, the store is abandoned. An open prompt stops the clock
    // (a person may be typing); its end starts a fresh bound.
    class Bound {
    public:
        Bound(Glib& glib, std::chrono::milliseconds bound) : glib_(glib), watch_(*glib.watch) {
            {
                std::lock_guard lk(watch_.m);
                watch_.bound = bound;
                watch_.deadline = std::chrono::steady_clock::now() + bound;
                watch_.watching = true;
            }
            thread_ = std::thread([this] { run(); });
        }
        ~Bound() {
            {
                std::lock_guard lk(watch_.m);
                watch_.watching = false;
                watch_.cv.notify_all();
            }
            thread_.join();
        }
        bool timed_out() {
            std::lock_guard lk(watch_.m);
            return watch_.timed_out;
        }

    private:
        void run() {
            std::unique_lock lk(watch_.m);
            while (watch_.watching) {
                if (watch_.prompt_open) {
                    watch_.cv.wait(lk);
                } else if (std::chrono::steady_clock::now() >= watch_.deadline) {
                    watch_.timed_out = true;
                    lk.unlock();
                    glib_.abandon();
                    return;
                } else {
                    watch_.cv.wait_until(lk, watch_.deadline);
                }
            }
        }

        Glib& glib_;
        Watch& watch_;
        std::thread thread_;
    };
};

SecretServiceStore::SecretServiceStore(std::string service, std::string account, std::chrono::milliseconds probe,
                                       bool unlock)
    : service_(std::move(service)),
      account_(std::move(account)),
      probe_(probe),
      unlock_(unlock),
      glib_(std::make_unique<Glib>()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::cancel() { glib_->abandon(); }

bool SecretServiceStore::prompting() const {
    std::lock_guard lk(glib_->watch->m);
    return glib_->watch->prompt_open;
}

namespace {

// One call that every Secret Service answers at once: whether there is one on the session bus,
// and whether it answers. Nothing when it does.
std::optional<KeyStore::Failed> probe_service(GDBusConnection* bus, GCancellable* cancellable,
                                              std::chrono::milliseconds probe) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        int(probe.count()), cancellable, &err);
    if (reply) {
        g_variant_unref(reply);
        return std::nullopt;
    }
    const bool absent = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                        (err && err->domain == G_DBUS_ERROR && err->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED &&
                         err->code <= G_DBUS_ERROR_SPAWN_FAILED);
    const bool silent = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string why = take_message(err);
    using Kind = KeyStore::Failed::Kind;
    if (absent) return KeyStore::Failed{"No keychain was found (no Secret Service on the session bus)", Kind::Absent};
    if (silent) return KeyStore::Failed{did_not_answer(probe), Kind::Silent};
    if (cancelled) return KeyStore::Failed{"The keychain was not waited for any longer"};
    return std::nullopt;  // it answers, if not this call: libsecret tells the rest
}

}  // namespace

KeyStore::Lookup SecretServiceStore::read() {
    Glib::Bound bound(*glib_, probe_);
    Lookup out = read_unbounded();
    if (bound.timed_out()) return Failed{did_not_answer(probe_), Failed::Kind::Silent};
    return out;
}

KeyStore::Lookup SecretServiceStore::read_unbounded() {
    GError* err = nullptr;
    GDBusConnection* bus = glib_->connect(&err);
    if (!bus) {
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(err);
            return Failed{"The keychain was not waited for any longer"};
        }
        return Failed{"No keychain was found (no session bus: " + take_message(err) + ")", Failed::Kind::Absent};
    }
    if (auto failed = probe_service(bus, glib_->cancellable, probe_)) return *failed;
    glib_->service = static_cast<SecretService*>(g_initable_new(
        own_bus_service_type(), glib_->cancellable, &err, "g-flags", G_DBUS_PROXY_FLAGS_NONE, "g-connection", bus,
        "g-name", "org.freedesktop.secrets", "g-object-path", "/org/freedesktop/secrets", "g-interface-name",
        "org.freedesktop.Secret.Service", "flags", SECRET_SERVICE_OPEN_SESSION, nullptr));
    if (!glib_->service) return Failed{"The keychain could not be opened (" + take_message(err) + ")"};
    // Every item of the entry, locked ones included, unlocked where the keyring lets it (when the
    // store may ask for that): an entry that is there but stays locked is told from one that is
    // not there at all.
    GHashTable* attributes =
        secret_attributes_build(key_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        glib_->service, key_schema(), attributes,
        SecretSearchFlags(SECRET_SEARCH_ALL | (unlock_ ? SECRET_SEARCH_UNLOCK : 0) | SECRET_SEARCH_LOAD_SECRETS),
        glib_->cancellable,
        &err);
    g_hash_table_unref(attributes);
    if (err) return Failed{"The keychain could not be searched (" + take_message(err) + ")"};
    if (!items) return Missing{};
    Lookup out = Locked{};
    for (GList* l = items; l; l = l->next) {
        if (!std::holds_alternative<Locked>(out)) break;
        SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        out = Found{std::string(bytes, length)};
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

bool SecretServiceStore::store(const std::string& password) {
    if (!glib_->service) return false;
    Glib::Bound bound(*glib_, probe_);
    GError* err = nullptr;
    GHashTable* attributes =
        secret_attributes_build(key_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
    SecretValue* value = secret_value_new(password.data(), gssize(password.size()), "text/plain");
    const char* label = "velmor host settings key";
    bool ok = false;
    // A new item, never one that replaces another: in the default collection (unlocked first when
    // it is locked) or, without one, in the one the store makes for it.
    SecretCollection* collection = secret_collection_for_alias_sync(glib_->service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, glib_->cancellable, &err);
    if (collection && !unlock_ && secret_collection_get_locked(collection)) {
        g_object_unref(collection);  // nothing is asked of a person
    } else if (collection) {
        if (secret_collection_get_locked(collection)) {
            GList* objects = g_list_append(nullptr, collection);
            secret_service_unlock_sync(glib_->service, objects, glib_->cancellable, nullptr, &err);
            g_list_free(objects);
            if (err) g_clear_error(&err);
        }
        SecretItem* item = secret_item_create_sync(collection, key_schema(), attributes, label, value,
                                                   SECRET_ITEM_CREATE_NONE, glib_->cancellable, &err);
        ok = item != nullptr;
        if (item) g_object_unref(item);
        g_object_unref(collection);
    } else if (!err) {
        ok = secret_service_store_sync(glib_->service, key_schema(), attributes, SECRET_COLLECTION_DEFAULT, label,
                                       value, glib_->cancellable, &err);
    }
    if (err) g_error_free(err);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    return ok;
}

seal::Key copy_key(const seal::Key& key) { return *seal::Key::from_bytes(key.bytes()); }

std::expected<seal::Key, std::string> settings_key(KeyStore& store, const seal::Key& offered, NoKey* no_key) {
    NoKey ignored;
    NoKey& why = no_key ? *no_key : ignored;
    auto found = store.read();
    if (auto* f = std::get_if<KeyStore::Found>(&found)) {
        // A damaged entry is neither used nor replaced.
        auto key = seal::Key::from_base64(f->password);
        OPENSSL_cleanse(f->password.data(), f->password.size());
        why = NoKey::Damaged;
        if (!key) return std::unexpected(std::string("The keychain's settings key is damaged (it is left as it is)"));
        return std::move(*key);
    }
    if (std::holds_alternative<KeyStore::Missing>(found)) {
        seal::Secret text = offered.to_base64();
        // Stored or not as far as this call can tell, the offered key is the one the caller
        // seals with: a store that succeeds after all leaves no other key.
        why = NoKey::NotStored;
        if (store.store(text.str())) return copy_key(offered);
        return std::unexpected(std::string("The settings key could not be stored in the keychain"));
    }
    if (std::holds_alternative<KeyStore::Locked>(found)) {
        why = NoKey::Locked;
        return std::unexpected(
            std::string("The keychain stayed locked, so its settings key could not be read (it is left as it is)"));
    }
    auto& failed = std::get<KeyStore::Failed>(found);
    why = failed.kind == KeyStore::Failed::Kind::Absent   ? NoKey::Absent
          : failed.kind == KeyStore::Failed::Kind::Silent ? NoKey::Silent
                                                          : NoKey::Failed;
    return std::unexpected(std::move(failed.why));
}

std::expected<seal::Key, std::string> settings_key(KeyStore& store) { return settings_key(store, seal::Key::random()); }

RunKeyAdvice run_key_advice(const KeyWait& wait) {
    const char* sealed = ": the settings are sealed under a key for this run only. ";
    switch (wait.no_key) {
    case NoKey::Locked:
    case NoKey::NotStored:
        return {std::string(wait.no_key == NoKey::Locked ? "The keychain is locked"
                                                         : "The keychain did not store the settings key") +
                    sealed + "Unlock the keychain to share the saved room and keep the room for the next start.",
                true};
    case NoKey::Absent:
        return {std::string("No keychain was found") + sealed +
                    "The saved room is shared and the room kept for the next start as soon as a keychain runs.",
                true};
    case NoKey::Silent:
        return {std::string("The keychain does not answer") + sealed +
                    "The saved room is shared and the room kept for the next start as soon as it answers.",
                true};
    case NoKey::Damaged:
        return {"The keychain's settings key is damaged (it is left as it is): the settings are sealed under a key "
                "for this run only, and a room made now lasts only until the program ends.",
                false};
    case NoKey::Failed: break;
    }
    return {std::string("The keychain could not be read") + sealed +
                "The saved room is shared and the room kept for the next start as soon as it gives its key.",
            true};
}

seal::Key settings_or_run_key(KeyStore& store, bool* from_keychain) {
    auto key = settings_key(store);
    if (from_keychain) *from_keychain = key.has_value();
    if (key) return std::move(*key);
    return seal::Key::random();
}

namespace {
std::atomic<std::chrono::milliseconds::rep> g_wait{KEYCHAIN_WAIT.count()};
}

std::chrono::milliseconds keychain_wait() { return std::chrono::milliseconds(g_wait.load()); }
void set_keychain_wait(std::chrono::milliseconds wait) { g_wait = wait.count(); }

namespace {
std::atomic<std::chrono::milliseconds::rep> g_retry{KEYCHAIN_RETRY.count()};
}

std::chrono::milliseconds keychain_retry() { return std::chrono::milliseconds(g_retry.load()); }
void set_keychain_retry(std::chrono::milliseconds period) { g_retry = period.count(); }

struct KeyLookup::Answer {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::optional<seal::Key> key;
    std::string why;
    NoKey no_key = NoKey::Failed;
};

namespace {

GSource* attach_to(GMainContext* context, GSource* source, GSourceFunc f, gpointer data, GDestroyNotify free) {
    g_source_set_callback(source, f, data, free);
    g_source_attach(source, context);
    return source;
}

// A callback of the lookup's sources: it reaches the lookup only while it is alive.
using WeakLookup = std::weak_ptr<KeyLookup>;
void free_weak(gpointer p) { delete static_cast<WeakLookup*>(p); }

}  // namespace

std::shared_ptr<KeyLookup> KeyLookup::start(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound,
                                            std::chrono::milliseconds notice, GMainContext* context, Done done,
                                            Done late, std::optional<seal::Key> offered) {
    std::shared_ptr<KeyLookup> self(new KeyLookup);
    self->store_ = std::move(store);
    self->answer_ = std::make_shared<Answer>();
    self->context_ = g_main_context_ref(context);
    self->done_ = std::move(done);
    self->late_ = std::move(late);
    if (!offered) offered = seal::Key::random();
    self->sources_.push_back(attach_to(
        context, g_timeout_source_new(guint(bound.count())),
        [](gpointer p) -> gboolean {
            if (auto l = static_cast<WeakLookup*>(p)->lock()) l->on_bound();
            return G_SOURCE_REMOVE;
        },
        new WeakLookup(self), free_weak));
    if (notice.count() > 0)
        self->sources_.push_back(attach_to(
            context, g_timeout_source_new(guint(notice.count())),
            [](gpointer) -> gboolean {
                std::fprintf(stderr, "%s\n", KEYCHAIN_WAITING);
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr));
    // The answer is told on the context's thread; the thread holds its own reference to the
    // context, so a lookup that has gone meanwhile leaves it a place to post to.
    self->worker_ = std::thread([store = self->store_, answer = self->answer_, weak = WeakLookup(self),
                                 context = g_main_context_ref(context), offered = std::move(*offered)] {
        NoKey no_key = NoKey::Failed;
        auto key = settings_key(*store, offered, &no_key);
        {
            std::lock_guard lk(answer->m);
            answer->answered = true;
            if (key) answer->key = std::move(*key);
            else answer->why = std::move(key.error());
            answer->no_key = no_key;
        }
        answer->cv.notify_all();
        GSource* told = g_idle_source_new();
        attach_to(
            context, told,
            [](gpointer p) -> gboolean {
                if (auto l = static_cast<WeakLookup*>(p)->lock()) l->on_answer();
                return G_SOURCE_REMOVE;
            },
            new WeakLookup(weak), free_weak);
        g_source_unref(told);
        g_main_context_unref(context);
    });
    return self;
}

KeyLookup::~KeyLookup() {
    stop_sources();
    if (worker_.joinable()) worker_.detach();  // its answer goes nowhere
    g_main_context_unref(context_);
}

void KeyLookup::stop_sources() {
    for (GSource* s : sources_) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    sources_.clear();
}

void KeyLookup::let_thread_go() {
    bool answered = false;
    {
        std::lock_guard lk(answer_->m);
        answered = answer_->answered;
    }
    if (answered) worker_.join();  // it only posts its news and ends
    else worker_.detach();         // its answer goes nowhere
}

void KeyLookup::finish(KeyWait wait, Done& to) {
    auto keep = shared_from_this();  // `done` may drop the last other reference
    over_ = true;
    stop_sources();
    let_thread_go();
    auto done = std::move(to);
    done_ = nullptr;
    late_ = nullptr;
    if (done) done(std::move(wait));
}

namespace {
KeyWait timed_out(bool prompting) {
    return KeyWait{KeyWait::End::TimedOut, prompting, std::nullopt, {}, prompting ? NoKey::Locked : NoKey::Silent};
}
}  // namespace

void KeyLookup::on_answer() {
    if (over_) return;
    KeyWait out;
    if (timed_out_ && !late_) {
        // Answered in the moment after the wait: too late, the run key serves.
        out = timed_out(prompting_);
    } else {
        std::lock_guard lk(answer_->m);
        out.key = std::move(answer_->key);
        out.why = std::move(answer_->why);
        out.no_key = answer_->no_key;
    }
    finish(std::move(out), done_ ? done_ : late_);  // after the wait, only `late` is left
}

void KeyLookup::on_bound() {
    if (over_ || timed_out_) return;
    timed_out_ = true;
    prompting_ = store_->prompting();
    if (late_) {
        // The wait is over, the lookup is not: its answer goes to `late` when it comes.
        auto keep = shared_from_this();
        if (auto done = std::exchange(done_, nullptr)) done(timed_out(prompting_));
        return;
    }
    // Nobody waits for the store any more: it ends. A moment is given for that.
    store_->cancel();
    sources_.push_back(attach_to(
        context_, g_timeout_source_new(1000),
        [](gpointer p) -> gboolean {
            if (auto l = static_cast<WeakLookup*>(p)->lock(); l && !l->over_) l->finish(timed_out(l->prompting_), l->done_);
            return G_SOURCE_REMOVE;
        },
        new WeakLookup(weak_from_this()), free_weak));
}

void KeyLookup::abandon() {
    if (over_) return;
    over_ = true;
    stop_sources();
    done_ = nullptr;
    late_ = nullptr;
    store_->cancel();
    {
        std::unique_lock lk(answer_->m);
        answer_->cv.wait_for(lk, std::chrono::seconds(1), [&] { return answer_->answered; });
    }
    let_thread_go();
}

KeyWait settings_key_within(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound,
                            std::chrono::milliseconds notice) {
    // A main context of the wait's own: it sees the signals and the answer, and nothing that the
    // application's main loop would run.
    GMainContext* context = g_main_context_new();
    std::optional<KeyWait> out;
    bool signalled = false;
    std::vector<GSource*> signals;
    for (int signum : {SIGINT, SIGTERM, SIGHUP})
        signals.push_back(attach_to(
            context, g_unix_signal_source_new(signum),
            [](gpointer p) -> gboolean {
                *static_cast<bool*>(p) = true;
                return G_SOURCE_CONTINUE;
            },
            &signalled, nullptr));
    auto lookup = KeyLookup::start(store, bound, notice, context, [&out](KeyWait w) { out = std::move(w); });
    while (!out && !signalled) g_main_context_iteration(context, TRUE);
    if (!out) {
        out = KeyWait{KeyWait::End::Signalled, store->prompting(), std::nullopt, {}, NoKey::Failed};
        lookup->abandon();
    }
    for (GSource* s : signals) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    lookup.reset();
    g_main_context_unref(context);
    return std::move(*out);
}

}  // namespace app
