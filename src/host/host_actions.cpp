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
                                std::uint64_t request) {
    rooms::Client client = rooms::client();
    client.roots_pem = std::move(roots_pem);
    auto op = rooms::create_and_carry(relay_url, name, std::move(password), std::move(client));
    auto created = co_await std::move(op);
    std::expected<NewRoom, std::string> result = std::unexpected(std::string());
    if (created)
        result = NewRoom{relay_url, std::move(created->roomId), std::move(created->hostSecret), std::move(name),
                         std::move(sealed_password)};
    else
        result = std::unexpected(std::move(created.error()));
    events.post(Event(Event::RoomCreated{std::move(result), std::move(prior), std::move(reply), request}));
}

rt::Task<void> update_room_task(RoomEdit edit, std::string relay_url, std::string room_id, std::string secret,
                                EventSender events, ActionReply reply, std::string roots_pem) {
    rooms::RoomChange change;
    if (auto* p = std::get_if<RoomEdit::Password>(&edit.kind)) change = rooms::RoomChange::set_password(p->password);
    else change = rooms::RoomChange::set_name(std::get<RoomEdit::Name>(edit.kind).name);
    rooms::Client client = rooms::client();
    client.roots_pem = std::move(roots_pem);
    auto op = rooms::update(std::move(relay_url), room_id, std::move(secret), std::move(change), std::move(client));
    auto result = co_await std::move(op);
    events.post(Event(Event::RoomUpdated{std::move(edit), std::move(result), std::move(reply), std::move(room_id)}));
}

namespace {

// Puts `text` on the clipboard on the runtime's worker, where the tool is started and waited for,
// and answers once that is done: the host loop goes on meanwhile.
rt::Task<void> copy_link_task(ClipboardWriter write, std::string text, ActionReply reply) {
    auto op = rt::offload([write = std::move(write), text = std::move(text)] { write(text); });
    co_await std::move(op);
    reply.send(ActionResult{});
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
    desk_side_.test_desk.reset();
    saved_.testDesk = false;
    dirty_ = true;
    saved_.deskHost = address;
    save_settings();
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
        std::string trimmed(trim_unicode(*a.password));
        if (!trimmed.empty()) password = std::move(trimmed);
    }
    update_room(RoomEdit(RoomEdit::Password{std::move(password)}), std::move(reply));
}

void Host::act(Action::SetRoomName& a, ActionReply& reply) {
    update_room(RoomEdit(RoomEdit::Name{text::first_chars(trim_unicode(a.name), 60)}), std::move(reply));
}

void Host::act(Action::NewRoom&, ActionReply& reply) {
    std::optional<SavedRoom> prior = std::move(saved_.room);
    saved_.room.reset();
    start_sharing(std::move(prior), std::move(reply));
}

void Host::act(Action::CopyLink&, ActionReply& reply) {
    auto state = snapshot();
    if (state.room && clipboard_) {
        rt::spawn(ex_, copy_link_task(clipboard_, state.room->joinUrl, std::move(reply)));
        return;
    }
    reply.send(ActionResult{});
}

void Host::act(Action::SetOpenAtLogin& a, ActionReply& reply) {
    ActionResult r = login_item_.set ? login_item_.set(a.on) : std::unexpected(std::string(kNoLoginItem));
    dirty_ = true;
    reply.send(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// Rooms

void Host::start_sharing(std::optional<SavedRoom> prior, std::optional<ActionReply> reply) {
    if (retry_timer_) {
        retry_timer_->abort();
        retry_timer_.reset();
    }
    if (saved_.room && saved_.room->relayUrl == relay_url_) {
        errors_.room.reset();
        start_relay();
        dirty_ = true;
        if (reply) reply->send(ActionResult{});
        return;
    }
    std::string name = prior ? prior->name : std::string();
    std::optional<std::string> password, sealed;
    if (prior && prior->password) {
        // A password that no longer opens is not carried: the new room has none, and so does the
        // saved room once it exists.
        if (auto open = seal::unseal(key_, *prior->password)) {
            password = open->str();
            sealed = prior->password;
        }
    }
    rt::spawn(ex_, create_room_task(std::move(reply), relay_url_, std::move(name), std::move(password),
                                    std::move(sealed), std::move(prior), events_, reach_.roots_pem,
                                    ++room_requests_));
}

void Host::on(Event::RoomCreated& e) {
    if (e.request < room_success_) {
        // Started before the room that works now was made: too late to count.
        if (e.reply) e.reply->send(ActionResult{});
        return;
    }
    if (!e.result) {
        errors_.set_room("Cannot reach the relay at " + relay_url_ + ". Retrying. (" + e.result.error() + ")");
        dirty_ = true;
        retry_timer_ = send_later(ex_, events_, timings_.room_retry, Event(Event::RetryRoom{std::move(e.prior)}));
    } else {
        room_success_ = e.request;
        if (retry_timer_) {
            retry_timer_->abort();
            retry_timer_.reset();
        }
        auto& room = *e.result;
        saved_.room = SavedRoom{room.relay_url, room.room_id, seal::seal(key_, room.host_secret), room.name,
                                room.password};
        save_settings();
        errors_.room.reset();
        if (unapplied_edit_) errors_.set_room(std::move(*std::exchange(unapplied_edit_, std::nullopt)));
        start_relay();
        dirty_ = true;
    }
    rejected_new_room_ = false;
    if (e.reply) e.reply->send(ActionResult{});
}

void Host::on(Event::RetryRoom& e) { start_sharing(std::move(e.prior), std::nullopt); }

void Host::update_room(RoomEdit edit, ActionReply reply) {
    if (!saved_.room) {
        reply.send(ActionResult{});
        return;
    }
    auto secret = seal::unseal(key_, saved_.room->secret);
    if (!secret) {
        reply.send(std::unexpected(std::string(kSecretUnreadable)));
        return;
    }
    rt::spawn(ex_, update_room_task(std::move(edit), relay_url_, saved_.room->roomId, secret->str(), events_,
                                    std::move(reply), reach_.roots_pem));
}

void Host::on(Event::RoomUpdated& e) {
    const bool password = std::holds_alternative<RoomEdit::Password>(e.edit.kind);
    const char* what = password ? "The password was not changed: " : "The name was not changed: ";
    if (!e.result || !saved_.room || saved_.room->roomId != e.room_id) {
        // A change that went to a room a new link has replaced (or is replacing) is not on the
        // room the user sees.
        errors_.set_room(what + (e.result ? std::string("a new link replaced the room.") : e.result.error()));
        if (e.result && !saved_.room) unapplied_edit_ = errors_.room;
        dirty_ = true;
        e.reply.send(ActionResult{});
        return;
    }
    if (password) {
        const auto& p = std::get<RoomEdit::Password>(e.edit.kind).password;
        saved_.room->password = p ? std::optional(seal::seal(key_, *p)) : std::nullopt;
    } else {
        saved_.room->name = std::get<RoomEdit::Name>(e.edit.kind).name;
    }
    save_settings();
    errors_.room.reset();
    dirty_ = true;
    e.reply.send(ActionResult{});
}

}  // namespace host
