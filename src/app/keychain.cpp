#include "app/keychain.hpp"

#include <glib-unix.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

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

}  // namespace

struct SecretServiceStore::Glib {
    GCancellable* cancellable = g_cancellable_new();
    SecretService* service = nullptr;  // once read has reached it
    ~Glib() {
        if (service) g_object_unref(service);
        g_object_unref(cancellable);
    }
};

SecretServiceStore::SecretServiceStore(std::string service, std::string account, std::chrono::milliseconds probe)
    : service_(std::move(service)), account_(std::move(account)), probe_(probe), glib_(std::make_unique<Glib>()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::cancel() { g_cancellable_cancel(glib_->cancellable); }

namespace {

std::string take_message(GError* err) {
    std::string why = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return why;
}

// One call that every Secret Service answers at once: whether there is one on the session bus,
// and whether it answers. Nothing when it does.
std::optional<KeyStore::Failed> probe_service(GCancellable* cancellable, std::chrono::milliseconds probe) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &err);
    if (!bus) return KeyStore::Failed{"No keychain was found (no session bus: " + take_message(err) + ")"};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        int(probe.count()), cancellable, &err);
    g_object_unref(bus);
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
    if (absent) return KeyStore::Failed{"No keychain was found (no Secret Service on the session bus)"};
    if (silent) {
        char text[96];
        std::snprintf(text, sizeof text, "The keychain did not answer within %g s", double(probe.count()) / 1000.0);
        return KeyStore::Failed{text};
    }
    if (cancelled) return KeyStore::Failed{"The keychain was not waited for any longer"};
    return std::nullopt;  // it answers, if not this call: libsecret tells the rest
}

}  // namespace

KeyStore::Lookup SecretServiceStore::read() {
    if (auto failed = probe_service(glib_->cancellable, probe_)) return *failed;
    GError* err = nullptr;
    glib_->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, glib_->cancellable, &err);
    if (!glib_->service) return Failed{"The keychain could not be opened (" + take_message(err) + ")"};
    // Every item of the entry, locked ones included, unlocked where the keyring lets it: an
    // entry that is there but stays locked is told from one that is not there at all.
    GHashTable* attributes =
        secret_attributes_build(key_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        glib_->service, key_schema(), attributes,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), glib_->cancellable,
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
    if (collection) {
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

std::expected<seal::Key, std::string> settings_key(KeyStore& store) {
    auto found = store.read();
    if (auto* f = std::get_if<KeyStore::Found>(&found)) {
        // A damaged entry is neither used nor replaced.
        auto key = seal::Key::from_base64(f->password);
        OPENSSL_cleanse(f->password.data(), f->password.size());
        if (!key) return std::unexpected(std::string("The keychain's settings key is damaged (it is left as it is)"));
        return std::move(*key);
    }
    if (std::holds_alternative<KeyStore::Missing>(found)) {
        seal::Key key = seal::Key::random();
        seal::Secret text = key.to_base64();
        if (store.store(text.str())) return key;
        return std::unexpected(std::string("The settings key could not be stored in the keychain"));
    }
    if (std::holds_alternative<KeyStore::Locked>(found))
        return std::unexpected(
            std::string("The keychain stayed locked, so its settings key could not be read (it is left as it is)"));
    return std::unexpected(std::move(std::get<KeyStore::Failed>(found).why));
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

KeyWait settings_key_within(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound,
                            std::chrono::milliseconds notice) {
    // A main context of the wait's own: it sees the signals and the answer, and nothing that the
    // application's main loop would run.
    struct Shared {
        std::mutex m;
        bool answered = false;
        std::optional<seal::Key> key;
        std::string why;
        GMainContext* context = g_main_context_new();
        ~Shared() { g_main_context_unref(context); }
    };
    auto shared = std::make_shared<Shared>();
    bool signalled = false, timed_out = false;
    auto flag = [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_CONTINUE;
    };
    auto attach = [&](GSource* s, GSourceFunc f, gpointer data) {
        g_source_set_callback(s, f, data, nullptr);
        g_source_attach(s, shared->context);
        return s;
    };
    std::vector<GSource*> sources;
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) sources.push_back(attach(g_unix_signal_source_new(signum), flag, &signalled));
    sources.push_back(attach(g_timeout_source_new(guint(bound.count())), flag, &timed_out));
    sources.push_back(attach(
        g_timeout_source_new(guint(notice.count())),
        [](gpointer) -> gboolean {
            std::fprintf(stderr, "%s\n", KEYCHAIN_WAITING);
            return G_SOURCE_REMOVE;
        },
        nullptr));

    std::thread worker([store, shared] {
        auto key = settings_key(*store);
        {
            std::lock_guard lk(shared->m);
            shared->answered = true;
            if (key) shared->key = std::move(*key);
            else shared->why = std::move(key.error());
        }
        g_main_context_wakeup(shared->context);
    });
    auto answered = [&] {
        std::lock_guard lk(shared->m);
        return shared->answered;
    };

    KeyWait out;
    while (!answered() && !signalled && !timed_out) g_main_context_iteration(shared->context, TRUE);
    for (GSource* s : sources) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    if (!answered()) {
        out.end = signalled ? KeyWait::End::Signalled : KeyWait::End::TimedOut;
        // Nobody waits for the store any more: it dismisses what it has open (an unlock prompt
        // on screen) and ends. A moment is given for that.
        store->cancel();
        bool grace_over = false;
        GSource* grace = attach(g_timeout_source_new(1000), flag, &grace_over);
        while (!answered() && !grace_over) g_main_context_iteration(shared->context, TRUE);
        g_source_destroy(grace);
        g_source_unref(grace);
    }
    if (!answered()) {
        worker.detach();  // its answer goes nowhere
        return out;
    }
    worker.join();
    if (out.end == KeyWait::End::Answered) {
        std::lock_guard lk(shared->m);
        out.key = std::move(shared->key);
        out.why = std::move(shared->why);
    }
    return out;
}

}  // namespace app
