#pragma once
// A plain blocking UDP socket on loopback for talking OSC to a server under test.
#include "osc/osc.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

struct Datagram {
    osc::Bytes bytes;
    udp::endpoint from;
};

class UdpPeer {
public:
    explicit UdpPeer(const char* address = "127.0.0.1", unsigned short port = 0) : socket_(io_) {
        socket_.open(udp::v4());
        socket_.set_option(asio::socket_base::reuse_address(true));
        socket_.bind(udp::endpoint(asio::ip::make_address(address), port));
    }
    udp::endpoint local() const { return socket_.local_endpoint(); }
    unsigned short port() const { return socket_.local_endpoint().port(); }
    int fd() { return socket_.native_handle(); }

    void send_bytes(const udp::endpoint& to, const osc::Bytes& bytes) { socket_.send_to(asio::buffer(bytes), to); }
    // The same, with a failure (no such peer yet, a full buffer) left in `ec` instead of thrown.
    void send_bytes(const udp::endpoint& to, const osc::Bytes& bytes, boost::system::error_code& ec) {
        socket_.send_to(asio::buffer(bytes), to, 0, ec);
    }
    void send(const udp::endpoint& to, const std::string& address, std::vector<osc::OscArg> args = {}) {
        send_bytes(to, osc::encode(address, args));
    }

    // The next datagram within `wait`, or nothing.
    std::optional<Datagram> receive_raw(std::chrono::milliseconds wait) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        std::size_t n = socket_.receive_from(asio::buffer(d.bytes), d.from);
        d.bytes.resize(n);
        return d;
    }
    // The next message within `wait` whose address is not `skip` (undecodable datagrams skipped).
    std::optional<osc::OscMessage> receive(std::chrono::milliseconds wait = 2000ms, const char* skip = "/meters/0") {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            auto d = receive_raw(left);
            if (!d) return std::nullopt;
            auto m = osc::decode(d->bytes);
            if (m && m->address != skip) return m;
        }
    }
    // Every message (except `skip`) that arrives within `wait`.
    std::vector<osc::OscMessage> drain(std::chrono::milliseconds wait, const char* skip = "/meters/0") {
        std::vector<osc::OscMessage> out;
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return out;
            auto d = receive_raw(left);
            if (!d) return out;
            auto m = osc::decode(d->bytes);
            if (m && m->address != skip) out.push_back(*m);
        }
    }

private:
    asio::io_context io_;
    udp::socket socket_;
};

}  // namespace testing_support
