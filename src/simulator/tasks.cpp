// The test desk's two tasks on the runtime, and its start: the socket on 127.0.0.1, the seeded
// state, the serving task and the meters task.
#include "net/socket.hpp"
#include "simulator/simulator.hpp"

#include <boost/asio/as_tuple.hpp>

namespace simulator {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// One non-blocking send attempt (the socket is in non-blocking mode); a failure drops the datagram.
void send_now(udp::socket& socket, const Endpoint& to, const osc::Bytes& datagram) {
    // The error is caught in ec instead of being thrown, so a send that cannot leave at once is
    // dropped without ending the task.
    boost::system::error_code ec;
    socket.send_to(asio::buffer(datagram), to, 0, ec);
}
}  // namespace

rt::Task<void> TestDesk::serve(std::shared_ptr<udp::socket> socket, std::shared_ptr<TestDeskState> state,
                               rt::Duration lifetime) {
    std::vector<std::uint8_t> buffer(4096);
    Endpoint from;
    for (;;) {
        auto [ec, n] =
            co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) continue;  // receive errors are ignored
        auto message = osc::decode(std::span<const std::uint8_t>(buffer.data(), n));
        if (!message) continue;
        std::lock_guard lock(state->mutex);
        Outbox outbox;
        handle(*state, *message, from, rt::Clock::now(), lifetime, outbox);
        for (const auto& [to, datagram] : outbox) send_now(*socket, to, datagram);
        // This wakes a sleeping meters task once the first meter subscription arrives. The closure
        // is moved out and cleared so that it runs at most once per sleep. Calling it under the
        // lock does not deadlock, because it only posts a cancel to the executor.
        if (state->meters_asleep && !state->meter_subscribers.empty()) {
            state->meters_asleep = false;
            auto wake = std::move(state->wake_meters);
            state->wake_meters = nullptr;
            if (wake) wake();
        }
    }
}

rt::Task<void> TestDesk::run_meters(rt::Clock::time_point start_instant, std::shared_ptr<TestDeskState> state,
                                    std::shared_ptr<udp::socket> socket, rt::Duration tick) {
    const rt::Executor ex = co_await asio::this_coro::executor;
    rt::Interval interval(ex, tick, rt::Clock::now());
    // The bell is owned by this task, and the wake closure holds it only weakly. A wake that comes
    // after the task has ended therefore finds nothing to cancel.
    auto bell = std::make_shared<asio::steady_timer>(ex);
    std::vector<Endpoint> due;
    for (;;) {
        co_await interval.tick();
        const auto now = rt::Clock::now();
        due.clear();
        bool asleep = false;
        {
            std::lock_guard lock(state->mutex);
            // Expired meter subscribers are dropped on each tick; an expiry equal to now counts as
            // expired.
            std::erase_if(state->meter_subscribers, [&](const auto& s) { return s.second.until <= now; });
            for (auto& [client, sub] : state->meter_subscribers) {
                // A subscriber is due on every factor-th tick, counting from its request. Example:
                // with factor 3 it is due on the 1st, 4th and 7th ticks.
                if (sub.count % sub.factor == 0) due.push_back(sub.address);
                ++sub.count;
            }
            // The flag is set under the same lock the serving task checks. A subscription handled
            // after this point therefore sees it and calls wake_meters.
            asleep = state->meters_asleep = state->meter_subscribers.empty();
            if (asleep) {
                // The bell is cancelled on this task's strand, after this task waits on it.
                std::weak_ptr<asio::steady_timer> weak = bell;
                state->wake_meters = [ex, weak] {
                    asio::post(ex, [weak] {
                        if (auto b = weak.lock()) b->cancel();
                    });
                };
            }
        }
        if (asleep) {
            // No ticks while nobody listens; the first tick after the bell comes at once (an
            // abort ends the wait too, and the tick that follows throws it).
            bell->expires_at(rt::Clock::time_point::max());
            // as_tuple keeps the cancellation from being thrown here, so the loop goes on to its
            // next tick.
            auto ring = bell->async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(ring);
            continue;
        }
        // Subscribers exist, but none is due on this tick because of its factor.
        if (due.empty()) continue;

        // The elapsed time is split into whole seconds and the nanosecond rest before converting
        // to float. Example: 12.345678901 s gives 12 + 0.345678901, about 12.3457.
        const auto since = now - start_instant;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        const float t = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;

        osc::Bytes blob;
        {
            // The values are read under the lock because the serving task writes them. The frame
            // and blob are made once per tick, and the sends happen after the lock is released.
            std::lock_guard lock(state->mutex);
            const MeterFrame frame = meter_frame(state->values, t);
            blob = meter_blob(frame);
        }
        std::vector<osc::OscArg> args{osc::OscArg::blob(std::move(blob))};
        const osc::Bytes datagram = osc::encode("/meters/0", args);
        // The same datagram goes to every due subscriber.
        for (const auto& to : due) send_now(*socket, to, datagram);
    }
}

// Each setup step runs only while ec is clear, so the first failure's message is returned and the
// socket is closed. Port 0 lets the system choose a port, and local_endpoint reads which one it
// chose.
std::expected<TestDesk, std::string> TestDesk::start(rt::Executor ex, TestDeskTiming timing) {
    auto socket = std::make_shared<udp::socket>(ex);
    boost::system::error_code ec;
    net::open_cloexec(*socket, udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    Endpoint local;
    if (!ec) local = socket->local_endpoint(ec);
    // Non-blocking mode makes send_now return at once instead of waiting, which the serving task
    // relies on while it holds the lock.
    if (!ec) socket->non_blocking(true, ec);
    if (ec) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return std::unexpected(ec.message());
    }
    auto state = std::make_shared<TestDeskState>();
    state->values = seeded_values();
    // The meters' time t counts from this instant.
    const auto start_instant = rt::Clock::now();
    std::vector<rt::ScopedTask> tasks;
    // Both tasks share the socket and the state, which stay alive until both tasks end. The order
    // matches tasks_.
    tasks.emplace_back(rt::spawn(ex, serve(socket, state, timing.lifetime)));
    tasks.emplace_back(rt::spawn(ex, run_meters(start_instant, state, socket, timing.tick)));
    return TestDesk(std::move(tasks), local.port());
}

}  // namespace simulator
