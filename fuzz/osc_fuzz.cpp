// Fuzzes the desk's datagram decoder and the address parser. Properties checked beyond "no
// crash": whatever decodes re-encodes to a datagram that decodes to the same message, and every
// address that parses is rebuilt by the builders into a text that parses to the same value.
#include "osc/osc.hpp"
#include "x32/address.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_address(std::string_view text) {
    const auto parsed = x32::parse_address(text);
    if (!parsed) return;
    std::string rebuilt;
    std::visit(
        [&rebuilt]<class T>(const T& a) {
            using x32::Address;
            if constexpr (std::is_same_v<T, Address::Send>) rebuilt = x32::send_path(a.strip, a.bus, a.control);
            else if constexpr (std::is_same_v<T, Address::BusMix>) rebuilt = x32::bus_mix_path(a.bus, a.control);
            else if constexpr (std::is_same_v<T, Address::StripName>) rebuilt = x32::name_path(a.strip);
            else if constexpr (std::is_same_v<T, Address::StripColor>) rebuilt = x32::color_path(a.strip);
            else if constexpr (std::is_same_v<T, Address::BusName>) rebuilt = x32::bus_name_path(a.bus);
            else if constexpr (std::is_same_v<T, Address::BusColor>) rebuilt = x32::bus_color_path(a.bus);
            else if constexpr (std::is_same_v<T, Address::BusLink>) rebuilt = x32::bus_link_path(a.bus);
            else rebuilt = x32::link_path(a.strip);
        },
        parsed->value);
    if (x32::parse_address(rebuilt) != parsed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_address(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto msg = osc::decode(bytes);
    if (!msg) return 0;
    if (msg->address.empty() || msg->address.front() != '/') std::abort();
    const auto again = osc::decode(osc::encode(msg->address, msg->args));
    if (!again || *again != *msg) std::abort();
    check_address(msg->address);
    return 0;
}
