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
    bool carry_refused = false;
    if (created) {
        result = NewRoom{relay_url, std::move(created->roomId), std::move(created->hostSecret), std::move(name),
                         std::move(sealed_password)};
    } else {
        carry_refused = created.error().carry_refused;
        result = std::unexpected(std::move(created.error().text));
    }
    events.post(Event(Event::RoomCreated{std::move(result), std::move(prior), std::move(reply), request, carry_refused}));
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
    bool answered = false;
    if (!sent) {
        answered = sent.error().answered;
        result = std::unexpected(std::move(sent.error().text));
    }
    events.post(Event(Event::RoomUpdated{std::move(edit), std::move(result), std::move(reply), std::move(room_id), number,
                                         answered}));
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
        std::string trimmed(trim_unicode(*a.password));
        if (!trimmed.empty()) password = std::move(trimmed);
    }
    update_room(RoomEdit(RoomEdit::Password{std::move(password)}), std::move(reply));
}

void Host::act(Action::SetRoomName& a, ActionReply& reply) {
    update_room(RoomEdit(RoomEdit::Name{text::first_chars(trim_unicode(a.name), 60)}), std::move(reply));
}

void Host::act(Action::NewRoom&, ActionReply& reply) {
    // Pressed again before the new room exists, it carries what the first press took over.
    std::optional<SavedRoom> prior = take_saved_room();
    dirty_ = true;  // the window shows that a new room is on its way
    start_sharing(std::move(prior), std::move(reply));
}

void Host::act(Action::CopyLink&, ActionReply& reply) {
    auto state = snapshot();
    if (!state.room || !clipboard_) {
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
    if (e.exists) open_at_login_ = *e.exists;
    dirty_ = true;
    if (e.reply) e.reply->send(e.result.value_or(ActionResult{}));
    next_login_item_job();
}

// ---------------------------------------------------------------------------------------------
// Rooms

std::optional<SavedRoom> Host::take_saved_room() {
    std::optional<SavedRoom> prior = std::move(saved_.room);
    saved_.room.reset();
    if (prior) {
        // A password that no longer opens is not carried: the new room has none, and so does the
        // saved room once it exists.
        const RoomWish last = prior->wish.value_or(RoomWish{prior->name, prior->password});
        wish_ = RoomWish{last.name, std::nullopt};
        if (last.password && seal::unseal(key_, *last.password)) wish_->password = last.password;
    }
    // Changes waiting for the relay go with the new room instead, after the one it may be answering.
    auto waiting = std::move(edit_queue_);
    edit_queue_.clear();
    for (auto& q : waiting) update_room(std::move(q.edit), std::move(q.reply));
    return prior;
}

void Host::arm_room_retry(rt::Duration delay, std::optional<SavedRoom> prior) {
    retry_timer_ = send_later(ex_, events_, delay, Event(Event::RetryRoom{std::move(prior), ++retry_token_}));
}

void Host::start_sharing(std::optional<SavedRoom> prior, std::optional<ActionReply> reply) {
    if (retry_timer_) {
        retry_timer_->abort();
        retry_timer_.reset();
    }
    ++retry_token_;  // a retry already on its way counts no more
    if (saved_.room && saved_.room->relayUrl == relay_url_) {
        wish_.reset();
        errors_.room.reset();
        start_relay();
        dirty_ = true;
        if (reply) reply->send(ActionResult{});
        // What the user set last may not have reached the relay before the program ended.
        if (saved_.room->wish) {
            resend_due_ = true;
            resend_if_idle();
        }
        return;
    }
    if (saved_.room) {
        // A room of another relay (the address changed between runs): its secret is for that relay
        // only, and nothing of it is carried over. host.json keeps it until its successor exists.
        saved_.room.reset();
        wish_.reset();
        dirty_ = true;
    }
    if (!wish_) wish_ = RoomWish{};
    std::optional<std::string> password;
    if (wish_->password) {
        if (auto open = seal::unseal(key_, *wish_->password)) password = open->str();
        else wish_->password.reset();
    }
    creating_ = true;
    rt::spawn(ex_, create_room_task(std::move(reply), relay_url_, wish_->name, std::move(password), wish_->password,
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
        rt::Duration delay = timings_.room_retry;
        if (e.carry_refused) {
            // The relay answered: it made a room and would not give it the name and password.
            // Each such room is left behind, so the attempts grow further apart.
            ++carry_refusals_;
            delay *= 1 << std::min(carry_refusals_ - 1, 5);
            errors_.set_room("The relay at " + relay_url_ + " refused the new room's name and password: " +
                             e.result.error() + ". Retrying.");
        } else {
            carry_refusals_ = 0;
            errors_.set_room("Cannot reach the relay at " + relay_url_ + ". Retrying. (" + e.result.error() + ")");
        }
        dirty_ = true;
        arm_room_retry(delay, std::move(e.prior));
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
        saved_.room = SavedRoom{room.relay_url, room.room_id, seal::seal(key_, room.host_secret), room.name,
                                room.password};
        // Changes made while the room was being made go to it now, and stay in host.json until
        // the relay has them.
        if (auto wish = std::exchange(wish_, std::nullopt); wish && (wish->name != room.name || wish->password != room.password)) {
            saved_.room->wish = std::move(*wish);
            resend_due_ = true;
        }
        save_settings();
        errors_.room.reset();
        start_relay();
        dirty_ = true;
        resend_if_idle();
    }
    rejected_new_room_ = false;
    if (e.reply) e.reply->send(ActionResult{});
}

void Host::on(Event::RetryRoom& e) {
    if (e.token != retry_token_ || !retry_timer_) return;  // cancelled after it was sent
    retry_timer_.reset();
    start_sharing(std::move(e.prior), std::nullopt);
}

Host::EditMarks& Host::edit_marks(const RoomEdit& edit) {
    return std::holds_alternative<RoomEdit::Password>(edit.kind) ? password_edits_ : name_edits_;
}

namespace {
// The wish with a change of one kind made to it.
void put(RoomWish& wish, const RoomEdit& edit, const seal::Key& key) {
    if (auto* p = std::get_if<RoomEdit::Password>(&edit.kind))
        wish.password = p->password ? std::optional(seal::seal(key, *p->password)) : std::nullopt;
    else if (auto* n = std::get_if<RoomEdit::Name>(&edit.kind))
        wish.name = n->name;
}

bool same_password(const seal::Key& key, const std::optional<std::string>& sealed, const std::optional<std::string>& clear) {
    if (!sealed || !clear) return !sealed && !clear;
    auto open = seal::unseal(key, *sealed);
    return open && open->str() == *clear;
}
}  // namespace

void Host::take_into_wish(const RoomEdit& edit) {
    if (wish_) put(*wish_, edit, key_);
}

void Host::remember_wish() {
    if (saved_.room || !wish_ || !stored_room_) return;
    if (wish_->name == stored_room_->name && wish_->password == stored_room_->password) stored_room_->wish.reset();
    else stored_room_->wish = wish_;
}

void Host::update_room(RoomEdit edit, ActionReply reply) {
    if (std::holds_alternative<RoomEdit::Both>(edit.kind)) {
        reply.send(ActionResult{});  // a resend belongs to the room it was made for
        return;
    }
    if (!saved_.room) {
        if (wish_) {
            // A new room is on its way: it takes the change with it.
            auto& marks = edit_marks(edit);
            marks.started = marks.answered = ++edits_;
            take_into_wish(edit);
            remember_wish();
            save_settings();
            errors_.edit.reset();
            dirty_ = true;
        }
        reply.send(ActionResult{});
        return;
    }
    if (saved_.room->wish) {
        // The relay's copy is unsure already: what the user sets now is what is to be sent again.
        put(*saved_.room->wish, edit, key_);
        save_settings();
    }
    if (edit_in_flight_) {
        // A waiting change of the same kind is overtaken by this one.
        const auto kind = edit.kind.index();
        std::erase_if(edit_queue_, [&](QueuedEdit& q) {
            if (q.edit.kind.index() != kind) return false;
            q.reply.send(ActionResult{});
            return true;
        });
        edit_queue_.push_back(QueuedEdit{std::move(edit), std::move(reply)});
        return;
    }
    send_edit(std::move(edit), std::move(reply));
}

void Host::send_edit(RoomEdit edit, ActionReply reply) {
    if (!saved_.room) {
        update_room(std::move(edit), std::move(reply));
        return;
    }
    auto secret = seal::unseal(key_, saved_.room->secret);
    if (!secret) {
        reply.send(std::unexpected(std::string(kSecretUnreadable)));
        return;
    }
    const std::uint64_t number = ++edits_;
    if (!std::holds_alternative<RoomEdit::Both>(edit.kind)) edit_marks(edit).started = number;
    edit_in_flight_ = number;
    // The room's secret goes to the relay that made the room, and to no other.
    rt::spawn(ex_, update_room_task(std::move(edit), saved_.room->relayUrl, saved_.room->roomId, secret->str(),
                                    events_, std::move(reply), reach_.roots_pem, number, timings_.room_request));
}

void Host::send_next_edit() {
    while (!edit_in_flight_ && !edit_queue_.empty()) {
        auto next = std::move(edit_queue_.front());
        edit_queue_.erase(edit_queue_.begin());
        send_edit(std::move(next.edit), std::move(next.reply));
    }
    resend_if_idle();
}

void Host::resend_if_idle() {
    if (!resend_due_ || edit_in_flight_ || !edit_queue_.empty() || !saved_.room || !saved_.room->wish) return;
    resend_due_ = false;
    const auto& wish = *saved_.room->wish;
    // A password that no longer opens is not sent: the room has none, as a new room would.
    std::optional<std::string> clear;
    if (wish.password)
        if (auto open = seal::unseal(key_, *wish.password)) clear = open->str();
    send_edit(RoomEdit(RoomEdit::Both{wish.name, std::move(clear)}), ActionReply{});
}

void Host::arm_resend() {
    if (resend_timer_) resend_timer_->abort();
    resend_timer_ = send_later(ex_, events_, timings_.room_resend, Event(Event::ResendRoom{++resend_token_}));
}

void Host::on(Event::ResendRoom& e) {
    if (e.token != resend_token_) return;
    resend_timer_.reset();
    resend_due_ = true;
    resend_if_idle();
}

void Host::on(Event::RoomUpdated& e) {
    if (edit_in_flight_ == e.number) edit_in_flight_.reset();
    if (std::holds_alternative<RoomEdit::Both>(e.edit.kind)) apply_room_resend(e);
    else apply_room_update(e);
    send_next_edit();
}

void Host::apply_room_resend(Event::RoomUpdated& e) {
    e.reply.send(ActionResult{});
    // A room replaced meanwhile: its successor carries the wish.
    if (!saved_.room || saved_.room->roomId != e.room_id) return;
    auto& room = *saved_.room;
    const auto& sent = std::get<RoomEdit::Both>(e.edit.kind);
    dirty_ = true;
    if (!e.result) {
        const bool name = room.wish && room.wish->name != room.name;
        errors_.set_edit((name ? "The name was not changed: " : "The password was not changed: ") + e.result.error());
        if (!e.answered) arm_resend();
        return;
    }
    room.name = sent.name;
    if (room.wish && room.wish->name == sent.name && same_password(key_, room.wish->password, sent.password)) {
        room.password = room.wish->password;
        room.wish.reset();
        errors_.edit.reset();
    } else {
        // Changed again while this was on its way: sent once more when nothing else is.
        room.password = sent.password ? std::optional(seal::seal(key_, *sent.password)) : std::nullopt;
        resend_due_ = room.wish.has_value();
    }
    errors_.room.reset();
    save_settings();
}

void Host::on_edit_failed(Event::RoomUpdated& e) {
    const bool password = std::holds_alternative<RoomEdit::Password>(e.edit.kind);
    errors_.set_edit((password ? "The password was not changed: " : "The name was not changed: ") + e.result.error());
    dirty_ = true;
    if (!saved_.room || saved_.room->roomId != e.room_id) return;
    auto& room = *saved_.room;
    const bool queued = std::ranges::any_of(edit_queue_, [&](auto& q) { return q.edit.kind.index() == e.edit.kind.index(); });
    const bool latest = !queued && e.number == edit_marks(e.edit).started;
    if (e.answered) {
        // Refused: the relay keeps what it had, and a wish no longer asks for this value.
        if (room.wish && latest) {
            if (password) room.wish->password = room.password;
            else room.wish->name = room.name;
            if (room.wish->name == room.name && room.wish->password == room.password) room.wish.reset();
            save_settings();
        }
        return;
    }
    // No answer: the relay may still make this change, now or much later. What the user set last
    // is kept and sent once more after a while; until then the error stays shown.
    if (!room.wish) {
        RoomWish wish{room.name, room.password};
        if (latest) put(wish, e.edit, key_);
        for (auto& q : edit_queue_) put(wish, q.edit, key_);
        room.wish = std::move(wish);
    }
    save_settings();
    arm_resend();
}

void Host::apply_room_update(Event::RoomUpdated& e) {
    auto& marks = edit_marks(e.edit);
    if (e.number <= marks.answered) {
        // A later change of the same kind was answered first: that one is what the user set last.
        e.reply.send(ActionResult{});
        return;
    }
    marks.answered = e.number;
    const bool password = std::holds_alternative<RoomEdit::Password>(e.edit.kind);
    if (!e.result) {
        on_edit_failed(e);
        e.reply.send(ActionResult{});
        return;
    }
    if (!saved_.room || saved_.room->roomId != e.room_id) {
        // The relay changed a room that a new one replaces: the change goes on to the new room,
        // or with it once it exists.
        if (saved_.room) {
            update_room(std::move(e.edit), std::move(e.reply));
            return;
        }
        // The room host.json keeps, if it is that one, has the change on the relay now.
        if (stored_room_ && stored_room_->roomId == e.room_id) {
            if (password) {
                const auto& p = std::get<RoomEdit::Password>(e.edit.kind).password;
                stored_room_->password = p ? std::optional(seal::seal(key_, *p)) : std::nullopt;
            } else {
                stored_room_->name = std::get<RoomEdit::Name>(e.edit.kind).name;
            }
        }
        take_into_wish(e.edit);
        if (wish_ && stored_room_ && stored_room_->roomId == e.room_id) {
            // The same sealed text in both, so that the two compare equal.
            if (password) stored_room_->password = wish_->password;
        }
        remember_wish();
        save_settings();
        errors_.edit.reset();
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
    // While the relay's copy is unsure, an earlier change's error stays until the resend works;
    // with no resend waiting for a late answer, it follows this one.
    if (!saved_.room->wish) errors_.edit.reset();
    else if (!resend_timer_) resend_due_ = true;
    dirty_ = true;
    e.reply.send(ActionResult{});
}

}  // namespace host
