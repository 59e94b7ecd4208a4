/*
 * Checks simulator::meter_frame, which builds 70 meter levels from the seeded parameter values and
 * a time in seconds, and simulator::meter_blob, which packs them for x32::meter_values. Only
 * strips 0 to 15, 32, 33 and 48 to 63 are synthesised; every other index stays at exactly zero.
 * Bus levels are derived from the strip levels at call time, so editing the value map and
 * rebuilding the frame shows each switch, fader and send taking effect.
 */
#include "simulator/simulator.hpp"
#include "x32/meters.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using simulator::Value;

TEST(MeterSynthesis, LevelsAtTheStart) {
    const auto level = simulator::meter_frame(simulator::seeded_values(), 0.0f);
    const struct {
        std::size_t index;
        float value;
    } expected[] = {
        {8, 0.7596f},  {14, 0.5953f}, {33, 0.4598f}, {1, 0.2201f},  {2, 0.2205f},  {7, 0.0354f},
        {15, 0.0303f}, {32, 0.0194f}, {9, 0.0028f},  {13, 0.0014f}, {48, 0.4309f}, {49, 0.2493f},
    };
    for (const auto& e : expected) EXPECT_NEAR(level[e.index], e.value, 0.0001f) << "index " << e.index;
    // These synthesised strips are near silent at t = 0 but not required to be zero.
    for (std::size_t i : {0, 3, 4, 5, 6, 10, 11, 12}) EXPECT_LT(level[i], 0.001f) << "index " << i;
    // channels 17 to 32, aux inputs 3 to 8, the effects returns and 64..69 never move
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(level[i], 0.0f) << i;
    for (std::size_t i = 34; i < 48; ++i) EXPECT_EQ(level[i], 0.0f) << i;
    for (std::size_t i = 64; i < 70; ++i) EXPECT_EQ(level[i], 0.0f) << i;
}

TEST(MeterSynthesis, QuietStripsStayQuietAtAnyTime) {
    const auto values = simulator::seeded_values();
    for (float t : {0.05f, 1.0f, 17.3f, 3600.25f}) {
        const auto level = simulator::meter_frame(values, t);
        for (std::size_t i = 0; i < 70; ++i) {
            bool synthesised = i < 16 || i == 32 || i == 33 || (i >= 48 && i < 64);
            if (!synthesised) {
                EXPECT_EQ(level[i], 0.0f) << "t " << t << " index " << i;
            }
            EXPECT_GE(level[i], 0.0f);
            // Every level stays within 0 to 0.81 at any time, including after an hour.
            EXPECT_LE(level[i], 0.81f);
        }
    }
}

TEST(MeterSynthesis, BusLevelsFollowSwitchesFadersAndSends) {
    auto values = simulator::seeded_values();
    // The whole frame is rebuilt on each call, so edits to values apply at once.
    auto bus = [&](unsigned b) { return simulator::meter_frame(values, 0.0f)[x32::bus_meter_index(b)]; };
    const float bus1 = bus(1);
    // the loudest strip into bus 1 at t = 0 is channel 9 (level 0.7596, send 121/160)
    EXPECT_NEAR(bus1, 0.75f * 0.7596f * (121.0f / 160.0f), 0.0001f);

    values["/bus/01/mix/fader"] = Value::real(1.0f);
    EXPECT_NEAR(bus(1), bus1 / 0.75f, 0.0001f);
    values["/bus/01/mix/fader"] = Value::real(0.0f);
    EXPECT_EQ(bus(1), 0.0f);
    // After the erase the bus is back to bus1, as the on-switch checks show.
    values.erase("/bus/01/mix/fader");

    values["/bus/01/mix/on"] = Value::integer(0);
    EXPECT_EQ(bus(1), 0.0f);
    values["/bus/01/mix/on"] = Value::real(1.0f);  // compared as a number: exactly 1.0
    EXPECT_EQ(bus(1), bus1);
    // Any on value other than a number equal to 1 switches the bus off, including 0.99 and text.
    values["/bus/01/mix/on"] = Value::real(0.99f);
    EXPECT_EQ(bus(1), 0.0f);
    values["/bus/01/mix/on"] = Value::text("on");
    EXPECT_EQ(bus(1), 0.0f);
    values.erase("/bus/01/mix/on");

    // switching channel 9's send off leaves channel 15 (0.5953, send 63/160) the loudest
    values["/ch/09/mix/01/on"] = Value::integer(0);
    const float without9 = bus(1);
    EXPECT_NEAR(without9, 0.75f * 0.5953f * (63.0f / 160.0f), 0.0001f);

    // aux inputs feed a bus only once a send level is written for them
    values["/auxin/02/mix/01/level"] = Value::real(1.0f);
    // 0.4598 is index 33's level at t = 0, so aux input 2 at full send outranks channel 15's
    // 0.5953 × 63/160.
    EXPECT_NEAR(bus(1), 0.75f * 0.4598f, 0.0001f);
    values["/auxin/02/mix/01/level"] = Value::real(std::nanf(""));  // a NaN product counts for nothing
    // The NaN send is skipped, and the next loudest strip, channel 15, sets the level.
    EXPECT_EQ(bus(1), without9);
}

TEST(MeterSynthesis, BlobLayout) {
    auto frame = simulator::meter_frame(simulator::seeded_values(), 2.5f);
    auto blob = simulator::meter_blob(frame);
    // 284 = 4 + 70 × 4: a 32-bit count with its low byte first, followed by one 4-byte value per
    // meter.
    ASSERT_EQ(blob.size(), 284u);
    EXPECT_EQ(blob[0], 70);
    EXPECT_EQ(blob[1] | blob[2] | blob[3], 0);
    auto values = x32::meter_values(blob);
    ASSERT_TRUE(values);
    // Parsing must return exactly the frame's floats, not approximations.
    EXPECT_TRUE(std::equal(values->begin(), values->end(), frame.begin(), frame.end()));
}

}  // namespace
