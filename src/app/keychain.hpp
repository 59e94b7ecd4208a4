#pragma once
// The settings key: 32 bytes kept in the user's keychain (the Secret Service, through libsecret)
// as standard base64 with padding, service = the identifier, account "uyfg-wndlryyq-sxx". A
// missing entry is created; a damaged one is neither used nor replaced; without a usable key the
// caller makes a run key that lives only in memory.
#include "seal/seal.hpp"

#include <chrono>
#include <memory>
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

// How long the set-up waits for the keychain: long enough for a person to type a keyring's
// password at its prompt. Test builds may set a shorter wait before the application runs.
inline constexpr std::chrono::milliseconds KEYCHAIN_WAIT{std::chrono::seconds(90)};
std::chrono::milliseconds keychain_wait();
void set_keychain_wait(std::chrono::milliseconds wait);

// `settings_key` on a thread of its own, waited for on the calling thread for at most `bound`.
// A termination signal (SIGINT, SIGTERM, SIGHUP) ends the wait at once; nothing else runs on the
// calling thread meanwhile. A store that never answers is left behind on its thread, with its
// answer dropped.
struct KeyWait {
    enum class End { Answered, TimedOut, Signalled };
    End end = End::Answered;
    std::optional<seal::Key> key;  // only when answered with a key
};
KeyWait settings_key_within(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound);
// The settings key, or else a run key: the key the seal works under for this run.
seal::Key settings_or_run_key(KeyStore& store, bool* from_keychain = nullptr);

}  // namespace app
