#pragma once
// Discovery: one "/xinfo" request broadcast to port 10023 on every IPv4 network of this computer,
// then the answers collected for a window after the last send, one `DeskInfo` per source address.
//
// The targets are 255.255.255.255 first, then the directed broadcast of every interface address
// (address OR NOT netmask) in the platform's order, without repeats; 127.x and IPv6 addresses are
// skipped. Every failure only makes the list shorter.
#include "rt/rt.hpp"
#include "x32/types.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace x32 {

// 1 s plus 200 ms.
inline constexpr std::chrono::milliseconds DISCOVERY_WINDOW{1200};

// One address of a network interface as the platform lists it.
struct InterfaceAddress {
    boost::asio::ip::address address;                 // IPv4 or IPv6
    std::optional<boost::asio::ip::address> netmask;  // none when the platform gives none
};

// The interface addresses (IPv4 and IPv6) in the platform's order; nothing when they cannot be
// listed.
std::optional<std::vector<InterfaceAddress>> list_interfaces();

// The broadcast targets for the given interfaces (see above). An address without an IPv4 netmask
// yields 255.255.255.255.
std::vector<boost::asio::ip::address_v4> discovery_targets(std::span<const InterfaceAddress> interfaces);

// Finds the desks on this computer's networks: the targets of `list_interfaces` (or
// 255.255.255.255 alone when they cannot be listed), port 10023.
rt::Task<std::vector<DeskInfo>> discover(rt::Duration window);

// The same with the targets and the port given: sends the request to each target in order, then
// collects "/xinfo" answers until `window` after the last send.
rt::Task<std::vector<DeskInfo>> discover(rt::Duration window, std::vector<boost::asio::ip::address_v4> targets,
                                         std::uint16_t port);

}  // namespace x32
