// Encode and decode of the two messages the desk link handles most: a send level written to the
// desk, and a "/meters/0" message with its 284-byte blob read from it. The same messages go
// through liblo in the same run, so that the two codecs stand side by side (ns per operation).
#include "osc/osc.hpp"

#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr const char* kLevelPath = "/ch/01/mix/03/level";
constexpr const char* kMetersPath = "/meters/0";

// Every byte is its index times 31 cut to eight bits: byte 9 is 279 mod 256, so 23. Both codecs
// carry the same 284 bytes in each meter benchmark.
std::vector<std::uint8_t> meter_blob() {
    std::vector<std::uint8_t> b(284);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31);
    return b;
}

// --- ours ---

void BM_Ours_EncodeSendLevel(benchmark::State& state) {
    // Raised by 1e-7 each pass, so each encode gets a float that differs from the one before.
    float v = 0.5f;
    for (auto _ : state) {
        // The argument vector is built inside the loop, so its allocation counts toward each
        // encode, as lo_message_new does in the liblo benchmarks.
        std::vector<osc::OscArg> args{osc::OscArg::real(v)};
        auto bytes = osc::encode(kLevelPath, args);
        benchmark::DoNotOptimize(bytes.data());
        v += 1e-7f;
    }
}
BENCHMARK(BM_Ours_EncodeSendLevel);

void BM_Ours_DecodeSendLevel(benchmark::State& state) {
    // Encoded once before the loop, so only the decode is timed.
    const auto bytes = osc::encode(kLevelPath, {osc::OscArg::real(0.75f)});
    for (auto _ : state) {
        auto msg = osc::decode(bytes);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_Ours_DecodeSendLevel);

void BM_Ours_EncodeMeters(benchmark::State& state) {
    // Built once before the loop, so building the blob is never timed, only wrapping it in an
    // argument and encoding it.
    const auto blob = meter_blob();
    for (auto _ : state) {
        std::vector<osc::OscArg> args{osc::OscArg::blob(blob)};
        auto bytes = osc::encode(kMetersPath, args);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_Ours_EncodeMeters);

void BM_Ours_DecodeMeters(benchmark::State& state) {
    // The datagram comes from our encoder. The liblo decode benchmarks read bytes from the same
    // encoder, so both decoders parse identical input.
    const auto bytes = osc::encode(kMetersPath, {osc::OscArg::blob(meter_blob())});
    for (auto _ : state) {
        auto msg = osc::decode(bytes);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_Ours_DecodeMeters);

// --- liblo: build the message, serialise into a fresh buffer, free; deserialise, free ---

void BM_Liblo_EncodeSendLevel(benchmark::State& state) {
    float v = 0.5f;
    for (auto _ : state) {
        lo_message m = lo_message_new();
        lo_message_add_float(m, v);
        std::size_t size = 0;
        // With a null buffer, liblo allocates the serialised bytes itself and hands them back, so
        // they are released with std::free.
        void* bytes = lo_message_serialise(m, kLevelPath, nullptr, &size);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
        lo_message_free(m);
        v += 1e-7f;
    }
}
BENCHMARK(BM_Liblo_EncodeSendLevel);

void BM_Liblo_DecodeSendLevel(benchmark::State& state) {
    // The datagram is produced by our encoder, not by liblo, so this measures liblo reading the
    // exact bytes our decoder reads.
    auto bytes = osc::encode(kLevelPath, {osc::OscArg::real(0.75f)});
    for (auto _ : state) {
        int result = 0;
        lo_message m = lo_message_deserialise(bytes.data(), bytes.size(), &result);
        // If liblo refuses the datagram, the run is marked failed and the loop ends, so no time is
        // reported for a message that was never decoded.
        if (!m) {
            state.SkipWithError("liblo rejected the message");
            break;
        }
        benchmark::DoNotOptimize(lo_message_get_argv(m));
        lo_message_free(m);
    }
}
BENCHMARK(BM_Liblo_DecodeSendLevel);

void BM_Liblo_EncodeMeters(benchmark::State& state) {
    const auto blob = meter_blob();
    for (auto _ : state) {
        lo_message m = lo_message_new();
        // The blob is made and freed on every pass, so its cost belongs to each encode.
        lo_blob b = lo_blob_new(static_cast<std::int32_t>(blob.size()), blob.data());
        lo_message_add_blob(m, b);
        std::size_t size = 0;
        void* bytes = lo_message_serialise(m, kMetersPath, nullptr, &size);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
        lo_message_free(m);
        lo_blob_free(b);
    }
}
BENCHMARK(BM_Liblo_EncodeMeters);

void BM_Liblo_DecodeMeters(benchmark::State& state) {
    auto bytes = osc::encode(kMetersPath, {osc::OscArg::blob(meter_blob())});
    for (auto _ : state) {
        int result = 0;
        lo_message m = lo_message_deserialise(bytes.data(), bytes.size(), &result);
        if (!m) {
            state.SkipWithError("liblo rejected the message");
            break;
        }
        benchmark::DoNotOptimize(lo_message_get_argv(m));
        lo_message_free(m);
    }
}
BENCHMARK(BM_Liblo_DecodeMeters);

}  // namespace
