#include "host/host.hpp"

#include "app/core/login_item.hpp"
#include "host/settings.hpp"

#include <type_traits>

namespace host {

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
      topology_rev_(setup.topology_rev),
      stored_room_(saved_.room) {}

Host::~Host() {
    // The desk link's tasks hold copies of it: close it before letting it go.
    if (live_.live && desk_ && desk_->link) desk_->link->close();
}

rt::Task<void> Host::run(Host host, EventReceiver events) {
    // Start-up: the room, then the desk, then the first state.
    host.start_sharing(std::nullopt, std::nullopt);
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
        host.publish();
    }
    // Events still queued go with the receiving end, then the host with everything it holds.
    events.close();
}

bool Host::handle(Event event) {
    return std::visit(
        [&](auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Event::GetState>) on_get_state(e);
            else if constexpr (std::is_same_v<E, Event::Action>) on_action(e);
            else if constexpr (std::is_same_v<E, Event::Shutdown>) {
                on_shutdown(e);
                return false;
            } else if constexpr (std::is_same_v<E, Event::DeskConnected>) on_desk_connected(e);
            else if constexpr (std::is_same_v<E, Event::TestDeskStarted>) on_test_desk_started(e);
            else if constexpr (std::is_same_v<E, Event::Desk>) on_desk(e);
            else if constexpr (std::is_same_v<E, Event::DeskRead>) on_desk_read(e);
            else if constexpr (std::is_same_v<E, Event::BusRead>) on_bus_read(e);
            else if constexpr (std::is_same_v<E, Event::Discovered>) on_discovered(e);
            else if constexpr (std::is_same_v<E, Event::Relay>) on_relay(e);
            else if constexpr (std::is_same_v<E, Event::RoomCreated>) on_room_created(e);
            else if constexpr (std::is_same_v<E, Event::RetryRoom>) on_retry_room(e);
            else if constexpr (std::is_same_v<E, Event::RoomUpdated>) on_room_updated(e);
            else if constexpr (std::is_same_v<E, Event::FlushChanges>) on_flush_changes();
            else if constexpr (std::is_same_v<E, Event::TopologyChanged>) on_topology_changed();
            else if constexpr (std::is_same_v<E, Event::Update>) on_update(e);
            return true;
        },
        event.kind);
}

void Host::publish() {
    if (!dirty_) return;
    dirty_ = false;
    if (mixer_.inventory && !saved_.configured) {
        // The first configuration: share every strip the desk named.
        if (auto first = first_configuration(*mixer_.inventory, config_)) {
            saved_.configured = true;
            apply_config(std::move(*first));
        } else {
            saved_.configured = true;
            save_settings();
        }
        dirty_ = false;
    }
    if (state_listener_) state_listener_(snapshot());
}

HostState Host::snapshot() const {
    HostState st;
    std::optional<std::string> target;
    std::optional<x32::DeskStatus> link_status;
    if (desk_) {
        target = desk_->host;
        if (desk_->link) link_status = desk_->link->status();
    }
    st.host.desk = desk_state(target, link_status, desk_info_);
    st.host.relay = RelayState{relay_link_ ? relay_status_ : RelayStatus::Idle, clients_, watching_, meters_};
    st.host.inventory = mixer_.inventory;
    st.host.config = config_;
    st.room = room_state(saved_.room, key_, web_url_);
    st.relayUrl = relay_url_;
    st.deskHost = saved_.deskHost;
    st.desks = desks_;
    st.discovering = discovering_;
    st.testDesk = test_desk_.has_value();
    st.error = errors_.shown();
    st.version = version_;
    st.update = update_;
    st.openAtLogin = login_item_.exists ? login_item_.exists() : app::launch_agent_exists();
    return st;
}

void Host::save_settings() {
    if (saved_.room) stored_room_ = saved_.room;
    Saved out = saved_;
    out.room = stored_room_;
    host::save_settings(settings_path_, out);
}

void Host::on_get_state(Event::GetState& e) { e.reply.send(snapshot()); }

void Host::on_shutdown(Event::Shutdown& e) {
    disconnect_desk();
    relay_link_.reset();  // aborts the relay task and closes its command channel
    e.reply.send(Ack{});
}

void Host::on_discovered(Event::Discovered& e) {
    desks_ = std::move(e.desks);
    discovering_ = false;
    dirty_ = true;
}

void Host::on_update(Event::Update& e) {
    if (e.status == update_) return;
    update_ = std::move(e.status);
    dirty_ = true;
}

}  // namespace host
