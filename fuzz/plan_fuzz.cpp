// A musician's change frame turned into desk writes (`host::plan_change`) on arbitrary entries,
// shared strips and strip links. The input: the bus (one byte), whether it is a stereo pair (one
// byte), the shared strips (6 bytes, one bit a strip), the linked strip pairs (3 bytes, one bit a
// pair), then 4 bytes an entry (strip, control, value high, value low).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "host/topology.hpp"
#include "x32/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    protocol::Topology t;
    protocol::TopologyBus bus;
    bus.id = static_cast<std::uint8_t>(1 + data[0] % 16);
    bus.stereo = bus.id % 2 == 1 && data[1] % 2 == 1;  // a stereo bus is the first of a linked pair
    t.buses.push_back(bus);
    std::set<std::uint8_t> shared;
    for (std::uint8_t s = 0; s < 48; ++s)
        if (data[2 + s / 8] >> (s % 8) & 1) {
            shared.insert(s);
            t.strips.push_back({s, x32::strip_kind(s), "", 0, std::nullopt});
        }
    std::map<std::uint8_t, std::uint8_t> partners;
    for (std::uint8_t k = 0; k < 24; ++k)
        if (data[8 + k / 8] >> (k % 8) & 1) {
            partners[static_cast<std::uint8_t>(2 * k)] = static_cast<std::uint8_t>(2 * k + 1);
            partners[static_cast<std::uint8_t>(2 * k + 1)] = static_cast<std::uint8_t>(2 * k);
        }
    std::vector<protocol::BusChange> entries;
    for (std::size_t i = 11; i + 4 <= size; i += 4)
        entries.push_back({data[i], data[i + 1], static_cast<std::uint16_t>(data[i + 2] << 8 | data[i + 3])});

    const auto plan = host::plan_change(t, bus, shared, partners, entries);

    std::size_t writes = 0;
    for (const auto& r : plan.recorded) {
        const bool master = r.channel == protocol::MASTER_CHANNEL;
        if (!master && !shared.count(r.channel)) std::abort();
        if (r.control > 2) std::abort();
        if (r.control == 1 && (master || !bus.stereo)) std::abort();
        const std::uint16_t most = r.control == 0 ? (master ? t.res.master : t.res.send) : r.control == 1 ? t.res.pan : 1;
        if (r.value > most) std::abort();
        writes += bus.stereo && r.control != 1 ? 2 : 1;
    }
    if (plan.writes.size() != writes) std::abort();
    for (const auto& w : plan.writes) {
        const auto a = x32::parse_address(w.address);
        if (!a || w.args.size() != 1) std::abort();
        const std::uint8_t target = a->get_if<x32::Address::Send>()    ? a->get_if<x32::Address::Send>()->bus
                                    : a->get_if<x32::Address::BusMix>() ? a->get_if<x32::Address::BusMix>()->bus
                                                                        : 0;
        if (target != bus.id && !(bus.stereo && target == bus.id + 1)) std::abort();
    }
    for (const auto& c : plan.partner_copies)
        if (c.control == 1 || !partners.count(c.channel)) std::abort();
    // What goes back as played is what was recorded, for an entry the frame sent above it.
    for (const auto& l : plan.limited) {
        if (std::find(plan.recorded.begin(), plan.recorded.end(), l) == plan.recorded.end()) std::abort();
        bool above = false;
        for (const auto& e : entries) above = above || (e.channel == l.channel && e.control == l.control && e.value > l.value);
        if (!above) std::abort();
    }
    return 0;
}
