// The test desk's message handling and the meter decoders on arbitrary datagrams: nothing may
// crash, answers go only to the sender or to subscribers, and meter levels stay within 0..12.
#include <cstdint>
#include <cstdlib>

#include "osc/osc.hpp"
#include "simulator/simulator.hpp"
#include "x32/meters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);

    if (auto values = x32::meter_values(bytes)) {
        if (4 + 4 * values->size() > size) std::abort();
        for (auto level : x32::meter_levels(*values))
            if (level > 12) std::abort();
    }

    static simulator::TestDeskState state;  // grows across inputs, as a running desk does
    if (state.values.empty() || state.values.size() > 5000) state.values = simulator::seeded_values();
    const simulator::Endpoint sender(boost::asio::ip::address_v4::loopback(), 40000);
    const simulator::Endpoint watcher(boost::asio::ip::address_v4::loopback(), 40001);
    const auto now = rt::Clock::now();
    state.subscribers[watcher] = now + std::chrono::seconds(10);
    auto message = osc::decode(bytes);
    if (!message) return 0;
    simulator::Outbox outbox;
    simulator::TestDesk::handle(state, *message, sender, now, std::chrono::seconds(10), outbox);
    for (const auto& [to, datagram] : outbox) {
        if (to != sender && to != watcher) std::abort();
        if (!osc::decode(datagram)) std::abort();  // everything the desk sends decodes
    }
    if (message->args.empty()) return 0;
    // the meters read whatever was written (NaN, out of range, the wrong kind)
    auto frame = simulator::meter_frame(state.values, static_cast<float>(size) * 0.01f);
    for (float v : frame)
        if (v < 0.0f) std::abort();
    return 0;
}
