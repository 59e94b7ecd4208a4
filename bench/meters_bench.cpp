// One meter blob of 70 values to the levels the relay gets: values, levels, topology order.
#include "simulator/simulator.hpp"
#include "x32/meters.hpp"

#include <benchmark/benchmark.h>

namespace {

struct Strip {
    std::uint8_t id;
};
struct Bus {
    std::uint8_t id;
    bool stereo;
};

void BM_MeterBlobToMixLevels(benchmark::State& state) {
    const auto frame = simulator::meter_frame(simulator::seeded_values(), 1.25f);
    const osc::Bytes blob = simulator::meter_blob(frame);
    std::vector<Strip> strips;
    for (std::uint8_t s = 0; s < 48; ++s) strips.push_back({s});
    std::vector<Bus> buses;
    for (std::uint8_t b = 1; b <= 16; ++b) buses.push_back({b, b == 7});
    for (auto _ : state) {
        auto values = x32::meter_values(blob);
        auto levels = x32::meter_levels(*values);
        auto bytes = x32::mix_meter_bytes(levels, strips, buses);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_MeterBlobToMixLevels);

// The test desk's work per meter tick: the 70 values from the current sends, and the blob.
void BM_TestDeskMeterTick(benchmark::State& state) {
    const auto values = simulator::seeded_values();
    float t = 0.0f;
    for (auto _ : state) {
        auto frame = simulator::meter_frame(values, t);
        auto blob = simulator::meter_blob(frame);
        benchmark::DoNotOptimize(blob.data());
        t += 0.05f;
    }
}
BENCHMARK(BM_TestDeskMeterTick);

}  // namespace
