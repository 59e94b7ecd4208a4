/*
 * Decodes little-endian meter blobs into floats and maps each float to a level from 0 to 12 by
 * counting the linear thresholds it reaches; meter_levels applies meter_level to each value in
 * turn.
 */
#include "x32/meters.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace x32 {

namespace {
std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace

const std::array<float, 12>& meter_thresholds_linear() {
    // Built once, on the first call, from the dB table; for example -6 dB gives about 0.501.
    static const std::array<float, 12> linear = [] {
        std::array<float, 12> out{};
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::pow(10.0f, METER_THRESHOLDS_DB[k] / 20.0f);
        return out;
    }();
    return linear;
}

std::optional<std::vector<float>> meter_values(std::span<const std::uint8_t> blob) {
    if (blob.size() < 4) return std::nullopt;
    // Read as signed so that counts of 2^31 and above come out negative and are rejected.
    auto count = static_cast<std::int32_t>(read_u32_le(blob.data()));
    if (count < 0) return std::nullopt;
    std::size_t n = static_cast<std::size_t>(count);
    // Divides instead of multiplying so that 4 * n cannot overflow: a 12-byte blob has room for 2
    // values, so a count of 3 fails.
    if ((blob.size() - 4) / 4 < n) return std::nullopt;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(read_u32_le(blob.data() + 4 + 4 * i));
    return out;
}

std::uint8_t meter_level(float value) {
    const auto& th = meter_thresholds_linear();
    std::uint8_t level = 0;
    for (std::size_t k = 0; k < th.size(); ++k) {
        // The thresholds ascend, so the loop stops at the first one not reached: 0.2 (about -14
        // dB) reaches -18 dB but not -13 dB and gives level 8.
        if (!(value >= th[k])) break;  // NaN reaches no threshold
        level = static_cast<std::uint8_t>(k + 1);
    }
    return level;
}

std::vector<std::uint8_t> meter_levels(std::span<const float> values) {
    std::vector<std::uint8_t> out;
    out.reserve(values.size());
    for (float v : values) out.push_back(meter_level(v));
    return out;
}

}  // namespace x32
