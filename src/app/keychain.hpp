#pragma once
// The settings key: 32 bytes kept in the user's keychain (the Secret Service, through libsecret)
// as standard base64 with padding, service = the identifier, account "uyfg-wndlryyq-sxx". A
// missing entry is created; a damaged one is neither used nor replaced; without a usable key the
// caller makes a run key that lives only in memory.
#include "seal/seal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app {

inline constexpr const char* KEY_ACCOUNT = "uyfg-wndlryyq-sxx";

// One keychain entry.
class KeyStore {
public:
    struct Found {
        std::string password;
    };
    struct Missing {};
    struct Failed {
        std::string why;
    };
    using Lookup = std::variant<Found, Missing, Failed>;
    virtual ~KeyStore() = default;
    virtual Lookup read() = 0;
    virtual bool store(const std::string& password) = 0;
};

// The libsecret entry for (service, account).
class SecretServiceStore : public KeyStore {
public:
    SecretServiceStore(std::string service, std::string account);
    Lookup read() override;
    bool store(const std::string& password) override;

private:
    std::string service_, account_;
};

// The settings key from the store (creating the entry when it is missing), or nothing.
std::optional<seal::Key> settings_key(KeyStore& store);
// The settings key, or else a run key: the key the seal works under for this run.
seal::Key settings_or_run_key(KeyStore& store, bool* from_keychain = nullptr);

}  // namespace app
