// The ten actions of the window and the status item, and the room on the relay: reconnecting or
// creating it, retrying a failed creation, changing its password or name.
#include "host/host.hpp"

#include "rooms/rooms.hpp"
#include "text/text.hpp"


namespace host {

// ---------------------------------------------------------------------------------------------
// Room tasks

rt::Task<void> create_room_task(std::optional<ActionReply> reply, std::string relay_url, std::string name,
                                std::optional<std::string> password, std::optional<std::string> sealed_password,
                                std::optional<SavedRoom> prior, EventSender events, std::string roots_pem,
                                std::uint64_t request, rt::Duration timeout) {
    rooms::Client client = rooms::client();
    client.roots_pem = std::move(roots_pem);
    client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    auto op = rooms::create_and_carry(relay_url, name, std::move(password), std::move(client));
    auto created = co_await std::move(op);
    std::expected<NewRoom, std::string> result = std::unexpected(std::string());
    auto stage = rooms::CreateFailure::Stage::Unreached;
    if (created) {
        result = NewRoom{relay_url, std::move(created->roomId), std::move(created->hostSecret), std::move(name),
                         std::move(sealed_password)};
    } else {
        stage = created.error().stage;
        result = std::unexpected(std::move(created.error().text));
    }
    events.post(Event(Event::RoomCreated{std::move(result), std::move(prior), std::move(reply), request, stage}));
}

rt::Task<void> update_room_task(RoomEdit edit, std::string relay_url, std::string room_id, std::string secret,
                                EventSender events, ActionReply reply, std::string roots_pem, std::uint64_t number,
                                rt::Duration timeout) {
    rooms::RoomChange change;
    if (auto* p = std::get_if<RoomEdit::Password>(&edit.kind)) change = rooms::RoomChange::set_password(p->password);
    else if (auto* n = std::get_if<RoomEdit::Name>(&edit.kind)) change = rooms::RoomChange::set_name(n->name);
    else {
        auto& both = std::get<RoomEdit::Both>(edit.kind);
        change = rooms::RoomChange{both.name, std::optional<std::optional<std::string>>(both.password)};
    }
    rooms::Client client = rooms::client();
    client.roots_pem = std::move(roots_pem);
    client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    auto op = rooms::send_update(std::move(relay_url), room_id, std::move(secret), std::move(change), std::move(client));
    auto sent = co_await std::move(op);
    ActionResult result;
    auto unmade = rooms::Unmade::Unknown;
    if (!sent) {
        unmade = sent.error().unmade;
        result = std::unexpected(std::move(sent.error().text));
    }
    events.post(Event(Event::RoomUpdated{std::move(edit), std::move(result), std::move(reply), std::move(room_id), number,
                                         unmade}));
}

namespace {

// Puts `text` on the clipboard on the runtime's tools lane, where the tool is started and waited
// for (the writer bounds that wait), and posts how it went: the host loop goes on meanwhile.
rt::Task<void> copy_link_task(ClipboardWriter write, std::string text, EventSender events) {
    auto op = rt::offload(rt::Lane::Tools, [write = std::move(write), text = std::move(text)] {
        try {
            return write(text);
        } catch (const std::exception& e) {
            return std::expected<void, std::string>(std::unexpected(std::string(e.what())));
        }
    });
    auto result = co_await std::move(op);
    events.post(Event(Event::LinkCopied{std::move(result)}));
}

// The login item's file work on the worker: the change when there is one, then a look at whether
// the file is there; posted back as one event that carries the action's reply.
rt::Task<void> login_item_task(LoginItem item, std::optional<bool> on, std::optional<ActionReply> reply,
                               EventSender events) {
    auto op = rt::offload([item = std::move(item), on] {
        Event::LoginItemDone done;
        try {
            if (on) done.result = item.set(*on);
            if (item.exists) done.exists = item.exists();
        } catch (const std::exception& e) {
            if (on && !done.result) done.result = std::unexpected(std::string(e.what()));
        }
        return done;
    });
    auto done = co_await std::move(op);
    done.reply = std::move(reply);
    events.post(Event(std::move(done)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Actions

void Host::on(Event::Action& e) {
    static_assert([]<class... K>(std::type_identity<std::variant<K...>>) {
        return (std::is_void_v<decltype(std::declval<Host&>().act(std::declval<K&>(), std::declval<ActionReply&>()))> && ...);
    }(std::type_identity<Action::Kind>{}), "every action needs its Host::act overload");
    std::visit([&](auto& a) { act(a, e.reply); }, e.action.kind);
}

void Host::act(Action::Discover&, ActionReply& reply) {
    if (!discovering_) {
        discovering_ = true;
        dirty_ = true;
        rt::spawn(ex_, discovery_task(events_, reach_.discover, timings_.discovery));
    }
    reply.send(ActionResult{});
}

void Host::act(Action::ConnectDesk& a, ActionReply& reply) {
    std::string address(trim_unicode(a.address));
    if (address.empty()) {
        reply.send(ActionResult{});
        return;
    }
    // An address the settings cannot hold is refused before anything changes.
    const bool test_desk = std::exchange(saved_.testDesk, false);
    auto desk_host = std::exchange(saved_.deskHost, address);
    if (auto kept = save_settings(true); !kept) {
        saved_.testDesk = test_desk;
        saved_.deskHost = std::move(desk_host);
        reply.send(std::move(kept));
        return;
    }
    desk_side_.test_desk.reset();
    dirty_ = true;
    connect_desk(std::move(address), reach_.desk_port, std::move(reply));
}

void Host::act(Action::ConnectTestDesk&, ActionReply& reply) {
    saved_.testDesk = true;
    save_settings();
    start_test_desk(std::move(reply));
}

void Host::act(Action::DisconnectDesk&, ActionReply& reply) {
    disconnect_desk();
    desk_side_.test_desk.reset();
    saved_.testDesk = false;
    saved_.deskHost.reset();
    save_settings();
    dirty_ = true;
    reply.send(ActionResult{});
}

void Host::act(Action::SetConfig& a, ActionReply& reply) {
    apply_config(std::move(a.config));
    reply.send(ActionResult{});
}

void Host::act(Action::SetPassword& a, ActionReply& reply) {
    std::optional<std::string> password;
    if (a.password) {
        std::string_view trimmed = trim_unicode(*a.password);
        if (room_text_too_long(trimmed)) {
            reply.send(std::unexpected(std::string(kPasswordTooLong)));
            return;
        }
        if (!trimmed.empty()) password = std::string(trimmed);
    }
    update_room(RoomEdit(RoomEdit::Password{std::move(password)}), std::move(reply));
}

void Host::act(Action::SetRoomName& a, ActionReply& reply) {
    std::string_view trimmed = trim_unicode(a.name);
    if (room_text_too_long(trimmed)) {
        reply.send(std::unexpected(std::string(kNameTooLong)));
        return;
    }
    update_room(RoomEdit(RoomEdit::Name{text::first_chars(trimmed, 60)}), std::move(reply));
}

void Host::act(Action::NewRoom&, ActionReply& reply) {
    // Pressed again before the new room exists, it carries what the first press took over.
    std::optional<SavedRoom> prior = take_saved_room();
    dirty_ = true;  // the window shows that a new room is on its way
    start_sharing(std::move(prior), std::move(reply));
}

void Host::act(Action::CopyLink&, ActionReply& reply) {
    auto state = snapshot();
    if (!state.room) {
        reply.send(std::unexpected(std::string(kNoLinkYet)));
        return;
    }
    if (!clipboard_) {
        reply.send(ActionResult{});
        return;
    }
    std::string text = std::move(state.room->joinUrl);
    if (copy_running_ && copy_running_->text == text) {
        copy_running_->replies.push_back(std::move(reply));
    } else if (copy_running_) {
        if (!copy_waiting_) copy_waiting_.emplace();
        copy_waiting_->text = std::move(text);
        copy_waiting_->replies.push_back(std::move(reply));
    } else {
        copy_running_ = Copying{std::move(text), {}};
        copy_running_->replies.push_back(std::move(reply));
        start_copy(copy_running_->text);
    }
}

void Host::start_copy(std::string text) { rt::spawn(ex_, copy_link_task(clipboard_, std::move(text), events_)); }

void Host::on(Event::LinkCopied& e) {
    if (!copy_running_) return;
    ActionResult answer;
    if (!e.result) {
        std::string cause = std::move(e.result.error());
        if (cause.empty()) cause = "the clipboard tool failed";
        if (cause.back() != '.') cause += '.';
        answer = std::unexpected(kLinkNotCopied + cause);
    }
    for (auto& reply : copy_running_->replies) reply.send(answer);
    copy_running_.reset();
    if (copy_waiting_) {
        copy_running_ = std::move(copy_waiting_);
        copy_waiting_.reset();
        start_copy(copy_running_->text);
    }
}

void Host::act(Action::SetOpenAtLogin& a, ActionReply& reply) {
    if (!login_item_.set) {
        dirty_ = true;
        reply.send(std::unexpected(std::string(kNoLoginItem)));
        return;
    }
    queue_login_item(a.on, std::move(reply));
}

void Host::queue_login_item(std::optional<bool> on, std::optional<ActionReply> reply) {
    login_item_jobs_.push_back(LoginItemJob{on, std::move(reply)});
    if (!login_item_busy_) next_login_item_job();
}

void Host::next_login_item_job() {
    if (login_item_jobs_.empty()) return;
    LoginItemJob job = std::move(login_item_jobs_.front());
    login_item_jobs_.pop_front();
    login_item_busy_ = true;
    rt::spawn(ex_, login_item_task(login_item_, job.on, std::move(job.reply), events_));
}

// Whether it went or not, the state shows the file as it was seen after the change.
void Host::on(Event::LoginItemDone& e) {
    login_item_busy_ = false;
    // A look that finds what the state shows already publishes nothing.
    if (e.exists && *e.exists != open_at_login_) {
        open_at_login_ = *e.exists;
        dirty_ = true;
    }
    if (e.reply) e.reply->send(e.result.value_or(ActionResult{}));
    next_login_item_job();
}

// ---------------------------------------------------------------------------------------------
// Rooms
//
// What the user set for the room (`wish()`, in host.json as "roomWish") is one record, changed
// only by the user's actions (and put back when the relay refuses a change). What the relay last
// confirmed is the room's own `name` and `password`. Whatever room exists or is made next gets
// the record: a creation carries it, and `sync_room` sends it to the saved room whenever the two
// differ and nothing is in flight, until they agree.

namespace {

// The sealed password, opened: none when there is none; an error when it does not open under
// this run's key (then it is neither sent nor taken as no password).
std::expected<std::optional<std::string>, std::string> open_password(const seal::Key& key,
                                                                   const std::optional<std::string>& sealed) {
    if (!sealed) return std::optional<std::string>{};
    auto open = seal::unseal(key, *sealed);
    if (!open) return std::unexpected(std::move(open.error()));
    return std::optional<std::string>(open->str());
}

// Whether the room's confirmed password is the one the user set (the same sealed text, or two
// that open to the same password).
bool same_password(const seal::Key& key, const std::optional<std::string>& wanted,
                   const std::optional<std::string>& confirmed) {
    if (!wanted || !confirmed) return !wanted && !confirmed;
    if (*wanted == *confirmed) return true;
    auto a = seal::unseal(key, *wanted);
    auto b = seal::unseal(key, *confirmed);
    return a && b && a->str() == b->str();
}

// A failure's text as the middle of a sentence: without a final full stop.
std::string cause_text(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

RoomWish Host::to_carry() const {
    RoomWish carry{wish().name, std::nullopt};
    if (auto open = open_password(key_, wish().password); open && *open) carry.password = wish().password;
    return carry;
}

bool Host::room_holds_wish() const {
    return saved_.room && !saved_.room->unsure && wish().name == saved_.room->name &&
           same_password(key_, wish().password, saved_.room->password);
}

std::optional<SavedRoom> Host::take_saved_room() {
    std::optional<SavedRoom> prior = std::move(saved_.room);
    saved_.room.reset();
    // The changes waiting for the relay go with the new room, which carries what the user set.
    sync_room();
    return prior;
}

void Host::arm_room_retry(rt::Duration delay, std::optional<SavedRoom> prior, bool for_value) {
    retry_for_value_ = for_value;
    retry_timer_ = send_later(ex_, events_, delay, Event(Event::RetryRoom{std::move(prior), ++retry_token_}));
}

void Host::start_sharing(std::optional<SavedRoom> prior, std::optional<ActionReply> reply) {
    if (retry_timer_) {
        retry_timer_->abort();
        retry_timer_.reset();
    }
    ++retry_token_;  // a retry already on its way counts no more
    if (saved_.room && saved_.room->relayUrl == relay_url_) {
        errors_.room.reset();
        // What the user set last may not have reached the relay before the program ended.
        sync_room();
        start_relay();
        dirty_ = true;
        if (reply) reply->send(ActionResult{});
        return;
    }
    if (saved_.room) {
        // A room of another relay (the address changed between runs): its secret is for that relay
        // only. host.json keeps it until its successor exists.
        saved_.room.reset();
        dirty_ = true;
    }
    // A password that does not open is not sent: the new room has none, and what the user set
    // stays as it is (the window asks for it again).
    const auto password = open_password(key_, wish().password);
    std::optional<std::string> clear, sealed;
    if (password && *password) {
        clear = **password;
        sealed = wish().password;
    }
    sync_room();
    creating_ = true;
    carried_ = to_carry();
    rt::spawn(ex_, create_room_task(std::move(reply), relay_url_, wish().name, std::move(clear), std::move(sealed),
                                    std::move(prior), events_, reach_.roots_pem, ++room_requests_,
                                    timings_.room_request));
}

void Host::on(Event::RoomCreated& e) {
    // A success ends every creation started before it; a failure counts only for the latest.
    if (e.request <= room_success_ || (!e.result && e.request != room_requests_)) {
        if (e.reply) e.reply->send(ActionResult{});
        return;
    }
    if (e.request == room_requests_) creating_ = false;
    if (!e.result) {
        using Stage = rooms::CreateFailure::Stage;
        rt::Duration delay = timings_.room_retry;
        // Values the relay refused that the user has changed since: the new ones have earned no
        // wait, and go at once.
        const bool changed = e.stage == Stage::CarryRefused && carried_ != to_carry();
        if (changed) {
            carry_refusals_ = 0;
        } else if (e.stage >= Stage::Unusable) {
            // The relay made a room that cannot be used (a bad answer, its name and password
            // refused or never confirmed): each is left behind, so the attempts grow further apart.
            ++carry_refusals_;
            delay *= 1 << std::min(carry_refusals_ - 1, 5);
        } else {
            carry_refusals_ = 0;
        }
        const std::string next = changed ? "Retrying now." : "Retrying in " + seconds_text(delay) + ".";
        const std::string why = cause_text(e.result.error());
        const std::string relay = "The relay at " + relay_url_;
        switch (e.stage) {
            case Stage::Unreached:
                errors_.set_room("Cannot reach the relay at " + relay_url_ + ". " + next + " (" + why + ")");
                break;
            case Stage::Refused: errors_.set_room(relay + " did not make a room: " + why + ". " + next); break;
            case Stage::Unusable:
                errors_.set_room(relay + " answered with something that cannot be used (" + why + "). " + next);
                break;
            case Stage::CarryRefused:
                errors_.set_room(relay + " refused the new room's name and password: " + why + ". " + next);
                break;
            case Stage::CarryUnconfirmed:
                errors_.set_room(relay + " made a room but did not confirm its name and password (" + why + "). " +
                                 next);
                break;
        }
        dirty_ = true;
        if (changed) start_sharing(std::move(e.prior), std::nullopt);
        else arm_room_retry(delay, std::move(e.prior), e.stage == Stage::CarryRefused);
    } else {
        room_success_ = room_requests_;
        creating_ = false;
        carry_refusals_ = 0;
        if (retry_timer_) {
            retry_timer_->abort();
            retry_timer_.reset();
        }
        ++retry_token_;
        auto& room = *e.result;
        reseal(room.password);  // carried from before the keychain's key came
        saved_.room = SavedRoom{room.relay_url, room.room_id, seal::seal(key_, room.host_secret), room.name,
                                room.password};
        // The new room has what the creation carried, for certain.
        resend_due_ = false;
        unanswered_.reset();
        unconfirmed_ = 0;
        save_settings();
        errors_.room.reset();
        start_relay();
        dirty_ = true;
        // Changes made while the room was being made go to it now; a change whose fate was not
        // known is settled once the room has what the user set.
        sync_room();
        if (edit_unconfirmed_ && room_holds_wish()) {
            errors_.edit.reset();
            edit_unconfirmed_ = false;
        }
    }
    rejected_new_room_ = false;
    if (e.reply) e.reply->send(ActionResult{});
}

void Host::on(Event::RetryRoom& e) {
    if (e.token != retry_token_ || !retry_timer_) return;  // cancelled after it was sent
    retry_timer_.reset();
    start_sharing(std::move(e.prior), std::nullopt);
}

void Host::update_room(RoomEdit edit, ActionReply reply) {
    // A change the room cannot take is refused, and what the user set stays as it was.
    if (saved_.room && !seal::unseal(key_, saved_.room->secret)) {
        reply.send(std::unexpected(std::string(kSecretUnreadable)));
        return;
    }
    RoomWish next = wish();
    auto set_password = [&](const std::optional<std::string>& password) {
        auto now = open_password(key_, next.password);
        if (now && *now == password) return;  // the same password: its sealed text stays
        next.password = password ? std::optional(seal::seal(key_, *password)) : std::nullopt;
    };
    if (auto* p = std::get_if<RoomEdit::Password>(&edit.kind)) {
        set_password(p->password);
    } else if (auto* n = std::get_if<RoomEdit::Name>(&edit.kind)) {
        next.name = n->name;
    } else {
        auto& both = std::get<RoomEdit::Both>(edit.kind);
        next.name = both.name;
        set_password(both.password);
    }
    const bool changed = next != wish();
    if (changed) {
        wish() = std::move(next);
        save_settings();
        dirty_ = true;
    }
    sync_waiting_.push_back(std::move(reply));
    sync_room();
    // No room, and the next creation waits because the relay refused the values it replaces: the
    // new ones go at once.
    if (changed && !saved_.room && retry_timer_ && retry_for_value_ && carried_ != to_carry()) {
        carry_refusals_ = 0;
        start_sharing(std::nullopt, std::nullopt);
    }
}

void Host::sync_room() {
    // A password set earlier that this run's key cannot open is not sent (the window's notice
    // asks for it again).
    const bool unreadable = !open_password(key_, wish().password);
    auto answer_waiting = [&] {
        for (auto& r : std::exchange(sync_waiting_, {})) r.send(ActionResult{});
    };
    if (sync_in_flight_) return;  // the replies waiting go with the next change
    // Without a saved room the room on its way carries what the user set.
    if (!saved_.room) return answer_waiting();
    const auto& room = *saved_.room;
    auto secret = seal::unseal(key_, room.secret);
    if (!secret) return answer_waiting();
    const bool full = room.unsure && resend_due_;
    // After a change without an answer the same values wait for the resend; a new change of the
    // user's goes at once.
    if (!full && unanswered_ && *unanswered_ == wish()) return answer_waiting();
    RoomSync sync;
    if (full || wish().name != room.name) sync.name = wish().name;
    std::optional<std::string> clear;
    if (!unreadable && (full || !same_password(key_, wish().password, room.password))) {
        sync.password = wish().password;
        clear = *open_password(key_, wish().password);
    }
    if (!sync.name && !sync.password) return answer_waiting();
    if (full) resend_due_ = false;
    sync.wanted = wish();
    sync.number = ++edits_;
    sync.room_id = room.roomId;
    sync.full = full;
    sync.replies = std::exchange(sync_waiting_, {});
    RoomEdit edit = sync.name && sync.password ? RoomEdit(RoomEdit::Both{*sync.name, std::move(clear)})
                    : sync.name               ? RoomEdit(RoomEdit::Name{*sync.name})
                                              : RoomEdit(RoomEdit::Password{std::move(clear)});
    // The room's secret goes to the relay that made the room, and to no other.
    rt::spawn(ex_, update_room_task(std::move(edit), room.relayUrl, room.roomId, secret->str(), events_, ActionReply{},
                                    reach_.roots_pem, sync.number, timings_.room_request));
    sync_in_flight_ = std::move(sync);
}

void Host::arm_resend(rt::Duration delay) {
    if (resend_timer_) resend_timer_->abort();
    resend_timer_ = send_later(ex_, events_, delay, Event(Event::ResendRoom{++resend_token_}));
}

void Host::on(Event::ResendRoom& e) {
    if (e.token != resend_token_) return;
    resend_timer_.reset();
    resend_due_ = true;
    sync_room();
}

void Host::on(Event::RoomUpdated& e) {
    e.reply.send(ActionResult{});
    if (!sync_in_flight_ || sync_in_flight_->number != e.number) return;
    RoomSync sent = std::move(*sync_in_flight_);
    sync_in_flight_.reset();
    // The room the change was for: the saved room, or the one host.json keeps while its
    // successor is being made. Another room keeps nothing of it.
    const bool current = saved_.room && saved_.room->roomId == sent.room_id;
    SavedRoom* room = current ? &*saved_.room : nullptr;
    if (!saved_.room && stored_room_ && stored_room_->roomId == sent.room_id) room = &*stored_room_;
    dirty_ = true;
    if (e.result) {
        if (room) {
            if (sent.name) room->name = *sent.name;
            if (sent.password) room->password = *sent.password;
            if (current) {
                unconfirmed_ = 0;
                if (sent.full) {
                    room->unsure = false;
                    unanswered_.reset();
                }
            }
            save_settings();
        }
        errors_.room.reset();
        if (room_holds_wish()) {
            errors_.edit.reset();
            edit_unconfirmed_ = false;
        }
    } else if (current && e.unmade == rooms::Unmade::RoomGone) {
        // The room or its secret is gone: what the user set stays, and goes to the room that
        // replaces it, as when the relay rejects the room's connection.
        if (!rejected_new_room_) reject_room(online_since_, " no longer takes this room's changes (" +
                                                                cause_text(e.result.error()) + ")");
    } else if (current) {
        // Of both, the one that differed is named; the name when both did.
        const bool name = sent.name && (!sent.password || *sent.name != room->name);
        const std::string why = cause_text(e.result.error());
        if (e.unmade == rooms::Unmade::Refused) {
            // Refused: the relay keeps what it had, and what the user set no longer asks for the
            // value it refused (a later change of the user's stays).
            errors_.set_edit((name ? "The name was not changed: " : "The password was not changed: ") + e.result.error());
            edit_unconfirmed_ = false;
            RoomWish back = wish();
            if (sent.name && back.name == *sent.name) back.name = room->name;
            if (sent.password && back.password == *sent.password) back.password = room->password;
            if (back != wish()) {
                wish() = std::move(back);
                save_settings();
            }
        } else {
            // Not known: the relay may still make this change, now or much later. What the user
            // set stays, and both go again once the resend is due.
            room->unsure = true;
            unanswered_ = std::move(sent.wanted);
            save_settings();
        }
        if (room->unsure && (e.unmade == rooms::Unmade::Unknown || sent.full)) {
            ++unconfirmed_;
            const rt::Duration delay = timings_.room_resend * (1 << std::min(unconfirmed_ - 1, 3));
            arm_resend(delay);
            if (e.unmade == rooms::Unmade::Unknown) {
                const char* what = sent.full ? "The name and password were not confirmed: "
                                   : name    ? "The name change was not confirmed: "
                                             : "The password change was not confirmed: ";
                errors_.set_edit(what + why + ". Retrying in " + seconds_text(delay) + ".");
                edit_unconfirmed_ = true;
            }
        }
    }
    // A change for a room that is no longer the current one changes no error: the room that
    // replaced it carries what the user set.
    for (auto& r : sent.replies) r.send(ActionResult{});
    sync_room();
}

}  // namespace host
