#include "app/keychain.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>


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

}  // namespace app
