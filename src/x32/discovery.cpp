// The discovery run: its own socket, one request per target, answers until the window ends.
#include "net/socket.hpp"
#include "osc/osc.hpp"
#include "x32/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <array>

namespace x32 {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

namespace {

struct Received {
    boost::system::error_code ec;
    std::size_t size = 0;
};

void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A cancelled receive ends as cancelled (the window's time limit or an abort), not as a value.
rt::Task<Received> receive_one(udp::socket& socket, std::array<std::uint8_t, 2048>& buffer, udp::endpoint& from) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    co_return Received{ec, n};
}

}  // namespace

rt::Task<std::vector<DeskInfo>> discover(rt::Duration window) {
    auto interfaces = list_interfaces();
    std::vector<ip::address_v4> targets = interfaces ? discovery_targets(*interfaces)
                                                     : std::vector<ip::address_v4>{ip::address_v4::broadcast()};
    auto run = discover(window, std::move(targets), DESK_PORT);
    auto found = co_await std::move(run);
    co_return found;
}

rt::Task<std::vector<DeskInfo>> discover(rt::Duration window, std::vector<ip::address_v4> targets,
                                         std::uint16_t port) {
    std::vector<DeskInfo> found;
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    net::open_cloexec(socket, udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
    if (ec) co_return found;
    socket.set_option(asio::socket_base::broadcast(true), ec);  // a refusal is ignored

    const osc::Bytes request = osc::encode("/xinfo", {});
    for (const auto& target : targets) {
        boost::system::error_code send_ec;
        co_await socket.async_send_to(asio::buffer(request), udp::endpoint(target, port),
                                      asio::redirect_error(asio::use_awaitable, send_ec));
        throw_if_aborted(send_ec);  // any other failure: on to the next target
    }

    const auto deadline = rt::Clock::now() + window;
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    for (;;) {
        auto now = rt::Clock::now();
        if (now >= deadline) break;
        auto op = receive_one(socket, buffer, from);
        auto got = co_await rt::timeout(deadline - now, std::move(op));
        if (!got) break;  // the window is over
        if (got->ec) {
            throw_if_aborted(got->ec);
            break;  // a receive error ends the collection with what was found
        }
        auto msg = osc::decode(std::span<const std::uint8_t>(buffer.data(), got->size));
        if (!msg || msg->address != "/xinfo") continue;
        std::string ip_text = from.address().to_string();
        DeskInfo info = DeskInfo::from_xinfo(msg->args, ip_text);
        info.ip = ip_text;
        std::erase_if(found, [&](const DeskInfo& d) { return d.ip == info.ip; });
        found.push_back(std::move(info));
    }
    socket.close(ec);
    co_return found;
}

}  // namespace x32
