#pragma once
// Meter blobs of the desk ("/meters/0") and the levels 0 to 12 made of them.
//
// The blob is little-endian, unlike the rest of OSC: a signed 32-bit count, then that many 32-bit
// floats (linear, 1.0 is full scale). Index 0..47 is the strip index, 47 + b is mix bus b.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "x32/address.hpp"

namespace x32 {

// Twelve level thresholds in dBFS, ascending.
inline constexpr std::array<float, 12> METER_THRESHOLDS_DB = {-60.0f, -54.0f, -47.0f, -40.0f, -34.0f, -28.0f,
                                                               -23.0f, -18.0f, -13.0f, -9.0f,  -6.0f,  -3.0f};

// The thresholds in linear form, 10^(dB / 20) in 32-bit floats.
const std::array<float, 12>& meter_thresholds_linear();

// The meter index of bus b (1..16).
constexpr unsigned bus_meter_index(unsigned bus) { return STRIP_COUNT + bus - 1; }

// The values of a blob: nothing when it is shorter than 4 bytes, its count is negative, or it holds
// fewer than 4 + 4 * count bytes. Bytes after the last value are ignored.
std::optional<std::vector<float>> meter_values(std::span<const std::uint8_t> blob);

// One value to a level: the highest threshold reached (0 for NaN, negatives and below -60 dB).
std::uint8_t meter_level(float value);
// One level per value.
std::vector<std::uint8_t> meter_levels(std::span<const float> values);

// One level per strip (by its `id`, the strip index), then one per bus (by its `id` 1..16; a
// `stereo` bus shows the larger of its own level and its partner's). Indices past the end of
// `levels` count as 0. `Strips` and `Buses` are ranges of records with those fields, such as the
// topology's strip and bus lists.
template <class Strips, class Buses>
std::vector<std::uint8_t> mix_meter_bytes(std::span<const std::uint8_t> levels, const Strips& strips,
                                          const Buses& buses) {
    auto at = [&](std::size_t i) -> std::uint8_t { return i < levels.size() ? levels[i] : 0; };
    std::vector<std::uint8_t> out;
    out.reserve(std::size(strips) + std::size(buses));
    for (const auto& s : strips) out.push_back(at(static_cast<std::size_t>(s.id)));
    for (const auto& b : buses) {
        std::size_t i = bus_meter_index(static_cast<unsigned>(b.id));
        std::uint8_t level = at(i);
        if (b.stereo) level = std::max(level, at(i + 1));
        out.push_back(level);
    }
    return out;
}

}  // namespace x32
