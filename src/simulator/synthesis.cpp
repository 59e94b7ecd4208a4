// Meter synthesis: sine-beating strip levels, bus levels from the sends, the blob layout.
#include "simulator/simulator.hpp"
#include "x32/address.hpp"
#include "x32/meters.hpp"

#include <bit>
#include <cmath>

namespace simulator {

namespace {

// The addresses the bus levels read, formatted once.
struct MeterPaths {
    using ByBus = std::array<std::string, x32::BUS_COUNT + 1>;
    // Index 0 of each ByBus is unused, so buses are indexed directly by their number, 1 to
    // BUS_COUNT.
    ByBus bus_on, bus_fader;                                  // by bus 1..16
    std::array<ByBus, x32::STRIP_COUNT> send_on, send_level;  // by strip, bus
    MeterPaths() {
        for (std::uint8_t b = 1; b <= x32::BUS_COUNT; ++b) {
            bus_on[b] = x32::bus_mix_path(b, x32::Control::On);
            bus_fader[b] = x32::bus_mix_path(b, x32::Control::Level);
            for (std::uint8_t s = 0; s < x32::STRIP_COUNT; ++s) {
                send_on[s][b] = x32::send_path(s, b, x32::Control::On);
                send_level[s][b] = x32::send_path(s, b, x32::Control::Level);
            }
        }
    }
};
// The paths are built on the first call and initialised once, even across threads. After that,
// meter_frame formats no strings on any tick.
const MeterPaths& meter_paths() {
    static const MeterPaths paths;
    return paths;
}

// The number a meter reads at `address`, or nothing when the node does not exist.
std::optional<float> number_at(const Values& values, std::string_view address) {
    auto v = TestDesk::value(values, address);
    if (!v) return std::nullopt;
    return v->as_number();
}

// Writing the least significant byte first, by shifting, makes the layout the same on every host
// byte order.
void put_u32_le(osc::Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

MeterFrame meter_frame(const Values& values, float t) {
    MeterFrame level{};
    // Channels 1 to 16 are strips 0 to 15; 32 and 33 are aux inputs 1 and 2.
    static constexpr std::uint8_t synthesised[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 32, 33};
    for (std::uint8_t i : synthesised) {
        float fi = static_cast<float>(i);
        // Each source beats at one of five rates chosen by i % 5 (1.3 to 4.1 radians per second),
        // with phase i. Negative halves and NaN read as silence.
        float y = std::sin(t * (0.7f * static_cast<float>(i % 5) + 1.3f) + fi);
        if (std::isnan(y) || y < 0.0f) y = 0.0f;
        float y2 = y * y;
        // The weight lies between 0.25 and 0.84; for example i = 1 gives 37 % 60 = 37, so 0.62.
        // The sixth power keeps levels near 0 most of the time, with short peaks up to the weight.
        float weight = static_cast<float>((37 * i) % 60) / 100.0f + 0.25f;
        level[i] = weight * (y2 * y2 * y2);
    }
    const auto& paths = meter_paths();
    for (std::uint8_t b = 1; b <= x32::BUS_COUNT; ++b) {
        auto on = number_at(values, paths.bus_on[b]);
        // A bus is metered only when its on switch reads exactly 1; otherwise its slot stays 0.
        if (!on || *on != 1.0f) continue;
        float m = 0.0f;
        for (std::uint8_t s = 0; s < x32::STRIP_COUNT; ++s) {
            // Silent strips (level 0 or NaN) are skipped before any send lookup.
            if (!(level[s] > 0.0f)) continue;
            auto send_on = number_at(values, paths.send_on[s][b]);
            if (!send_on || *send_on != 1.0f) continue;
            // A send level node that does not exist reads as 0. The bus level is the loudest
            // single send, not a sum of sends.
            float product = level[s] * number_at(values, paths.send_level[s][b]).value_or(0.0f);
            if (product > m) m = product;  // a NaN product leaves m as it is
        }
        // number_at falls back to the fader's default through TestDesk::value, so an unset bus
        // fader scales by 0.75.
        level[x32::bus_meter_index(b)] = m * number_at(values, paths.bus_fader[b]).value_or(0.0f);
    }
    return level;
}

osc::Bytes meter_blob(std::span<const float> levels) {
    osc::Bytes out;
    out.reserve(4 + 4 * levels.size());
    // For 70 levels the blob is 4 + 280 = 284 bytes.
    put_u32_le(out, static_cast<std::uint32_t>(levels.size()));
    for (float f : levels) put_u32_le(out, std::bit_cast<std::uint32_t>(f));
    return out;
}

}  // namespace simulator
