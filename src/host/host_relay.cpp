// The relay side of the host loop: the relay link and its events, the topology, bus values and
// bus reads, the change queue, and musicians' changes applied to the desk.
#include "host/host.hpp"

namespace host {

// ---------------------------------------------------------------------------------------------
// Sending, gated on the relay being online

void Host::send_json(const protocol::HostToRelay& message) {
    if (relay_status_ != RelayStatus::Online || !relay_link_) return;
    relay_link_->send(protocol::to_command(message));
}

void Host::send_binary(protocol::Bytes bytes) {
    if (relay_status_ != RelayStatus::Online || !relay_link_) return;
    relay_link_->send(protocol::RelayCommand::binary(std::move(bytes)));
}

// ---------------------------------------------------------------------------------------------
// The relay link

void Host::start_relay() {
    if (!saved_.room) return;
    auto secret = seal::unseal(key_, saved_.room->secret);
    if (!secret) {
        errors_.set_room(kSecretUnreadableNewLink);
        dirty_ = true;
        return;
    }
    const std::uint64_t generation = ++relay_generation_;
    relay::EventSink sink = [events = events_, generation](relay::RelayEvent event) {
        events.post(Event(Event::Relay{std::move(event), generation}));
    };
    relay::RelayLink link;
    if (reach_.start_relay) {
        link = reach_.start_relay(RelayStart{ex_, saved_.room->relayUrl, saved_.room->roomId, secret->str(),
                                             reach_.roots_pem, std::move(sink), reach_.relay_timings});
    } else {
        link = relay::start_relay_link(ex_, saved_.room->relayUrl, saved_.room->roomId, secret->view(),
                                       reach_.roots_pem, std::move(sink), reach_.relay_timings);
    }
    relay_link_.reset();  // aborts the previous task and closes its channel
    relay_link_.emplace(std::move(link));
    relay_status_ = RelayStatus::Connecting;
    forget_musicians();  // nobody of the new link has said what they watch yet
    dirty_ = true;
}

void Host::on(Event::Relay& e) {
    if (e.generation != relay_generation_) return;
    static_assert([]<class... K>(std::type_identity<std::variant<K...>>) {
        return (std::is_void_v<decltype(std::declval<Host&>().on_relay_event(std::declval<K&>()))> && ...);
    }(std::type_identity<decltype(e.event.value)>{}), "every relay event needs its Host::on_relay_event overload");
    std::visit([this](auto& v) { on_relay_event(v); }, e.event.value);
}

void Host::on_relay_event(relay::RelayEvent::Status& v) {
    relay_status_ = v.status;
    if (v.status != RelayStatus::Online) {
        forget_musicians();
        if (v.status == RelayStatus::Replaced) {
            errors_.set_room(kReplaced);
        } else if (v.status == RelayStatus::Rejected && !rejected_new_room_) {
            rejected_new_room_ = true;
            std::optional<SavedRoom> prior = std::move(saved_.room);
            saved_.room.reset();
            start_sharing(std::move(prior), std::nullopt);
        }
    } else {
        send_json(protocol::HostToRelay::desk(desk_online()));
        if (topology_) send_json(protocol::HostToRelay::topology(*topology_));
    }
    dirty_ = true;
}

void Host::on_relay_event(relay::RelayEvent::Message& v) {
    if (auto* w = std::get_if<protocol::RelayToHost::Watch>(&v.message.value)) {
        // The distinct buses that exist, in order, however long the list.
        std::array<bool, BUSES + 1> named{};
        for (std::uint8_t bus : w->buses)
            if (bus >= 1 && bus <= BUSES) named[bus] = true;
        watching_.clear();
        for (std::uint8_t bus = 1; bus <= BUSES; ++bus)
            if (named[bus]) watching_.push_back(bus);
        clients_ = w->clients;
        const bool changed = meters_ != w->meters;
        meters_ = w->meters;
        if (changed) update_meter_subscription();
        const auto buses = watching_;
        for (std::uint8_t bus : buses) request_bus_values(bus);
        dirty_ = true;
    } else if (auto* s = std::get_if<protocol::RelayToHost::Snap>(&v.message.value)) {
        send_bus_snapshot(s->bus);
    }
}

void Host::on_relay_event(relay::RelayEvent::Binary& v) {
    if (v.changes) on_musician_change(v.bus, *v.changes);
}

void Host::forget_musicians() {
    watching_.clear();
    clients_ = 0;
    meters_ = false;
    update_meter_subscription();
}

void Host::on_musician_change(std::uint8_t bus, const std::vector<protocol::BusChange>& entries) {
    if (!topology_) return;
    auto record = copy_bus_record(*topology_, bus);
    if (!record || !desk_online()) return;
    auto plan = plan_change(*topology_, *record, shared_strips_, strip_partners_, entries);
    for (const auto& copy : plan.partner_copies) queue_change(bus, copy);
    for (const auto& w : plan.writes) desk_->link->send(w.address, w.args);
    auto it = bus_values_.find(bus);
    if (it == bus_values_.end()) return;
    for (const auto& r : plan.recorded) {
        const std::uint16_t key = value_key(r.channel, r.control);
        it->second.values[key] = r.value;
        if (!it->second.complete) it->second.held.insert(key);
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration and topology

void Host::apply_config(HostConfig config) {
    config_ = config.normalized();
    publish_topology(false);
    saved_.config = config_;
    saved_.configured = true;
    save_settings();
    dirty_ = true;
}

void Host::clear_mixer() {
    bus_values_.clear();
    pending_reads_.clear();
    pending_changes_.clear();
}

void Host::publish_topology(bool forced) {
    if (!mixer_.inventory) return;
    auto next = build_topology(*mixer_.inventory, config_, desk_info_);
    if (!forced && topology_ && same_content(next, *topology_)) return;
    next.rev = ++topology_rev_;
    const bool values_void = forced || !topology_ || !same_shape(next, *topology_);
    shared_strips_ = shared_strips(next);
    strip_partners_ = strip_partners(next);
    last_meters_.reset();
    topology_ = std::move(next);
    send_json(protocol::HostToRelay::topology(*topology_));
    if (values_void) {
        clear_mixer();
        const auto buses = watching_;
        for (std::uint8_t bus : buses) send_bus_snapshot(bus);
    }
}

void Host::on(Event::TopologyChanged&) {
    topology_armed_ = false;
    publish_topology(false);
    dirty_ = true;
}

// ---------------------------------------------------------------------------------------------
// Bus values

void Host::request_bus_values(std::uint8_t bus) {
    auto it = bus_values_.find(bus);
    if (it != bus_values_.end() && it->second.complete) return;
    if (pending_reads_.count(bus) || !topology_) return;
    auto record = copy_bus_record(*topology_, bus);
    if (!record || !desk_online()) return;
    const std::uint64_t request = ++read_counter_;
    BusValues fresh;
    fresh.request = request;
    bus_values_[bus] = std::move(fresh);
    pending_reads_.insert(bus);
    rt::spawn(ex_, read_bus_values(bus_read_paths(*topology_, *record), *desk_->link, events_, desk_->generation,
                                   request, bus));
}

void Host::on(Event::BusRead& e) {
    if (!desk_current(e.generation)) return;
    auto it = bus_values_.find(e.bus);
    if (it == bus_values_.end()) {
        pending_reads_.erase(e.bus);
        request_bus_values(e.bus);
        return;
    }
    if (it->second.request != e.request) return;  // a newer read replaced this one
    pending_reads_.erase(e.bus);
    it->second.complete = true;
    it->second.held.clear();
    if (waiting_snapshots_.erase(e.bus)) send_bus_snapshot(e.bus);
}

void Host::send_bus_snapshot(std::uint8_t bus) {
    auto it = bus_values_.find(bus);
    if (it == bus_values_.end() || !it->second.complete) {
        waiting_snapshots_.insert(bus);
        request_bus_values(bus);
        if (!pending_reads_.count(bus)) waiting_snapshots_.erase(bus);
        return;
    }
    if (!topology_) return;
    send_binary(snapshot_frame(*topology_, bus, it->second));
}

void Host::record_desk_value(const DeskValue& v) {
    if (v.channel != MASTER_CHANNEL && !shared_strips_.count(v.channel)) return;
    auto it = bus_values_.find(v.bus);
    if (it == bus_values_.end()) return;
    const auto control = static_cast<std::uint8_t>(v.control);
    const std::uint16_t key = value_key(v.channel, control);
    if (it->second.held.count(key)) return;
    auto& values = it->second.values;
    if (auto found = values.find(key); found != values.end() && found->second == v.value) return;
    values[key] = v.value;
    if (it->second.complete && std::find(watching_.begin(), watching_.end(), v.bus) != watching_.end())
        queue_change(v.bus, protocol::BusChange{v.channel, control, v.value});
}

// ---------------------------------------------------------------------------------------------
// The change queue

void Host::queue_change(std::uint8_t bus, protocol::BusChange change) {
    pending_changes_[bus][value_key(change.channel, change.control)] = change;
    if (!flush_armed_) {
        flush_armed_ = true;
        send_later(ex_, events_, timings_.flush, Event(Event::FlushChanges{}));
    }
}

void Host::on(Event::FlushChanges&) {
    flush_armed_ = false;
    auto pending = std::move(pending_changes_);
    pending_changes_.clear();
    for (const auto& [bus, changes] : pending) {
        std::vector<protocol::BusChange> entries;
        entries.reserve(changes.size());
        for (const auto& [key, change] : changes) entries.push_back(change);
        send_binary(protocol::encode_changes(bus, entries));
    }
}

}  // namespace host
