#include "host/host.hpp"

#include "host/settings.hpp"
#include "rt/log.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace host {

namespace {
constexpr int PUBLISH_BATCH_MOST = 256;

// Writes one text of host.json on the settings lane, where it waits behind no other blocking
// work, and posts how it went.
rt::Task<void> save_task(SettingsWriter write, std::filesystem::path path, std::string text, EventSender events) {
    auto op = rt::offload(rt::Lane::Settings, [write = std::move(write), path = std::move(path), text = std::move(text)] {
        try {
            return write(path, text);
        } catch (const std::exception& e) {
            return std::expected<void, std::string>(std::unexpected(std::string(e.what())));
        }
    });
    auto result = co_await std::move(op);
    events.post(Event(Event::SettingsWritten{std::move(result)}));
}
}  // namespace

Host::Host(rt::Executor ex, EventSender events, HostSetup setup)
    : ex_(std::move(ex)),
      events_(std::move(events)),
      saved_(std::move(setup.saved)),
      relay_url_(std::move(setup.relay_url)),
      web_url_(std::move(setup.web_url)),
      settings_path_(std::move(setup.settings_path)),
      version_(std::move(setup.version)),
      key_(setup.key ? std::move(*setup.key) : seal::Key::random()),
      state_listener_(std::move(setup.state_listener)),
      clipboard_(std::move(setup.clipboard)),
      login_item_(std::move(setup.login_item)),
      timings_(setup.timings),
      reach_(std::move(setup.reach)),
      config_(saved_.config),
      stored_room_(saved_.room),
      settings_writer_(setup.settings_writer ? std::move(setup.settings_writer) : SettingsWriter(write_settings_text)),
      settings_unread_(std::move(setup.settings_unread)) {
    sharing_.topology_rev = setup.topology_rev;
    run_key_ = std::move(setup.run_key);
    if (!setup.key && !run_key_) run_key_.emplace();
    // A file without a record of what the user set: the room of this relay has what was set, as
    // far as it is something the user can set (a longer name, written by hand, is not; its
    // password is never taken as none).
    if (!saved_.roomWish) {
        saved_.roomWish.emplace();
        if (saved_.room && saved_.room->relayUrl == relay_url_)
            saved_.roomWish = RoomWish{room_text_too_long(saved_.room->name) ? std::string() : saved_.room->name,
                                       saved_.room->password};
    }
    // A change of an earlier run got no answer that said what became of it: the room's name and
    // password go again at once.
    resend_due_ = saved_.room && saved_.room->unsure;
}

Host::~Host() {
    // The desk link's tasks hold copies of it: close it before letting it go.
    if (desk_side_.desk && desk_side_.desk->link) desk_side_.desk->link->close();
}

rt::Task<void> Host::run(rt::Executor ex, EventSender sender, EventReceiver events, HostSetup setup) {
    Host host(std::move(ex), std::move(sender), std::move(setup));
    // Start-up: the room, then the desk, then the first state.
    host.start_sharing(std::nullopt, std::nullopt);
    if (host.login_item_.exists) host.queue_login_item(std::nullopt, std::nullopt);
    if (host.saved_.testDesk) {
        host.start_test_desk(std::nullopt);
    } else if (host.saved_.deskHost) {
        std::string address = *host.saved_.deskHost;
        host.connect_desk(std::move(address), host.reach_.desk_port, std::nullopt);
    }
    host.publish();
    for (;;) {
        auto ev = co_await events.receive();
        if (!ev) break;  // cannot happen while the host holds its own sender
        if (!host.handle(std::move(*ev))) break;
        // Events already waiting are handled before the state is published: a burst (a relay
        // flooding watch messages) costs one state, not one per event. The batch is bounded so
        // that a queue that never runs dry still gets its state out.
        bool stopped = false;
        for (int n = 0; n < PUBLISH_BATCH_MOST && !stopped; ++n) {
            auto more = events.try_receive();
            if (!more) break;
            stopped = !host.handle(std::move(*more));
        }
        if (stopped) break;
        host.publish();
    }
    // The last state reaches the disk before the host goes: the save being written and the newest
    // state waiting behind it are waited for, a bounded time, and nothing else is handled any more.
    const auto until = rt::Clock::now() + kSaveWaitAtExit;
    while (host.saving()) {
        const auto left = until - rt::Clock::now();
        if (left <= rt::Duration::zero()) break;
        auto next = events.receive();
        auto limited = rt::timeout(left, std::move(next));
        auto ev = co_await std::move(limited);
        if (!ev || !*ev) break;
        if (auto* written = std::get_if<Event::SettingsWritten>(&(*ev)->kind)) host.on(*written);
        else if (auto* settled = std::get_if<Event::SettingsSettled>(&(*ev)->kind)) host.on(*settled);
    }
    if (host.saving())
        rt::log_line("settings still being written at the end", std::string(kLastChangeNotSaved) + "host.json was still being written after " +
                                                          std::to_string(kSaveWaitAtExit.count()) + " seconds.");
    else if (host.errors_.settings)
        rt::log_line("settings not saved at the end", std::string(kLastChangeNotSaved) + host.save_failure_cause());
    else if (host.save_held_)
        rt::log_line("settings not saved at the end", std::string(kLastChangeNotSaved) + *host.settings_unread_ +
                                                          " at the start, so nothing was saved over it.");
    for (auto& waiter : host.settled_waiters_) waiter.send(Ack{});
    host.settled_waiters_.clear();
    // Events still queued go with the receiving end, then the host with everything it holds.
    events.close();
}

bool Host::handle(Event event) {
    // One overload of `on` for each event kind: a kind without one does not compile.
    static_assert([]<class... K>(std::type_identity<std::variant<K...>>) {
        return (std::is_void_v<decltype(std::declval<Host&>().on(std::declval<K&>()))> && ...);
    }(std::type_identity<Event::Kind>{}), "every event kind needs its Host::on overload");
    const bool shutdown = std::holds_alternative<Event::Shutdown>(event.kind);
    std::visit([this](auto& e) { on(e); }, event.kind);
    return !shutdown;
}

void Host::publish() {
    if (!dirty_) return;
    if (desk_side_.mixer.inventory && !saved_.configured) {
        // The first configuration: share every strip the desk named.
        if (auto first = first_configuration(*desk_side_.mixer.inventory, config_)) {
            saved_.configured = true;
            apply_config(std::move(*first));
        } else {
            saved_.configured = true;
            save_settings();
        }
    }
    const auto now = rt::Clock::now();
    if (now < next_publish_) {
        if (!publish_armed_) {
            publish_armed_ = true;
            send_later(ex_, events_, next_publish_ - now, Event(Event::PublishDue{}));
        }
        return;
    }
    dirty_ = false;
    next_publish_ = now + timings_.publish;
    if (state_listener_) state_listener_(snapshot());
}

HostState Host::snapshot() const {
    HostState st;
    std::optional<std::string> target;
    std::optional<x32::DeskStatus> link_status;
    if (desk_side_.desk) {
        target = desk_side_.desk->host;
        if (desk_side_.desk->link) link_status = desk_side_.desk->link->status();
    }
    st.host.desk = desk_state(target, link_status, desk_side_.desk_info);
    RelayStatus relay_status = relay_.link ? relay_.status : RelayStatus::Idle;
    // While a new room is being made, a link still running is the replaced room's: the room the
    // window waits for is still connecting.
    if (!saved_.room && relay_.link && relay_status != RelayStatus::Rejected)
        relay_status = RelayStatus::Connecting;
    st.host.relay = RelayState{relay_status, relay_.clients, relay_.watching, relay_.meters};
    st.host.inventory = desk_side_.mixer.inventory;
    st.host.config = config_;
    // A room whose secret does not open under this run's key cannot be shared or changed: its
    // link is not shown (the room stays in host.json until a new one replaces it).
    if (!saved_.room || seal::unseal(key_, saved_.room->secret)) st.room = room_state(saved_.room, key_, web_url_);
    // The window shows what the user set, whatever the relay has confirmed so far; while a new
    // room is being made there is none to show, only what it will get.
    std::optional<std::string> password;
    if (wish().password)
        if (auto open = seal::unseal(key_, *wish().password)) password = open->str();
    const bool unreadable = wish().password && !password;
    if (st.room) {
        st.room->name = wish().name;
        st.room->password = password;
        // The field cannot show a password the relay may still require: the one set does not open
        // while the relay has one (or may have anything), or none is set while the relay's own
        // does not open.
        const auto& confirmed = saved_.room->password;
        const bool confirmed_unreadable = confirmed && !seal::unseal(key_, *confirmed);
        st.room->passwordUnreadable = (unreadable && (confirmed || saved_.room->unsure)) ||
                                      (!wish().password && confirmed_unreadable);
    }
    // A room being made never gets a password that does not open: it has none.
    if (!saved_.room) st.pendingRoom = PendingRoom{wish().name, std::move(password), false};
    // While the keychain is still asked, its key may open the password yet: it says to unlock it.
    if (unreadable && !(run_key_ && run_key_->keychain_asked)) st.notices.push_back(kWishUnreadable);
    st.relayUrl = relay_url_;
    st.deskHost = saved_.deskHost;
    st.desks = desks_;
    st.discovering = discovering_;
    st.testDesk = desk_side_.test_desk.has_value();
    st.error = errors_.shown();
    if (settings_unread_) st.notices.push_back(*settings_unread_ + kSettingsUnread);
    if (save_slow_) st.notices.push_back(kSaveStillRunning);
    if (run_key_ && !run_key_->text.empty()) st.notices.push_back(run_key_->text);
    st.version = version_;
    st.update = update_;
    st.openAtLogin = open_at_login_;
    return st;
}

ActionResult Host::save_settings(bool refusing) {
    Saved out = saved_;
    if (!out.room) out.room = stored_room_;
    auto text = settings_text(out);
    if (!text) {
        if (!refusing) save_failed(kSettingsNotSaved + text.error());
        return std::unexpected(kChangeNotSaved + text.error());
    }
    stored_room_ = out.room;
    start_save(std::move(*text));
    return {};
}

void Host::start_save(std::string text) {
    // A file that could not be read at the start may hold everything: it is never written over.
    if (settings_unread_) {
        save_held_ = true;
        return;
    }
    if (save_running_) {
        save_waiting_ = std::move(text);
        return;
    }
    save_failed_text_.reset();  // a newer text, or the failed one itself, is on its way
    save_running_ = true;
    save_text_ = text;
    const auto serial = ++save_serial_;
    rt::spawn(ex_, save_task(settings_writer_, settings_path_, std::move(text), events_));
    send_later(ex_, events_, timings_.save_slow, Event(Event::SaveSlow{serial}));
}

std::string Host::save_failure_cause() const {
    std::string_view text = errors_.settings ? std::string_view(*errors_.settings) : std::string_view();
    if (text.starts_with(kSettingsNotSaved)) text.remove_prefix(std::string_view(kSettingsNotSaved).size());
    std::string cause(text);
    if (!cause.empty() && cause.back() != '.') cause += '.';
    return cause;
}

// A failure is shown until a save works, and said once on standard error; the failed text is
// written again after a pause (see on SettingsWritten), and every later change tries again.
void Host::save_failed(std::string text) {
    if (save_failure_said_ != text) {
        rt::log_line("settings not saved", text);
        save_failure_said_ = text;
    }
    errors_.set_settings(std::move(text));
    dirty_ = true;
}

void Host::on(Event::SettingsWritten& e) {
    save_running_ = false;
    if (save_slow_) {
        save_slow_ = false;
        dirty_ = true;
    }
    std::string text = std::move(save_text_);
    save_text_.clear();
    if (e.result) {
        if (errors_.settings) dirty_ = true;
        errors_.settings.reset();
        save_failure_said_.reset();
        save_pause_ = rt::Duration::zero();
    } else {
        save_failed(kSettingsNotSaved + e.result.error());
        if (!save_waiting_) {
            // Nothing newer to write: the same text again once the disk may have room (a full
            // disk is freed, a network home comes back), sooner or later whatever the user does.
            save_pause_ = save_pause_ == rt::Duration::zero() ? timings_.save_retry
                                                              : std::min(save_pause_ * 2, timings_.save_retry_most);
            save_failed_text_ = std::move(text);
            save_failed_serial_ = save_serial_;
            if (!ending_) send_later(ex_, events_, save_pause_, Event(Event::RetrySave{save_serial_}));
        }
    }
    if (save_waiting_) {
        std::string next = std::move(*save_waiting_);
        save_waiting_.reset();
        start_save(std::move(next));
        return;
    }
    for (auto& waiter : settled_waiters_) waiter.send(Ack{});
    settled_waiters_.clear();
}

void Host::on(Event::RetrySave& e) {
    if (!save_failed_text_ || e.serial != save_failed_serial_ || save_running_) return;
    std::string text = std::move(*save_failed_text_);
    start_save(std::move(text));
}

void Host::on(Event::SaveSlow& e) {
    if (!save_running_ || e.serial != save_serial_ || save_slow_) return;
    save_slow_ = true;
    dirty_ = true;
}

void Host::on(Event::SettingsSettled& e) {
    if (saving()) settled_waiters_.push_back(std::move(e.reply));
    else e.reply.send(Ack{});
}

void Host::on(Event::GetState& e) { e.reply.send(snapshot()); }

void Host::on(Event::Shutdown& e) {
    disconnect_desk();
    relay_.link.reset();  // aborts the relay task and closes its command channel
    // A save that failed is tried once more: the disk may have room again by now.
    ending_ = true;
    if (save_failed_text_ && !save_running_) {
        std::string text = std::move(*save_failed_text_);
        start_save(std::move(text));
    }
    // Acknowledged once the last save has been written (see run); the shutdown is told that it
    // waits for that.
    if (saving()) {
        e.saving.send(Ack{});
        settled_waiters_.push_back(std::move(e.reply));
    } else {
        e.reply.send(Ack{});
    }
}

void Host::on(Event::Discovered& e) {
    desks_ = std::move(e.desks);
    discovering_ = false;
    dirty_ = true;
}

void Host::on(Event::PublishDue&) { publish_armed_ = false; }

void Host::on(Event::Update& e) {
    if (e.status == update_) return;
    update_ = std::move(e.status);
    dirty_ = true;
}

}  // namespace host
