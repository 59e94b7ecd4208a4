// The relay side of the host loop: the relay link and its events, the topology, bus values and
// bus reads, the change queue, and musicians' changes applied to the desk.
#include "host/host.hpp"

#include <algorithm>
#include <cmath>

namespace host {

namespace {
// The relay task's status as the host keeps it (the host's own "idle" means no task).
RelayStatus from_link(relay::LinkStatus s) {
    switch (s) {
    case relay::LinkStatus::Connecting: return RelayStatus::Connecting;
    case relay::LinkStatus::Online: return RelayStatus::Online;
    case relay::LinkStatus::Offline: return RelayStatus::Offline;
    case relay::LinkStatus::Replaced: return RelayStatus::Replaced;
    case relay::LinkStatus::Rejected: return RelayStatus::Rejected;
    }
    return RelayStatus::Offline;
}
}  // namespace

std::string seconds_text(rt::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    std::string out = std::to_string(ms / 1000);
    if (auto rest = ms % 1000) {
        std::string frac = std::to_string(1000 + rest).substr(1);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + " s";
}

// ---------------------------------------------------------------------------------------------
// Sending, gated on the relay being online

void Host::send_json(const protocol::HostToRelay& message) {
    if (relay_.status != RelayStatus::Online || !relay_.link) return;
    relay_.link->send(protocol::to_command(message));
}

void Host::send_binary(protocol::Bytes bytes) {
    if (relay_.status != RelayStatus::Online || !relay_.link) return;
    relay_.link->send(protocol::RelayCommand::binary(std::move(bytes)));
}

// ---------------------------------------------------------------------------------------------
// The relay link

void Host::start_relay() {
    if (!saved_.room) return;
    auto secret = seal::unseal(key_, saved_.room->secret);
    if (!secret) {
        errors_.set_room(secret_unreadable_text());
        dirty_ = true;
        return;
    }
    const std::uint64_t generation = ++relay_.generation;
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
    relay_.link.reset();  // aborts the previous task and closes its channel
    relay_.link.emplace(std::move(link));
    relay_.status = RelayStatus::Connecting;
    forget_musicians();  // nobody of the new link has said what they watch yet
    dirty_ = true;
}

void Host::on(Event::Relay& e) {
    if (e.generation != relay_.generation) return;
    static_assert([]<class... K>(std::type_identity<std::variant<K...>>) {
        return (std::is_void_v<decltype(std::declval<Host&>().on_relay_event(std::declval<K&>()))> && ...);
    }(std::type_identity<decltype(e.event.value)>{}), "every relay event needs its Host::on_relay_event overload");
    std::visit([this](auto& v) { on_relay_event(v); }, e.event.value);
}

void Host::on_relay_event(relay::RelayEvent::Status& v) {
    relay_.status = from_link(v.status);
    if (relay_.status != RelayStatus::Online) {
        const auto online_since = std::exchange(online_since_, std::nullopt);
        forget_musicians();
        if (relay_.status == RelayStatus::Replaced) {
            errors_.set_room(kReplaced);
        } else if (relay_.status == RelayStatus::Rejected && !rejected_new_room_) {
            std::string code = v.code ? " (" + std::to_string(v.code) + ")" : std::string();
            reject_room(online_since, " refuses this room's connection" + code);
        }
    } else {
        online_since_ = rt::Clock::now();
        send_json(protocol::HostToRelay::desk(desk_online()));
        if (sharing_.topology) send_json(protocol::HostToRelay::topology(*sharing_.topology));
    }
    dirty_ = true;
}

void Host::reject_room(std::optional<rt::Clock::time_point> online_since, const std::string& refusal) {
    rejected_new_room_ = true;
    // A relay may accept the connection and close it at once: only a room that stayed online for
    // a retry period ends the rejections in a row.
    if (online_since && rt::Clock::now() - *online_since >= timings_.room_retry) rejections_ = 0;
    ++rejections_;
    // A room on its way (New link pressed) keeps what it carries either way.
    std::optional<SavedRoom> prior = take_saved_room();
    const auto now = rt::Clock::now();
    if (creating_) {
        // The creation under way replaces the rejected room.
    } else if (rejections_ >= 2) {
        // The room made after a rejection was rejected as well: each room is left behind on the
        // relay, so the next ones come further and further apart (as far as 32 retry periods
        // after the one before), until one of them stays online.
        const rt::Duration period = timings_.room_retry * (1 << std::min(rejections_ - 2, 5));
        const auto due = std::max(now, rejection_creation_.value_or(now) + period);
        rejection_creation_ = due;
        errors_.set_room("The relay at " + relay_url_ + refusal + ". A new link in " + seconds_text(period) + ".");
        arm_room_retry(due - now, std::move(prior));
    } else {
        rejection_creation_ = now;
        start_sharing(std::move(prior), std::nullopt);
    }
    dirty_ = true;
}

namespace {
// One lambda per alternative of a variant for `std::visit`: a kind without one fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

void Host::on_relay_event(relay::RelayEvent::Message& v) {
    std::visit(Overloaded{
                   [this](const protocol::RelayToHost::Watch& w) {
                       // The distinct buses that exist, in order, however long the list.
                       std::array<bool, x32::BUS_COUNT + 1> named{};
                       for (std::uint8_t bus : w.buses)
                           if (bus >= 1 && bus <= x32::BUS_COUNT) named[bus] = true;
                       relay_.watching.clear();
                       for (std::uint8_t bus = 1; bus <= x32::BUS_COUNT; ++bus)
                           if (named[bus]) relay_.watching.push_back(bus);
                       relay_.clients = w.clients;
                       const bool changed = relay_.meters != w.meters;
                       relay_.meters = w.meters;
                       if (changed) update_meter_subscription();
                       const auto buses = relay_.watching;
                       for (std::uint8_t bus : buses) request_bus_values(bus);
                       dirty_ = true;
                   },
                   [this](const protocol::RelayToHost::Snap& s) { send_bus_snapshot(s.bus); },
                   // The relay task ends the link on a bye; none reaches the host.
                   [](const protocol::RelayToHost::Bye&) {},
               },
               v.message.value);
}

void Host::on_relay_event(relay::RelayEvent::Binary& v) {
    if (v.changes) on_musician_change(v.bus, *v.changes);
}

void Host::forget_musicians() {
    relay_.forget_musicians();
    update_meter_subscription();
}

void Host::on_musician_change(std::uint8_t bus, const std::vector<protocol::BusChange>& entries) {
    if (!sharing_.topology) return;
    auto record = copy_bus_record(*sharing_.topology, bus);
    if (!record || !desk_online()) return;
    auto plan = plan_change(*sharing_.topology, *record, sharing_.shared_strips, sharing_.strip_partners, entries);
    for (const auto& copy : plan.partner_copies) queue_change(bus, copy);
    // A value beyond the resolution is played limited: the sender's page is told what is played.
    for (const auto& played : plan.limited) queue_change(bus, played);
    for (const auto& w : plan.writes) desk_side_.desk->link->send(w.address, w.args);
    const auto now = rt::Clock::now();
    // The relay forwards a musician's change to the other pages as it comes, so the host never
    // sends it back; but one that reached the relay before the bus's last snapshot did is
    // overwritten there by the snapshot's older value. Within a round trip of the snapshot the
    // host cannot tell the two apart: what it plays is told back.
    if (auto sent = sharing_.snapshots_sent.find(bus);
        sent != sharing_.snapshots_sent.end() && now - sent->second <= timings_.snapshot_round_trip)
        for (const auto& r : plan.recorded) queue_change(bus, r);
    auto it = sharing_.bus_values.find(bus);
    for (const auto& r : plan.recorded) {
        const std::uint16_t key = value_key(r.channel, r.control);
        std::optional<std::uint16_t> before;
        if (it != sharing_.bus_values.end())
            if (auto v = it->second.values.find(key); v != it->second.values.end()) before = v->second;
        // Held on every desk bus written until the desk says what it plays there.
        for (std::uint8_t target : value_targets(*record, static_cast<x32::Control>(r.control))) {
            ledger(target).musician_set(key, r.value, before, now, target != bus);
            arm_check(target, key);
        }
        if (it == sharing_.bus_values.end()) continue;
        it->second.values[key] = r.value;
        it->second.missing.erase(key);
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

void Host::clear_mixer() { sharing_.reset_values(); }

void Host::publish_topology(bool forced) {
    if (!desk_side_.mixer.inventory) return;
    auto next = build_topology(*desk_side_.mixer.inventory, config_, desk_side_.desk_info);
    if (!forced && sharing_.topology && same_content(next, *sharing_.topology)) return;
    next.rev = ++sharing_.topology_rev;
    const bool values_void = forced || !sharing_.topology || !same_shape(next, *sharing_.topology);
    sharing_.shared_strips = shared_strips(next);
    sharing_.strip_partners = strip_partners(next);
    desk_side_.last_meters.reset();
    sharing_.topology = std::move(next);
    send_json(protocol::HostToRelay::topology(*sharing_.topology));
    if (values_void) {
        clear_mixer();
        const auto buses = relay_.watching;
        for (std::uint8_t bus : buses) send_bus_snapshot(bus);
    }
}

void Host::on(Event::TopologyChanged&) {
    sharing_.topology_armed = false;
    publish_topology(false);
    dirty_ = true;
}

// ---------------------------------------------------------------------------------------------
// Bus values

void Host::request_bus_values(std::uint8_t bus) {
    auto it = sharing_.bus_values.find(bus);
    if (it != sharing_.bus_values.end() && it->second.complete) return;
    // One read of a bus at a time: a read whose values were voided ends soon, and its end reads
    // the bus anew.
    if (sharing_.pending_reads.count(bus) || !sharing_.topology) return;
    auto record = copy_bus_record(*sharing_.topology, bus);
    if (!record || !desk_online()) return;
    const std::uint64_t request = ++sharing_.read_counter;
    BusValues fresh;
    fresh.request = request;
    sharing_.bus_values[bus] = std::move(fresh);
    sharing_.pending_reads.insert(bus);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    sharing_.read_stops[bus] = stop;
    sharing_.ledgers[bus].read_started();
    rt::spawn(ex_, read_bus_values(bus_read_paths(*sharing_.topology, *record), *desk_side_.desk->link, events_, desk_side_.desk->generation,
                                   request, bus, std::move(stop)));
}

void Host::on(Event::BusRead& e) {
    if (!desk_current(e.generation)) return;
    if (auto l = sharing_.ledgers.find(e.bus); l != sharing_.ledgers.end()) l->second.read_ended();
    sharing_.pending_reads.erase(e.bus);
    sharing_.read_stops.erase(e.bus);
    auto it = sharing_.bus_values.find(e.bus);
    if (it == sharing_.bus_values.end() || it->second.request != e.request) {
        // The values were voided while it ran: the bus is read anew, for the topology of now.
        request_bus_values(e.bus);
        return;
    }
    auto& entry = it->second;
    entry.complete = true;
    // What the desk did not answer (a lossy link) is asked again until it is; the snapshot shows
    // the defaults meanwhile, and each answer goes to the musicians as a change.
    for (auto& address : e.unanswered)
        if (auto key = read_key(address); key && !entry.values.count(*key)) entry.missing.emplace(*key, std::move(address));
    // Then the bus is asked again in the background, its buses' rounds spread over a step.
    const rt::Duration first = entry.missing.empty()
                                   ? timings_.recheck_step + timings_.recheck_step * (e.bus % x32::BUS_COUNT) / x32::BUS_COUNT
                                   : std::min(reach_.link_timings.keep_alive, timings_.recheck_step);
    send_later(ex_, events_, first, Event(Event::AskAgain{e.generation, e.request, e.bus}));
    if (sharing_.waiting_snapshots.erase(e.bus)) send_bus_snapshot(e.bus);
}

void Host::on(Event::BusAsked& e) {
    if (!desk_current(e.generation)) return;
    auto& l = ledger(e.bus);
    const auto now = rt::Clock::now();
    for (std::uint16_t key : e.keys) l.read_asked(key, now);
}

void Host::on(Event::AskAgain& e) {
    if (!desk_current(e.generation) || !desk_online()) return;  // a desk back online is read anew
    auto it = sharing_.bus_values.find(e.bus);
    if (it == sharing_.bus_values.end() || it->second.request != e.request || !sharing_.topology) return;
    auto& entry = it->second;
    auto& l = ledger(e.bus);
    const auto now = rt::Clock::now();
    if (!entry.missing.empty()) {
        // What the read did not get: a batch at a time, going round, so that every address gets
        // its turn.
        auto next = entry.missing.lower_bound(entry.next_missing);
        for (std::size_t sent = 0; sent < std::min(x32::QUERY_BATCH, entry.missing.size()); ++sent, ++next) {
            if (next == entry.missing.end()) next = entry.missing.begin();
            l.asked(next->first, now);
            desk_side_.desk->link->send(next->second);
        }
        entry.next_missing = next == entry.missing.end() ? 0 : next->first;
        send_later(ex_, events_, std::min(reach_.link_timings.keep_alive, timings_.recheck_step),
                   Event(Event::AskAgain{e.generation, e.request, e.bus}));
        return;
    }
    // The background round of a bus whose values are kept: a few of them each step, so that a
    // desk move whose report was lost still reaches the musicians (its answer is recorded as a
    // desk change), and a mix opened again shows what the desk plays.
    auto record = copy_bus_record(*sharing_.topology, e.bus);
    if (record) {
        const std::size_t count = bus_value_count(*sharing_.topology, *record);
        const double step = std::chrono::duration<double>(timings_.recheck_step).count();
        const double round = std::max(std::chrono::duration<double>(timings_.recheck).count(), 1e-3);
        const auto share =
            static_cast<std::size_t>(timings_.recheck_rate * step / static_cast<double>(sharing_.bus_values.size()));
        const auto per_round = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * step / round));
        const std::size_t n = std::min({per_round, std::max<std::size_t>(share, 1), count});
        // What the last step asked and got no answer for goes first (held values have checks of
        // their own), then the round's next values.
        constexpr int TRIES = 4;
        std::vector<BusValues::Checking> asking;
        asking.reserve(n);
        for (const auto& c : entry.checking)
            if (asking.size() < n && c.tries < TRIES && l.due(c.key) >= c.due && !l.held(c.key))
                asking.push_back({c.key, 0, c.tries + 1});
        auto listed = [&](std::uint16_t key) {
            return std::any_of(asking.begin(), asking.end(), [&](const auto& c) { return c.key == key; });
        };
        for (std::size_t tried = 0; asking.size() < n && tried < n; ++tried) {
            const std::uint16_t key = bus_value_key(*sharing_.topology, *record, entry.next_check++ % count);
            if (!l.held(key) && !listed(key)) asking.push_back({key, 0, 1});
        }
        for (auto& c : asking) {
            l.asked(c.key, now);
            c.due = l.due(c.key);
            desk_side_.desk->link->send(value_path(e.bus, c.key));
        }
        entry.checking = std::move(asking);
    }
    send_later(ex_, events_, timings_.recheck_step, Event(Event::AskAgain{e.generation, e.request, e.bus}));
}

void Host::on(Event::CheckValue& e) {
    if (!desk_current(e.generation) || !sharing_.ledgers.count(e.bus)) return;
    if (ledger(e.bus).tick(e.key, rt::Clock::now())) ask_desk(e.bus, e.key);
    arm_check(e.bus, e.key);
}

void Host::ask_desk(std::uint8_t bus, std::uint16_t key) {
    if (!desk_side_.desk || !desk_side_.desk->link) return;
    desk_side_.desk->link->send(value_path(bus, key));
}

AnswerLedger& Host::ledger(std::uint8_t bus) {
    auto& l = sharing_.ledgers[bus];
    l.set_limits({timings_.confirm, timings_.confirm_retry, timings_.answer_limit});
    return l;
}

void Host::arm_check(std::uint8_t bus, std::uint16_t key) {
    if (!desk_side_.desk) return;
    auto l = sharing_.ledgers.find(bus);
    if (l == sharing_.ledgers.end()) return;
    if (auto at = l->second.arm(key))
        send_later(ex_, events_, std::max<rt::Duration>(*at - rt::Clock::now(), rt::Duration::zero()),
                   Event(Event::CheckValue{desk_side_.desk->generation, bus, key}));
}

void Host::send_bus_snapshot(std::uint8_t bus) {
    auto it = sharing_.bus_values.find(bus);
    if (it == sharing_.bus_values.end() || !it->second.complete) {
        sharing_.waiting_snapshots.insert(bus);
        request_bus_values(bus);
        if (!sharing_.pending_reads.count(bus)) sharing_.waiting_snapshots.erase(bus);
        return;
    }
    if (!sharing_.topology) return;
    if (relay_.status == RelayStatus::Online) sharing_.snapshots_sent[bus] = rt::Clock::now();
    send_binary(snapshot_frame(*sharing_.topology, bus, it->second));
}

void Host::record_desk_value(const DeskValue& v) {
    const auto control = static_cast<std::uint8_t>(v.control);
    const std::uint16_t key = value_key(v.channel, control);
    // Every report counts against the answers still to come of the desk bus it names, whether or
    // not it is recorded.
    if (sharing_.ledgers.count(v.desk_bus)) {
        auto& l = ledger(v.desk_bus);
        switch (l.report(key, v.value, rt::Clock::now())) {
            case AnswerLedger::Report::Take: break;
            case AnswerLedger::Report::Drop: return;
            case AnswerLedger::Report::Check:
                ask_desk(v.desk_bus, key);
                arm_check(v.desk_bus, key);
                return;
            case AnswerLedger::Report::Write:
                if (desk_online() && sharing_.topology) {
                    const auto w = value_write(sharing_.topology->res, v.desk_bus, key, l.played(key));
                    desk_side_.desk->link->send(w.address, w.args);
                }
                arm_check(v.desk_bus, key);
                return;
        }
    }
    if (v.channel != MASTER_CHANNEL && !sharing_.shared_strips.count(v.channel)) return;
    auto it = sharing_.bus_values.find(v.bus);
    if (it == sharing_.bus_values.end()) return;
    it->second.missing.erase(key);
    auto& values = it->second.values;
    if (auto found = values.find(key); found != values.end() && found->second == v.value) return;
    values[key] = v.value;
    if (it->second.complete && std::find(relay_.watching.begin(), relay_.watching.end(), v.bus) != relay_.watching.end())
        queue_change(v.bus, protocol::BusChange{v.channel, control, v.value});
}

// ---------------------------------------------------------------------------------------------
// The change queue

void Host::queue_change(std::uint8_t bus, protocol::BusChange change) {
    sharing_.pending_changes[bus][value_key(change.channel, change.control)] = change;
    if (!sharing_.flush_armed) {
        sharing_.flush_armed = true;
        send_later(ex_, events_, timings_.flush, Event(Event::FlushChanges{}));
    }
}

void Host::on(Event::FlushChanges&) {
    sharing_.flush_armed = false;
    auto pending = std::move(sharing_.pending_changes);
    sharing_.pending_changes.clear();
    for (const auto& [bus, changes] : pending) {
        std::vector<protocol::BusChange> entries;
        entries.reserve(changes.size());
        for (const auto& [key, change] : changes) entries.push_back(change);
        send_binary(protocol::encode_changes(bus, entries));
    }
}

}  // namespace host
