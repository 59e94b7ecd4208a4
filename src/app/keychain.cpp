#include "app/keychain.hpp"

#include <glib-unix.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <csignal>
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

SecretServiceStore::SecretServiceStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

KeyStore::Lookup SecretServiceStore::read() {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(key_schema(), nullptr, &err, "service", service_.c_str(), "account",
                                            account_.c_str(), nullptr);
    if (err) {
        std::string why = err->message;
        g_error_free(err);
        return Failed{why};
    }
    if (!pw) return Missing{};
    std::string s = pw;
    secret_password_free(pw);
    return Found{std::move(s)};
}

bool SecretServiceStore::store(const std::string& password) {
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "velmor host settings key",
                                             password.c_str(), nullptr, &err, "service", service_.c_str(),
                                             "account", account_.c_str(), nullptr);
    if (err) g_error_free(err);
    return ok;
}

std::optional<seal::Key> settings_key(KeyStore& store) {
    auto found = store.read();
    if (auto* f = std::get_if<KeyStore::Found>(&found)) {
        // A damaged entry is neither used nor replaced.
        auto key = seal::Key::from_base64(f->password);
        OPENSSL_cleanse(f->password.data(), f->password.size());
        return key;
    }
    if (std::holds_alternative<KeyStore::Missing>(found)) {
        seal::Key key = seal::Key::random();
        seal::Secret text = key.to_base64();
        if (store.store(text.str())) return key;
    }
    return std::nullopt;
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

KeyWait settings_key_within(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound) {
    // A main context of the wait's own: it sees the signals and the answer, and nothing that the
    // application's main loop would run.
    struct Shared {
        std::mutex m;
        bool answered = false;
        std::optional<seal::Key> key;
        GMainContext* context = g_main_context_new();
        ~Shared() { g_main_context_unref(context); }
    };
    auto shared = std::make_shared<Shared>();
    bool signalled = false, timed_out = false;
    auto flag = [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_CONTINUE;
    };
    std::vector<GSource*> sources;
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) sources.push_back(g_unix_signal_source_new(signum));
    for (GSource* s : sources) g_source_set_callback(s, flag, &signalled, nullptr);
    sources.push_back(g_timeout_source_new(guint(bound.count())));
    g_source_set_callback(sources.back(), flag, &timed_out, nullptr);
    for (GSource* s : sources) g_source_attach(s, shared->context);

    std::thread([store = std::move(store), shared] {
        auto key = settings_key(*store);
        {
            std::lock_guard lk(shared->m);
            shared->answered = true;
            shared->key = std::move(key);
        }
        g_main_context_wakeup(shared->context);
    }).detach();

    KeyWait out;
    for (;;) {
        {
            std::lock_guard lk(shared->m);
            if (shared->answered) {
                out.key = std::move(shared->key);
                break;
            }
        }
        if (signalled) {
            out.end = KeyWait::End::Signalled;
            break;
        }
        if (timed_out) {
            out.end = KeyWait::End::TimedOut;
            break;
        }
        g_main_context_iteration(shared->context, TRUE);
    }
    for (GSource* s : sources) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    return out;
}

}  // namespace app
