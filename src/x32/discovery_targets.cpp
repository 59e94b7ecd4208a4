// Interface listing and the list of broadcast targets (no I/O beyond getifaddrs).
#include "x32/discovery.hpp"

#include <algorithm>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace x32 {

namespace ip = boost::asio::ip;

namespace {
// Converts one platform socket address; a null pointer or a family other than IPv4 and IPv6 gives
// nothing, and list_interfaces then skips that entry.
std::optional<ip::address> to_address(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // s_addr holds network byte order, so ntohl turns it into the host-order number that
        // address_v4 takes.
        return ip::address(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        return ip::address(ip::address_v6(bytes, in6->sin6_scope_id));
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::vector<InterfaceAddress>> list_interfaces() {
    ifaddrs* list = nullptr;
    // On failure no list was allocated, so there is nothing to free.
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        auto addr = to_address(it->ifa_addr);
        if (!addr) continue;
        out.push_back({*addr, to_address(it->ifa_netmask)});
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<ip::address_v4> discovery_targets(std::span<const InterfaceAddress> interfaces) {
    std::vector<ip::address_v4> targets{ip::address_v4::broadcast()};
    for (const auto& itf : interfaces) {
        if (!itf.address.is_v4()) continue;
        auto a = itf.address.to_v4().to_uint();
        if ((a >> 24) == 127) continue;
        std::uint32_t mask = 0;
        if (itf.netmask && itf.netmask->is_v4()) mask = itf.netmask->to_v4().to_uint();
        ip::address_v4 target(a | ~mask);
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    }
    return targets;
}

}  // namespace x32
