// The seal's key after the start: a run key serves while the keychain gives none, and the
// keychain's key takes its place as soon as it comes. What was sealed under the run key is sealed
// again under it, the saved room opens and the room is shared, all in the same run.
#include "host/host.hpp"

namespace host {

bool Host::reseal(std::string& sealed) const {
    if (!given_up_key_ || seal::unseal(key_, sealed)) return false;
    auto open = seal::unseal(*given_up_key_, sealed);
    if (!open) return false;  // sealed under a key of another run: it stays as it is
    sealed = seal::seal(key_, open->view());
    return true;
}

bool Host::reseal(std::optional<std::string>& sealed) const { return sealed && reseal(*sealed); }

const char* Host::secret_unreadable_text() const {
    return run_key_ && run_key_->keychain_asked ? kSecretUnreadable : kSecretUnreadableNewLink;
}

void Host::on(Event::SettingsKey& e) {
    if (!run_key_) return;  // the keychain's key is already the one: never a second one
    dirty_ = true;
    const bool unreadable_shown = errors_.room == kSecretUnreadable || errors_.room == kSecretUnreadableNewLink;
    if (!e.key) {
        run_key_ = std::move(e.notice);
        if (unreadable_shown) errors_.set_room(secret_unreadable_text());
        return;
    }
    given_up_key_ = std::exchange(key_, std::move(*e.key));
    run_key_.reset();
    bool changed = false;
    auto reseal_room = [&](std::optional<SavedRoom>& room) {
        if (!room) return;
        changed |= reseal(room->secret);
        changed |= reseal(room->password);
    };
    reseal_room(saved_.room);
    reseal_room(stored_room_);
    changed |= reseal(wish().password);
    // A change on its way keeps what it asks for in the new key's seal.
    if (sync_in_flight_) {
        if (sync_in_flight_->password) reseal(*sync_in_flight_->password);
        reseal(sync_in_flight_->wanted.password);
    }
    if (unanswered_) reseal(unanswered_->password);
    if (changed) save_settings();
    // The saved room that did not open under the run key is shared now; one made in this run
    // under the run key goes on as it is.
    if (saved_.room && saved_.room->relayUrl == relay_url_ && !relay_.link && !creating_) {
        start_sharing(std::nullopt, std::nullopt);
        return;
    }
    if (unreadable_shown) errors_.room.reset();
    sync_room();
}

}  // namespace host
