#pragma once
// The settings key: 32 bytes kept in the user's keychain (the Secret Service, through libsecret)
// as standard base64 with padding, service = the identifier, account "uyfg-wndlryyq-sxx". A
// missing entry is created; an entry that exists is never replaced, whether it is damaged or
// could not be read (a locked keyring whose unlock prompt was dismissed). The caller makes its run
// key first and offers it for a missing entry: without a usable key it seals under that key,
// which lives only in memory until the keychain gives its key (or stores the one offered).
#include "seal/seal.hpp"

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app {

inline constexpr const char* KEY_ACCOUNT = "uyfg-wndlryyq-sxx";

// One keychain entry. `cancel` may be called from any thread while `read` or `store` runs: they
// then end as soon as they can and answer a failure.
class KeyStore {
public:
    struct Found {
        std::string password;
    };
    struct Missing {};
    // The entry exists but could not be read: its keyring stayed locked.
    struct Locked {};
    struct Failed {
        std::string why;  // a sentence's start: "No keychain was found", ...
        // No Secret Service runs (one may start later), or the one there did not answer in time.
        enum class Kind { Other, Absent, Silent } kind = Kind::Other;
    };
    using Lookup = std::variant<Found, Missing, Locked, Failed>;
    virtual ~KeyStore() = default;
    virtual Lookup read() = 0;
    virtual bool store(const std::string& password) = 0;
    virtual void cancel() {}
    // Whether the store waits for a person to answer the keychain's unlock prompt.
    virtual bool prompting() const { return false; }
};

// The libsecret entry for (service, account). Before libsecret is asked, one call to the Secret
// Service tells whether there is one at all and whether it answers within `probe`; after it, the
// service may keep `read` and `store` waiting for no longer than `probe` in all, unlock prompts
// aside. Cancelled, the store leaves its connection to the service: an open unlock prompt stays
// with the service, which sees its client gone. Without `unlock` the store never asks for an
// unlock prompt: a locked entry reads as Locked, and a locked keyring stores nothing.
class SecretServiceStore : public KeyStore {
public:
    static constexpr std::chrono::milliseconds PROBE{10000};
    SecretServiceStore(std::string service, std::string account, std::chrono::milliseconds probe = PROBE,
                       bool unlock = true);
    ~SecretServiceStore() override;
    Lookup read() override;
    bool store(const std::string& password) override;
    void cancel() override;
    bool prompting() const override;

private:
    struct Glib;
    Lookup read_unbounded();
    std::string service_, account_;
    std::chrono::milliseconds probe_;
    bool unlock_ = true;
    std::unique_ptr<Glib> glib_;
};

// Why the keychain gave no key: no keychain runs, it did not answer, its entry stayed locked, the
// entry is damaged, a new entry could not be stored, or another failure.
enum class NoKey { Absent, Silent, Locked, Damaged, NotStored, Failed };

// The settings key from the store (creating the entry only when the store says there is none),
// or why there is none. A new entry holds `offered`: the key the caller seals with if the store
// does not answer that it stored it, so that a store that succeeds unseen leaves the key in use.
std::expected<seal::Key, std::string> settings_key(KeyStore& store, const seal::Key& offered,
                                                   NoKey* no_key = nullptr);
// The same, offering a new random key.
std::expected<seal::Key, std::string> settings_key(KeyStore& store);
// A copy of a key (the run key is kept to be offered again).
seal::Key copy_key(const seal::Key& key);

// How long the set-up waits for the keychain: long enough for a person to type a keyring's
// password at its prompt. Test builds may set a shorter wait before the application runs.
inline constexpr std::chrono::milliseconds KEYCHAIN_WAIT{std::chrono::seconds(90)};
std::chrono::milliseconds keychain_wait();
void set_keychain_wait(std::chrono::milliseconds wait);

// What the wait says on standard error when the keychain has not answered after `KEYCHAIN_NOTICE`.
inline constexpr std::chrono::milliseconds KEYCHAIN_NOTICE{2000};
inline constexpr const char* KEYCHAIN_WAITING =
    "Waiting for the keychain to give the settings key (it may be asking for its password).";

// `settings_key` on a thread of its own, waited for on the calling thread for at most `bound`.
// A termination signal (SIGINT, SIGTERM, SIGHUP) ends the wait at once; nothing else runs on the
// calling thread meanwhile. Once `notice` has passed without an answer, KEYCHAIN_WAITING goes to
// standard error. When the wait ends without an answer the store is cancelled and given a moment
// to end; one that does not is left behind with its answer dropped.
struct KeyWait {
    enum class End { Answered, TimedOut, Signalled };
    End end = End::Answered;
    bool prompting = false;        // not answered: the store waited for its unlock prompt
    std::optional<seal::Key> key;  // only when answered with a key
    std::string why;               // answered without a key: why
    NoKey no_key = NoKey::Failed;  // without a key: why (a time-out: Locked at a prompt, else Silent)
};

// While the seal works under the run key: what the window says (why, and what to do), and
// whether the keychain goes on being asked (all but a damaged entry, which is never replaced).
struct RunKeyAdvice {
    std::string text;
    bool asked_again = true;
};
RunKeyAdvice run_key_advice(const KeyWait& wait);

// How often the keychain is looked at again while the seal works under the run key (and at once
// when a Secret Service appears on the session bus). Test builds may set a shorter period.
inline constexpr std::chrono::milliseconds KEYCHAIN_RETRY{std::chrono::seconds(20)};
std::chrono::milliseconds keychain_retry();
void set_keychain_retry(std::chrono::milliseconds period);
KeyWait settings_key_within(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound,
                            std::chrono::milliseconds notice = KEYCHAIN_NOTICE);

// The same wait without holding the calling thread: `settings_key` runs on a thread of its own and
// the wait's end is told on the thread that runs `context` (the application's main context, which
// goes on dispatching everything else meanwhile): `done` gets the answer or, once `bound` has
// passed without one, a time-out. Without `late`, the store is then cancelled and given a moment
// to end; with it, the lookup goes on (an unlock prompt stays open for whoever answers it) and
// `late` gets its answer whenever it comes. Once `notice` (zero: never) has passed without an
// answer, KEYCHAIN_WAITING goes to standard error. A new entry is stored with `offered`. `abandon`
// ends the wait early (the program is ending): the store is cancelled and given a moment to end,
// and neither `done` nor `late` is called. Everything but `start` runs on the context's thread.
class KeyLookup : public std::enable_shared_from_this<KeyLookup> {
public:
    using Done = std::function<void(KeyWait)>;
    static std::shared_ptr<KeyLookup> start(std::shared_ptr<KeyStore> store, std::chrono::milliseconds bound,
                                            std::chrono::milliseconds notice, GMainContext* context, Done done,
                                            Done late = nullptr, std::optional<seal::Key> offered = std::nullopt);
    ~KeyLookup();
    KeyLookup(const KeyLookup&) = delete;
    KeyLookup& operator=(const KeyLookup&) = delete;
    void abandon();
    bool over() const { return over_; }

private:
    struct Answer;
    KeyLookup() = default;
    void on_answer();
    void on_bound();
    void finish(KeyWait wait, Done& to);
    void stop_sources();
    void let_thread_go();

    std::shared_ptr<KeyStore> store_;
    std::shared_ptr<Answer> answer_;
    GMainContext* context_ = nullptr;
    Done done_, late_;
    std::thread worker_;
    std::vector<GSource*> sources_;
    bool timed_out_ = false;
    bool prompting_ = false;
    bool over_ = false;
};
// The settings key, or else a run key: the key the seal works under for this run.
seal::Key settings_or_run_key(KeyStore& store, bool* from_keychain = nullptr);

}  // namespace app
