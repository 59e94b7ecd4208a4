// The desk side of the host loop: making and breaking the desk connection, the test desk, the
// link's status and messages, the read-out, desk values and meter messages.
#include "host/host.hpp"

#include "x32/discovery.hpp"
#include "x32/meters.hpp"

#include <atomic>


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

namespace {
std::atomic<int> bus_reads{0};
// Counts a bus read from its start until it tells its end (or its frame goes).
struct BusReadCount {
    BusReadCount() { ++bus_reads; }
    ~BusReadCount() { end(); }
    BusReadCount(const BusReadCount&) = delete;
    BusReadCount& operator=(const BusReadCount&) = delete;
    void end() {
        if (!std::exchange(ended, true)) --bus_reads;
    }
    bool ended = false;
};
}  // namespace

int bus_reads_running() { return bus_reads.load(); }

rt::Task<void> read_bus_values(std::vector<std::string> addresses, x32::DeskLink link, EventSender events,
                               std::uint64_t generation, std::uint64_t request, std::uint8_t bus,
                               std::shared_ptr<const std::atomic<bool>> stop) {
    BusReadCount counted;
    // The passes of query_all, a batch at a time, each batch told to the host before its queries
    // leave; the answers reach the host as ordinary desk messages. A read whose values are void
    // ends after the batch it waits for, so that the next read of the bus need not wait long.
    std::vector<std::string> todo = x32::unique_paths(addresses);
    auto stopped = [&] { return stop && stop->load(); };
    for (unsigned pass = 0; pass < x32::QUERY_PASSES && !todo.empty() && !stopped(); ++pass) {
        std::vector<std::string> left;
        for (std::size_t at = 0; at < todo.size(); at += x32::QUERY_BATCH) {
            const auto end = std::min(todo.size(), at + x32::QUERY_BATCH);
            if (stopped()) {
                left.insert(left.end(), todo.begin() + static_cast<std::ptrdiff_t>(at), todo.end());
                break;
            }
            std::vector<std::string> batch(todo.begin() + static_cast<std::ptrdiff_t>(at),
                                           todo.begin() + static_cast<std::ptrdiff_t>(end));
            std::vector<std::uint16_t> keys;
            keys.reserve(batch.size());
            for (const auto& a : batch)
                if (auto key = read_key(a)) keys.push_back(*key);
            events.post(Event(Event::BusAsked{generation, bus, std::move(keys)}));
            auto op = link.query_all(batch, 1);
            auto answered = co_await std::move(op);
            for (auto& a : batch)
                if (!answered.count(a)) left.push_back(std::move(a));
        }
        todo = std::move(left);
    }
    counted.end();
    events.post(Event(Event::BusRead{generation, request, bus, std::move(todo)}));
}

// ---------------------------------------------------------------------------------------------

void Host::connect_desk(std::string address, std::uint16_t port, std::optional<ActionReply> reply) {
    disconnect_desk();
    ++desk_side_.desk_generation;
    desk_side_.desk = DeskTarget{address, desk_side_.desk_generation, std::nullopt};
    rt::spawn(ex_, connect_task(ex_, events_, desk_side_.desk_generation, std::move(address), port, std::move(reply),
                                reach_.link_timings));
    dirty_ = true;
}

void Host::start_test_desk(std::optional<ActionReply> reply) {
    disconnect_desk();
    desk_side_.test_desk.reset();
    rt::spawn(ex_, test_desk_task(ex_, events_, std::move(reply), reach_.test_desk_timing));
}

void Host::disconnect_desk() {
    if (!desk_side_.desk) return;
    DeskTarget target = std::move(*desk_side_.desk);
    desk_side_.desk.reset();
    if (target.link) target.link->close();
    desk_side_.forget_read_out();
    clear_mixer();
    sharing_.ledgers.clear();  // no answer of that connection can come any more
    // Their ends come with that connection's generation and are dropped.
    sharing_.pending_reads.clear();
    sharing_.read_stops.clear();
    send_json(protocol::HostToRelay::desk(false));
    dirty_ = true;
}

bool Host::desk_current(std::uint64_t generation) const { return desk_side_.desk && desk_side_.desk->generation == generation; }

bool Host::desk_online() const {
    return desk_side_.desk && desk_side_.desk->link && desk_side_.desk->link->status() == x32::DeskStatus::Online;
}

void Host::on(Event::DeskConnected& e) {
    if (!desk_current(e.generation)) {
        if (e.result) e.result->close();
        return;  // the reply channel goes unanswered with the event
    }
    if (e.result) {
        desk_side_.desk->link = std::move(*e.result);
        errors_.desk.reset();
        if (desk_side_.desk->online_before_link) {
            // The link's receive loop reported Online before the connect task could hand the link
            // over; the read-out that Online asks for starts now.
            desk_side_.desk->online_before_link = false;
            rt::spawn(ex_, read_out_task(*desk_side_.desk->link, events_, desk_side_.desk->generation));
        }
    } else {
        errors_.set_desk("Could not open a connection to " + desk_side_.desk->host + ": " + e.result.error());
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
    desk_side_.test_desk.reset();
    desk_side_.test_desk.emplace(std::move(*e.result));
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
        desk_side_.mixer.begin_read_out();
        desk_side_.xinfo_heard.reset();
        desk_side_.reading_out = true;
        if (desk_side_.desk->link) rt::spawn(ex_, read_out_task(*desk_side_.desk->link, events_, desk_side_.desk_generation));
        else desk_side_.desk->online_before_link = true;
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
    if (message.address == "/xinfo") {
        on_xinfo(message);
        return;
    }
    auto address = x32::parse_address(message.address);
    if (!address) return;
    if (address->get_if<x32::Address::Send>() || address->get_if<x32::Address::BusMix>()) {
        const BusLinks* links = desk_side_.mixer.desk_tables ? &desk_side_.mixer.desk_tables->bus_links : nullptr;
        const protocol::Resolution res = sharing_.topology ? sharing_.topology->res : protocol::Resolution{};
        if (auto v = desk_value(res, message, *address, links)) record_desk_value(*v);
        return;
    }
    // A name, colour or link: before the read-out is applied the model only notes it, for the
    // read-out to take (a slow desk's answers come after their queries gave up).
    if (desk_side_.mixer.apply(message) && !sharing_.topology_armed) {
        sharing_.topology_armed = true;
        send_later(ex_, events_, timings_.topology, Event(Event::TopologyChanged{}));
    }
}

// The desk's description, as every "/xinfo" answer gives it (the keep-alive's among them). A
// read-out whose own query got no answer in time takes the latest; once the read-out has been
// applied without one, the first that comes names the desk.
void Host::on_xinfo(const osc::OscMessage& message) {
    auto info = x32::DeskInfo::from_xinfo(message.args, desk_side_.desk->host);
    if (desk_side_.reading_out || desk_side_.desk_info || !desk_side_.mixer.inventory) {
        desk_side_.xinfo_heard = std::move(info);
        return;
    }
    desk_side_.desk_info = std::move(info);
    publish_topology(false);
    dirty_ = true;
}

void Host::on_meters(const osc::OscMessage& message) {
    if (message.args.empty() || !message.args.front().as_blob()) return;
    const auto now = rt::Clock::now();
    if (desk_side_.last_meter_time && now - *desk_side_.last_meter_time < timings_.meters) return;
    auto levels = meter_message_levels(message);
    if (!levels) return;
    desk_side_.last_meter_time = now;
    if (!sharing_.topology || !relay_.meters) return;
    auto bytes = x32::mix_meter_bytes(*levels, sharing_.topology->strips, sharing_.topology->buses);
    protocol::Bytes mixed(bytes.begin(), bytes.end());
    if (desk_side_.last_meters && *desk_side_.last_meters == mixed) return;
    send_binary(protocol::encode_meters(mixed));
    desk_side_.last_meters = std::move(mixed);
}

void Host::on(Event::DeskRead& e) {
    if (!desk_current(e.generation) || !desk_side_.desk->link || desk_side_.desk->link->status() != x32::DeskStatus::Online) return;
    desk_side_.mixer.load(e.replies);
    // What neither answered in time nor came late is asked again until something answers it; the
    // answers arrive as ordinary desk messages, so a slow or lossy desk's layout still ends exact.
    desk_side_.read_out_missing = desk_side_.mixer.unanswered(x32::read_out_paths(), e.replies);
    Event::AskReadOutAgain again{e.generation, ++desk_side_.read_out_round};
    on(again);
    desk_side_.desk_info = e.info ? std::move(e.info) : std::exchange(desk_side_.xinfo_heard, std::nullopt);
    desk_side_.reading_out = false;
    update_meter_subscription();
    publish_topology(true);
    send_json(protocol::HostToRelay::desk(true));
    dirty_ = true;
}

void Host::on(Event::AskReadOutAgain& e) {
    if (!desk_current(e.generation) || e.round != desk_side_.read_out_round || !desk_online()) return;
    auto& missing = desk_side_.read_out_missing;
    std::erase_if(missing, [&](const std::string& a) { return desk_side_.mixer.heard.contains(a); });
    if (missing.empty()) return;
    // A batch at a time, going round, so that every address gets its turn.
    const std::size_t batch = std::min(x32::QUERY_BATCH, missing.size());
    for (std::size_t i = 0; i < batch; ++i) desk_side_.desk->link->send(missing[i]);
    std::rotate(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(batch), missing.end());
    send_later(ex_, events_, reach_.link_timings.keep_alive, Event(Event::AskReadOutAgain{e.generation, e.round}));
}

void Host::update_meter_subscription() {
    desk_side_.last_meters.reset();
    if (!desk_side_.desk || !desk_side_.desk->link) return;
    desk_side_.desk->link->set_meters(relay_.meters ? std::optional(x32::host_meters()) : std::nullopt);
}

}  // namespace host
