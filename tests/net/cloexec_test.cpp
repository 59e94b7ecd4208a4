// tsan
// Every socket the program holds is closed in a child that runs another program (the web view's
// processes, a browser opened for a link), so that no child keeps a port bound or a connection
// open after the program has let go of it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "net/https.hpp"
#include "rooms/test_server.hpp"
#include "rt/rt.hpp"
#include "simulator/simulator.hpp"
#include "x32/desk_link.hpp"
#include "x32/discovery.hpp"

namespace {

using namespace std::chrono_literals;

struct OpenSocket {
    int fd = -1;
    int type = 0;            // SOCK_STREAM or SOCK_DGRAM
    std::uint16_t port = 0;  // local port
    bool cloexec = false;
};

// The IPv4 sockets this process holds.
std::vector<OpenSocket> open_sockets() {
    std::vector<OpenSocket> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        out.push_back({fd, type, ntohs(a.sin_port), flags >= 0 && (flags & FD_CLOEXEC) != 0});
    }
    return out;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(CloseOnExec, TheDeskTheTestDeskDiscoveryAndRequestSocketsAreNotInherited) {
    rt::Runtime runtime(2);
    auto ex = runtime.executor();

    // A server that takes the request and never answers, so that the client's socket stays open.
    testing_support::TestServer server(
        [](const testing_support::TestServer::Request&) -> std::optional<std::string> { return std::nullopt; });

    auto desk = simulator::TestDesk::start(ex);
    ASSERT_TRUE(desk) << desk.error();

    auto [link_tx, link_rx] = rt::oneshot<std::expected<x32::DeskLink, std::string>>();
    rt::spawn(ex, [](rt::Executor ex, std::uint16_t port,
                     rt::OneshotSender<std::expected<x32::DeskLink, std::string>> tx) -> rt::Task<void> {
        auto made = co_await x32::DeskLink::connect(ex, "127.0.0.1", port, [](x32::DeskEvent) {});
        tx.send(std::move(made));
    }(ex, desk->port(), std::move(link_tx)));
    auto link = link_rx.wait_for(10s);
    ASSERT_TRUE(link && *link);

    // Discovery holds its socket for its listening window; it asks a port where nothing answers.
    auto discovery = rt::spawn(ex, [](std::uint16_t port) -> rt::Task<void> {
        std::vector<boost::asio::ip::address_v4> targets(1, boost::asio::ip::address_v4::loopback());
        (void)co_await x32::discover(5s, std::move(targets), port);
    }(desk->port() == 65535 ? 1 : desk->port() + 1));

    net::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/rooms";
    req.timeout = 30s;
    auto request = rt::spawn(ex, [](net::HttpRequest r) -> rt::Task<void> {
        (void)co_await net::http_request(std::move(r));
    }(std::move(req)));

    // Ours: the test desk's, the desk link's and discovery's UDP sockets, and the request's TCP
    // connection (the test server's own sockets share its port and are left out).
    auto ours = [&] {
        std::vector<OpenSocket> v;
        for (const auto& s : open_sockets())
            if (!(s.type == SOCK_STREAM && s.port == server.port())) v.push_back(s);
        return v;
    };
    ASSERT_TRUE(wait_until([&] {
        int udp = 0, tcp = 0;
        for (const auto& s : ours()) (s.type == SOCK_DGRAM ? udp : tcp)++;
        return udp >= 3 && tcp >= 1 && server.connections() >= 1;
    })) << "not every socket was opened";
    for (const auto& s : ours())
        EXPECT_TRUE(s.cloexec) << (s.type == SOCK_DGRAM ? "UDP" : "TCP") << " socket on local port " << s.port
                               << (s.port == desk->port() ? " (the test desk)" : "")
                               << (s.port == (*link)->local_port() ? " (the desk link)" : "");
    request.abort();
    discovery.abort();
}

}  // namespace
