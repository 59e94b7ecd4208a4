/*
 * Checks how interface addresses become broadcast targets, first through a table of hand-built
 * address and mask pairs, then on this machine's real interfaces. The limited broadcast always
 * comes first, followed by one directed broadcast per distinct IPv4 network in input order.
 */
#include "x32/discovery.hpp"

#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;

// A null mask becomes an empty optional; the address may still be IPv6, as one row passes "::1".
x32::InterfaceAddress v4(const char* addr, const char* mask) {
    return {ip::make_address(addr), mask ? std::optional(ip::make_address(mask)) : std::nullopt};
}

// Dotted strings make a failing case print readable addresses.
std::vector<std::string> targets(std::vector<x32::InterfaceAddress> itfs) {
    std::vector<std::string> out;
    for (const auto& t : x32::discovery_targets(itfs)) out.push_back(t.to_string());
    return out;
}

using Strings = std::vector<std::string>;

TEST(DiscoveryTargets, Table) {
    const struct {
        const char* what;
        std::vector<x32::InterfaceAddress> itfs;
        Strings expected;
    } cases[] = {
        {"no interfaces", {}, {"255.255.255.255"}},
        {"only loopback", {v4("127.0.0.1", "255.0.0.0")}, {"255.255.255.255"}},
        {"any 127.x is skipped", {v4("127.1.2.3", "255.255.255.0")}, {"255.255.255.255"}},
        {"IPv6 skipped",
         {{ip::make_address("::1"), ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
          {ip::make_address("fe80::1"), ip::make_address("ffff:ffff:ffff:ffff::")}},
         {"255.255.255.255"}},
        {"one /24", {v4("192.168.1.23", "255.255.255.0")}, {"255.255.255.255", "192.168.1.255"}},
        {"two addresses on one network",
         {v4("192.168.1.23", "255.255.255.0"), v4("192.168.1.40", "255.255.255.0")},
         {"255.255.255.255", "192.168.1.255"}},
        {"point-to-point mask gives the address itself", {v4("10.8.0.6", "255.255.255.255")},
         {"255.255.255.255", "10.8.0.6"}},
        {"no mask gives 255.255.255.255 again", {v4("10.1.2.3", nullptr)}, {"255.255.255.255"}},
        {"an IPv6 mask on an IPv4 address counts as none",
         {{ip::make_address("10.1.2.3"), ip::make_address("ffff::")}},
         {"255.255.255.255"}},
        {"platform order kept",
         {v4("127.0.0.1", "255.0.0.0"), v4("10.0.5.9", "255.255.0.0"), v4("::1", nullptr),
          v4("192.168.7.2", "255.255.255.128"), v4("10.0.200.1", "255.255.0.0")},
         {"255.255.255.255", "10.0.255.255", "192.168.7.127"}},
    };
    for (const auto& c : cases) EXPECT_EQ(targets(c.itfs), c.expected) << c.what;
}

TEST(DiscoveryTargets, ListInterfacesGivesThisMachinesAddresses) {
    auto itfs = x32::list_interfaces();
    ASSERT_TRUE(itfs);
    bool loopback = false;
    for (const auto& i : *itfs)
        if (i.address == ip::make_address("127.0.0.1")) loopback = true;
    EXPECT_TRUE(loopback);
    // whatever this machine has, the first target is always the limited broadcast
    EXPECT_EQ(x32::discovery_targets(*itfs).front(), ip::address_v4::broadcast());
}

}  // namespace
