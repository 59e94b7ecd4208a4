// The serving task: reads, writes with their change notices and bus mirroring, "/xinfo",
// "/xremote" and "/meters" subscriptions.
#include "simulator/simulator.hpp"
#include "x32/address.hpp"

#include <boost/asio/as_tuple.hpp>

namespace simulator {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// One non-blocking send attempt (the socket is in non-blocking mode); a failure drops the datagram.
void send_now(udp::socket& socket, const Endpoint& to, const osc::Bytes& datagram) {
    // The error is caught in ec instead of being thrown, so a full send buffer or an unreachable
    // client never ends the serving task.
    boost::system::error_code ec;
    socket.send_to(asio::buffer(datagram), to, 0, ec);
}

// The time factor is read from the last argument, and only when there is more than the bank name
// and that argument is an integer; anything below 2 gives 1. Example: ["/meters/0", 5] gives 5,
// while ["/meters/0", 0] and ["/meters/0"] give 1, so the meters task never takes a modulo by 0.
std::uint32_t meter_factor(const std::vector<osc::OscArg>& args) {
    if (args.size() > 1)
        if (auto v = args.back().as_int()) return *v >= 2 ? static_cast<std::uint32_t>(*v) : 1;
    return 1;
}

// A write that does not fit the node's kind (written_value gives nothing) changes nothing and is
// announced to nobody. An accepted one is stored, announced, and then mirrored if it is a linked
// send.
void write(TestDeskState& state, const std::string& address, const Value& current, const osc::OscArg& arg,
           const Endpoint& sender, rt::Clock::time_point now, Outbox& outbox) {
    auto next = written_value(current, arg);
    if (!next) return;
    state.values.insert_or_assign(address, *next);
    TestDesk::broadcast(state, address, *next, sender, now, outbox);

    // Mirroring applies only to send nodes, and never to pans.
    auto parsed = x32::parse_address(address);
    if (!parsed) return;
    const auto* send = parsed->get_if<x32::Address::Send>();
    if (!send || send->control == x32::Control::Pan) return;
    std::uint8_t b = send->bus;
    // a is the odd bus that carries the pair's link flag. Example: bus 8 gives a = 7 and partner
    // 7, and bus 7 gives a = 7 and partner 8, so with the seeded link on bus 7 a write on either
    // bus reaches the other.
    std::uint8_t a = (b % 2 == 1) ? b : static_cast<std::uint8_t>(b - 1);
    auto link = TestDesk::value(state.values, x32::bus_link_path(a));
    // The link must be exactly the integer 1; a missing link node or any other value stops the
    // mirroring here.
    if (!link || *link != Value::integer(1)) return;
    std::uint8_t partner = (b % 2 == 1) ? static_cast<std::uint8_t>(b + 1) : static_cast<std::uint8_t>(b - 1);
    std::string mirrored = x32::send_path(send->strip, partner, send->control);
    // The partner gets the same value and its own notice to the other subscribers.
    state.values.insert_or_assign(mirrored, *next);
    TestDesk::broadcast(state, mirrored, *next, sender, now, outbox);
}

}  // namespace

void TestDesk::broadcast(TestDeskState& state, std::string_view address, const Value& value, const Endpoint& sender,
                         rt::Clock::time_point now, Outbox& outbox) {
    // Expired subscribers are dropped before anything is queued; an expiry equal to now counts as
    // expired.
    std::erase_if(state.subscribers, [&](const auto& s) { return s.second <= now; });
    if (state.subscribers.empty()) return;
    // The notice is encoded once and the same bytes are queued for each listener; the writer gets
    // no echo of its own write.
    std::vector<osc::OscArg> args{value.to_arg()};
    osc::Bytes datagram = osc::encode(address, args);
    for (const auto& [client, expiry] : state.subscribers)
        if (client != sender) outbox.emplace_back(client, datagram);
}

void TestDesk::handle(TestDeskState& state, const osc::OscMessage& message, const Endpoint& sender,
                      rt::Clock::time_point now, rt::Duration lifetime, Outbox& outbox) {
    const auto expiry = now + lifetime;
    const std::string& address = message.address;
    // "/xremote" only sets or refreshes the sender's expiry to now + lifetime, and it gets no
    // reply.
    if (address == "/xremote") {
        state.subscribers[sender] = expiry;
        return;
    }
    if (address == "/meters") {
        const std::string* bank = message.args.empty() ? nullptr : message.args.front().as_string();
        // Only the "/meters/0" bank is served; other banks, or a first argument that is not a
        // string, are ignored. Subscribing again resets count to 0, so the sender is due on the
        // next tick.
        if (!bank || *bank != "/meters/0") return;
        state.meter_subscribers[sender] = MeterSubscriber{expiry, sender, meter_factor(message.args), 0};
        return;
    }
    if (address == "/xinfo") {
        // The reply gives the sender's own IP address as the desk's address.
        std::vector<osc::OscArg> args{osc::OscArg::string(sender.address().to_string()), osc::OscArg::string("Test desk"),
                                      osc::OscArg::string("X32"), osc::OscArg::string("4.06")};
        outbox.emplace_back(sender, osc::encode("/xinfo", args));
        return;
    }
    auto current = value(state.values, address);
    // Addresses with no stored value and no default, such as a pan on an even bus, get no reply.
    if (!current) return;
    // A message with no arguments is a read: only the sender gets the value back, and nothing is
    // broadcast.
    if (message.args.empty()) {
        std::vector<osc::OscArg> args{current->to_arg()};
        outbox.emplace_back(sender, osc::encode(address, args));
        return;
    }
    // Only the first argument is written; any other arguments are ignored.
    write(state, address, *current, message.args.front(), sender, now, outbox);
}

rt::Task<void> TestDesk::serve(std::shared_ptr<udp::socket> socket, std::shared_ptr<TestDeskState> state,
                               rt::Duration lifetime) {
    std::vector<std::uint8_t> buffer(4096);
    Endpoint from;
    for (;;) {
        auto [ec, n] =
            co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        // An aborted receive (the socket was cancelled or closed) ends the task by throwing. Any
        // other error only skips to the next datagram.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) continue;  // receive errors are ignored
        auto message = osc::decode(std::span<const std::uint8_t>(buffer.data(), n));
        if (!message) continue;
        // handle and the sends run under the state lock. The sends are single non-blocking
        // attempts, so the lock is never held while waiting on the network.
        std::lock_guard lock(state->mutex);
        Outbox outbox;
        handle(*state, *message, from, rt::Clock::now(), lifetime, outbox);
        for (const auto& [to, datagram] : outbox) send_now(*socket, to, datagram);
    }
}

}  // namespace simulator
