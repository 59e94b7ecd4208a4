// Starting a test desk: the socket on 127.0.0.1, the seeded state and the two tasks.
#include "simulator/simulator.hpp"

namespace simulator {

namespace asio = boost::asio;
using asio::ip::udp;

// Opens an IPv4 UDP socket, binds it to loopback port 0 so that the system picks a free port, and
// reads the chosen port back. Each step runs only while ec is clear, so the first failure closes
// the socket and returns that step's message.
std::expected<TestDesk, std::string> TestDesk::start(rt::Executor ex, TestDeskTiming timing) {
    auto socket = std::make_shared<udp::socket>(ex);
    boost::system::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    Endpoint local;
    if (!ec) local = socket->local_endpoint(ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return std::unexpected(ec.message());
    }
    auto state = std::make_shared<TestDeskState>();
    state->values = seeded_values();
    // The meters' sine time counts from this instant, taken just before the tasks are spawned.
    const auto start_instant = rt::Clock::now();
    std::vector<rt::ScopedTask> tasks;
    tasks.emplace_back(rt::spawn(ex, serve(socket, state, timing.lifetime)));
    tasks.emplace_back(rt::spawn(ex, run_meters(start_instant, state, socket, timing.tick)));
    return TestDesk(std::move(tasks), local.port());
}

}  // namespace simulator
