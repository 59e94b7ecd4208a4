// The desk side of the host loop: making and breaking the desk connection, the test desk, the
// link's status and messages, the read-out, desk values and meter messages.
#include "host/host.hpp"

#include "x32/discovery.hpp"
#include "x32/meters.hpp"


namespace host {

namespace {

// The connect task: builds the link with a sink that tags its events with this generation and
// posts the result. A link that can no longer be delivered is closed, so that its tasks end.
rt::Task<void> connect_task(rt::Executor ex, EventSender events, std::uint64_t generation, std::string address,
                            std::uint16_t port, std::optional<ActionReply> reply, x32::LinkTimings timings) {
    x32::DeskEventCallback sink = DeskEventSink{events, generation};
    auto op = x32::DeskLink::connect(ex, std::move(address), port, std::move(sink), timings);
    auto result = co_await std::move(op);
    auto back = events.send(Event(Event::DeskConnected{std::move(result), generation, std::move(reply)}));
    if (back)
        if (auto* e = std::get_if<Event::DeskConnected>(&back->kind); e && e->result) e->result->close();
}

// The read-out task.
rt::Task<void> read_out_task(x32::DeskLink link, EventSender events, std::uint64_t generation) {
    auto op = x32::DeskLink::read_config(link);
    auto out = co_await std::move(op);
    events.post(Event(Event::DeskRead{std::move(out.replies), std::move(out.info), generation}));
}

// The test desk's start task.
rt::Task<void> test_desk_task(rt::Executor ex, EventSender events, std::optional<ActionReply> reply,
                              simulator::TestDeskTiming timing) {
    auto started = simulator::TestDesk::start(ex, timing);
    events.post(Event(Event::TestDeskStarted{std::move(started), std::move(reply)}));
    co_return;
}

}  // namespace

rt::Task<void> discovery_task(EventSender events, std::function<rt::Task<std::vector<x32::DeskInfo>>(rt::Duration)> find,
                              rt::Duration window) {
    std::vector<x32::DeskInfo> found;
    if (find) {
        auto op = find(window);
        found = co_await std::move(op);
    } else {
        auto op = x32::discover(window);
        found = co_await std::move(op);
    }
    events.post(Event(Event::Discovered{std::move(found)}));
}

rt::Task<void> read_bus_values(std::vector<std::string> addresses, x32::DeskLink link, EventSender events,
                               std::uint64_t generation, std::uint64_t request, std::uint8_t bus) {
    auto op = link.query_all(std::move(addresses), x32::QUERY_PASSES);
    co_await std::move(op);  // the answers reach the host as ordinary desk messages
    events.post(Event(Event::BusRead{generation, request, bus}));
}

// ---------------------------------------------------------------------------------------------

void Host::connect_desk(std::string address, std::uint16_t port, std::optional<ActionReply> reply) {
    disconnect_desk();
    ++desk_generation_;
    desk_ = DeskTarget{address, desk_generation_, std::nullopt};
    rt::spawn(ex_, connect_task(ex_, events_, desk_generation_, std::move(address), port, std::move(reply),
                                reach_.link_timings));
    dirty_ = true;
}

void Host::start_test_desk(std::optional<ActionReply> reply) {
    disconnect_desk();
    test_desk_.reset();
    rt::spawn(ex_, test_desk_task(ex_, events_, std::move(reply), reach_.test_desk_timing));
}

void Host::disconnect_desk() {
    if (!desk_) return;
    DeskTarget target = std::move(*desk_);
    desk_.reset();
    if (target.link) target.link->close();
    desk_info_.reset();
    mixer_.clear();
    clear_mixer();
    send_json(protocol::HostToRelay::desk(false));
    dirty_ = true;
}

bool Host::desk_current(std::uint64_t generation) const { return desk_ && desk_->generation == generation; }

bool Host::desk_online() const {
    return desk_ && desk_->link && desk_->link->status() == x32::DeskStatus::Online;
}

void Host::on(Event::DeskConnected& e) {
    if (!desk_current(e.generation)) {
        if (e.result) e.result->close();
        return;  // the reply channel goes unanswered with the event
    }
    if (e.result) {
        desk_->link = std::move(*e.result);
        errors_.desk.reset();
        if (desk_->online_before_link) {
            // The link's receive loop reported Online before the connect task could hand the link
            // over; the read-out that Online asks for starts now.
            desk_->online_before_link = false;
            rt::spawn(ex_, read_out_task(*desk_->link, events_, desk_->generation));
        }
    } else {
        errors_.set_desk("Could not open a connection to " + desk_->host + ": " + e.result.error());
    }
    dirty_ = true;
    if (e.reply) e.reply->send(ActionResult{});
}

void Host::on(Event::TestDeskStarted& e) {
    if (!e.result) {
        errors_.set_desk("Could not start the test desk: " + e.result.error());
        dirty_ = true;
        if (e.reply) e.reply->send(ActionResult{});
        return;
    }
    const std::uint16_t port = e.result->port();
    test_desk_.reset();
    test_desk_.emplace(std::move(*e.result));
    connect_desk("127.0.0.1", port, std::move(e.reply));
}

void Host::on(Event::Desk& e) {
    if (!desk_current(e.generation)) return;
    if (auto status = e.event.status()) on_desk_status(*status);
    else if (const auto* message = e.event.message()) on_desk_message(*message);
}

void Host::on_desk_status(x32::DeskStatus status) {
    if (status == x32::DeskStatus::Online) {
        clear_mixer();
        if (desk_->link) rt::spawn(ex_, read_out_task(*desk_->link, events_, desk_generation_));
        else desk_->online_before_link = true;
    } else {
        send_json(protocol::HostToRelay::desk(false));
    }
    dirty_ = true;
}

void Host::on_desk_message(const osc::OscMessage& message) {
    if (message.address == "/meters/0") {
        on_meters(message);
        return;
    }
    auto address = x32::parse_address(message.address);
    if (!address) return;
    if (address->get_if<x32::Address::Send>() || address->get_if<x32::Address::BusMix>()) {
        const std::array<bool, 8>* links = mixer_.desk_tables ? &mixer_.desk_tables->bus_links : nullptr;
        if (auto v = desk_value(message, *address, links)) record_desk_value(*v);
        return;
    }
    // A name, colour or link: the model takes it only after the first read-out.
    if (!mixer_.desk_tables) return;
    if (mixer_.apply(message) && !topology_armed_) {
        topology_armed_ = true;
        send_later(ex_, events_, timings_.topology, Event(Event::TopologyChanged{}));
    }
}

void Host::on_meters(const osc::OscMessage& message) {
    if (message.args.empty() || !message.args.front().as_blob()) return;
    const auto now = rt::Clock::now();
    if (last_meter_time_ && now - *last_meter_time_ < timings_.meters) return;
    auto levels = meter_message_levels(message);
    if (!levels) return;
    last_meter_time_ = now;
    if (!topology_ || !meters_) return;
    auto bytes = x32::mix_meter_bytes(*levels, topology_->strips, topology_->buses);
    protocol::Bytes mixed(bytes.begin(), bytes.end());
    if (last_meters_ && *last_meters_ == mixed) return;
    send_binary(protocol::encode_meters(mixed));
    last_meters_ = std::move(mixed);
}

void Host::on(Event::DeskRead& e) {
    if (!desk_current(e.generation) || !desk_->link || desk_->link->status() != x32::DeskStatus::Online) return;
    mixer_.load(e.replies);
    desk_info_ = std::move(e.info);
    update_meter_subscription();
    publish_topology(true);
    send_json(protocol::HostToRelay::desk(true));
    dirty_ = true;
}

void Host::update_meter_subscription() {
    last_meters_.reset();
    if (!desk_ || !desk_->link) return;
    desk_->link->set_meters(meters_ ? std::optional(x32::host_meters()) : std::nullopt);
}

}  // namespace host
