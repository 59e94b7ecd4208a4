// Discovery as the program runs it (interfaces from the system, broadcasts to port 10023), inside
// network namespaces that the test creates: nothing leaves this machine. The discovering side and
// the fake desk live in two new namespaces joined by a veth pair; the test is skipped when
// namespaces cannot be created (no privileges, no veth).
#include "osc/osc.hpp"
#include "x32/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::udp;

constexpr int SKIP = 77;

bool read_byte(int fd, char& c, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    return ::read(fd, &c, 1) == 1;
}
void write_byte(int fd, char c) { [[maybe_unused]] auto n = ::write(fd, &c, 1); }

bool only_loopback() {
    auto itfs = x32::list_interfaces();
    if (!itfs) return false;
    for (const auto& i : *itfs)
        if (!i.address.is_loopback()) return false;
    return true;
}

// The fake desk, in a namespace of its own: answers "/xinfo" on 0.0.0.0:10023 until told to stop,
// then reports how many requests it got.
int desk_main(int in, int out) {
    if (::unshare(CLONE_NEWNET) != 0 || !only_loopback()) {
        write_byte(out, 'x');
        return SKIP;
    }
    write_byte(out, 'u');
    char c = 0;
    if (!read_byte(in, c, 5000) || c != 'g') return 2;
    if (std::system("ip addr add 10.77.0.2/24 dev vb && ip link set vb up && ip link set lo up") != 0) {
        write_byte(out, 'x');
        return SKIP;
    }
    asio::io_context io;
    udp::socket s(io, udp::endpoint(ip::address_v4::any(), x32::DESK_PORT));
    write_byte(out, 'r');
    std::vector<osc::OscArg> args{osc::OscArg::string("10.77.0.2"), osc::OscArg::string("NS desk"),
                                  osc::OscArg::string("X32"), osc::OscArg::string("4.06")};
    const auto answer = osc::encode("/xinfo", args);
    int requests = 0;
    for (;;) {
        pollfd p[2] = {{s.native_handle(), POLLIN, 0}, {in, POLLIN, 0}};
        if (::poll(p, 2, 5000) <= 0) return 3;
        if (p[1].revents) break;  // told to stop
        std::vector<std::uint8_t> buf(2048);
        udp::endpoint from;
        std::size_t n = s.receive_from(asio::buffer(buf), from);
        buf.resize(n);
        auto m = osc::decode(buf);
        if (!m || m->address != "/xinfo") continue;
        ++requests;
        s.send_to(asio::buffer(answer), from);
    }
    write_byte(out, static_cast<char>('0' + requests));
    return 0;
}

rt::Task<void> discover_into(rt::OneshotSender<std::vector<x32::DeskInfo>> reply) {
    auto run = x32::discover(x32::DISCOVERY_WINDOW);
    auto found = co_await std::move(run);
    reply.send(std::move(found));
}

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            std::fprintf(stderr, "check failed: %s\n", #cond);       \
            return 1;                                                \
        }                                                            \
    } while (0)

// The discovering side, in a new namespace with only the veth end "va" besides loopback.
int discovering_main() {
    ::alarm(20);
    if (::unshare(CLONE_NEWNET) != 0) return SKIP;
    CHECK(only_loopback());  // a fresh namespace: from here on nothing can reach a real network
    int to_desk[2], from_desk[2];
    CHECK(::pipe(to_desk) == 0 && ::pipe(from_desk) == 0);
    pid_t desk = ::fork();
    CHECK(desk >= 0);
    if (desk == 0) ::_exit(desk_main(to_desk[0], from_desk[1]));
    char c = 0;
    if (!read_byte(from_desk[0], c, 5000) || c != 'u') return SKIP;
    std::string veth = "ip link add va type veth peer name vb netns " + std::to_string(desk) +
                       " && ip addr add 10.77.0.1/24 dev va && ip link set va up && ip link set lo up"
                       " && ip route add default dev va";
    if (std::system(veth.c_str()) != 0) return SKIP;
    write_byte(to_desk[1], 'g');
    if (!read_byte(from_desk[0], c, 5000) || c != 'r') return SKIP;

    auto itfs = x32::list_interfaces();
    CHECK(itfs);
    for (const auto& i : *itfs)
        CHECK(i.address.is_loopback() || i.address == ip::make_address("10.77.0.1") || i.address.is_v6());
    auto targets = x32::discovery_targets(*itfs);
    CHECK((targets == std::vector<ip::address_v4>{ip::address_v4::broadcast(), ip::make_address_v4("10.77.0.255")}));

    std::vector<x32::DeskInfo> found;
    {
        rt::Runtime runtime(2);
        auto [tx, rx] = rt::oneshot<std::vector<x32::DeskInfo>>();
        rt::spawn(runtime.executor(), discover_into(std::move(tx)));
        auto got = rx.wait_for(10s);
        CHECK(got);
        found = std::move(*got);
    }
    write_byte(to_desk[1], 'q');
    CHECK(read_byte(from_desk[0], c, 5000));
    int status = 0;
    ::waitpid(desk, &status, 0);
    std::fprintf(stderr, "the desk got %c requests\n", c);
    CHECK(c == '2');  // 255.255.255.255 and 10.77.0.255, answered both times
    CHECK(found.size() == 1);
    CHECK((found[0] == x32::DeskInfo{"10.77.0.2", "NS desk", "X32", "4.06"}));
    return 0;
}

TEST(DiscoveryInNamespaces, FindsTheDeskOnceByBroadcast) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(discovering_main());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the discovering side ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == SKIP) GTEST_SKIP() << "network namespaces with veth pairs are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
