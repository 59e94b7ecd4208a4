/*
 * Tests meter parsing and scaling. A blob is a little-endian count followed by floats, and each
 * float maps to a level from 0 to 12 against twelve ascending thresholds. The levels are then
 * picked per strip and bus, in topology order.
 */
#include "x32/meters.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

// Writes the count and then each float as four little-endian bytes, and pads with 0xAB. The count
// may disagree with the number of values, which lets tests build inconsistent blobs.
std::vector<std::uint8_t> blob(std::int32_t count, std::span<const float> values, std::size_t extra = 0) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(count));
    for (float f : values) put(std::bit_cast<std::uint32_t>(f));
    out.resize(out.size() + extra, 0xAB);
    return out;
}

// Fewer than four bytes cannot hold a count, and a negative count is refused. Count 70 needs 4 +
// 280 = 284 bytes, so 200 bytes fail.
TEST(MeterValues, LengthRules) {
    EXPECT_FALSE(x32::meter_values(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(x32::meter_values(std::vector<std::uint8_t>{0, 0, 0}));
    auto empty = x32::meter_values(blob(0, {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(x32::meter_values(blob(-1, {})));
    EXPECT_FALSE(x32::meter_values(blob(std::numeric_limits<std::int32_t>::min(), {})));
    // count 70 but only 200 bytes in all
    auto short_blob = blob(70, {});
    short_blob.resize(200);
    EXPECT_FALSE(x32::meter_values(short_blob));
    // a count so large that 4 * count would overflow 32 bits
    EXPECT_FALSE(x32::meter_values(blob(0x7fffffff, {})));
}

// With count 2, the third float is trailing data and is not read.
TEST(MeterValues, ReadsLittleEndianFloatsAndIgnoresTrailingBytes) {
    const float three[] = {0.25f, -1.5f, 7.0f};
    auto v = x32::meter_values(blob(2, three));  // count 2 followed by 12 bytes
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0], 0.25f);
    EXPECT_EQ((*v)[1], -1.5f);
    // the byte order is little-endian: 1.0f is 00 00 80 3f
    auto one = x32::meter_values(std::vector<std::uint8_t>{1, 0, 0, 0, 0x00, 0x00, 0x80, 0x3f});
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)[0], 1.0f);
}

// The level is the number of thresholds a value reaches: 0.5 reaches the tenth but not the
// eleventh (0.5011872), giving 10. Values below 0.001, NaN and minus infinity give 0. The batch
// form must match element by element.
TEST(MeterLevels, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float x;
        int level;
    } cases[] = {
        {0.0f, 0},   {0.05f, 6}, {0.5f, 10},       {0.6f, 11},    {0.8f, 12},         {1.5f, 12},
        {-0.3f, 0},  {nan, 0},   {0.0009999f, 0},  {0.001f, 1},   {0.7079458f, 12},   {0.7079f, 11},
        {0.5011872f, 11}, {std::numeric_limits<float>::infinity(), 12}, {-std::numeric_limits<float>::infinity(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(x32::meter_level(c.x), c.level) << "value " << c.x;
    std::vector<float> xs;
    for (const auto& c : cases) xs.push_back(c.x);
    auto levels = x32::meter_levels(xs);
    ASSERT_EQ(levels.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(levels[i], cases[i].level);
}

// Each threshold is an exact boundary: the float itself gives level k + 1, and the next float
// toward zero gives k.
TEST(MeterLevels, ThresholdsAreThe32BitLinearForms) {
    const float expected[] = {0.001000000f, 0.001995262f, 0.004466837f, 0.01000000f, 0.01995262f, 0.03981072f,
                              0.07079458f,  0.1258925f,   0.2238721f,   0.3548134f,  0.5011872f,  0.7079458f};
    const auto& th = x32::meter_thresholds_linear();
    for (std::size_t k = 0; k < th.size(); ++k) {
        EXPECT_NEAR(th[k], expected[k], expected[k] * 1e-6f) << k;
        // exactly at a threshold reaches it, just below does not
        EXPECT_EQ(x32::meter_level(th[k]), k + 1);
        EXPECT_EQ(x32::meter_level(std::nextafter(th[k], 0.0f)), k);
    }
}

// These minimal types provide only what mix_meter_bytes reads: an id, plus a stereo flag for a
// bus.
struct Strip {
    std::uint8_t id;
};
struct Bus {
    std::uint8_t id;
    bool stereo;
};

// Strip ids index the levels directly, and bus n sits at 47 + n. Stereo bus 1 takes
// max(levels[48], levels[49]) = 7, and mono bus 3 reads levels[50] alone, which is 5.
TEST(MixMeterBytes, FollowsTheTopologyOrder) {
    std::vector<std::uint8_t> levels(70, 0);
    levels[0] = 3;
    levels[33] = 9;
    levels[48] = 2;   // bus 1
    levels[49] = 7;   // bus 2
    levels[50] = 5;   // bus 3
    levels[51] = 11;  // bus 4, not shown: bus 3 is mono
    std::vector<Strip> strips{{0}, {33}};
    std::vector<Bus> buses{{1, true}, {3, false}};
    EXPECT_EQ(x32::mix_meter_bytes(levels, strips, buses), (std::vector<std::uint8_t>{3, 9, 7, 5}));
}

TEST(MixMeterBytes, StereoBusTakesTheLouderOfThePair) {
    std::vector<std::uint8_t> levels(70, 0);
    levels[54] = 4;  // bus 7
    levels[55] = 8;  // bus 8
    std::vector<Strip> none;
    EXPECT_EQ(x32::mix_meter_bytes(levels, none, std::vector<Bus>{{7, true}}), std::vector<std::uint8_t>{8});
    EXPECT_EQ(x32::mix_meter_bytes(levels, none, std::vector<Bus>{{7, false}}), std::vector<std::uint8_t>{4});
}

// Missing indices read as 0. With 64 levels, bus 16 is index 63 and its partner at 64 is missing,
// so stereo bus 16 gives 1.
TEST(MixMeterBytes, ShortListsGiveZero) {
    std::vector<std::uint8_t> levels(48, 6);  // a desk that sends only the strips
    std::vector<Strip> strips{{47}, {0}};
    std::vector<Bus> buses{{1, false}, {15, true}, {16, false}};
    EXPECT_EQ(x32::mix_meter_bytes(levels, strips, buses), (std::vector<std::uint8_t>{6, 6, 0, 0, 0}));
    std::vector<std::uint8_t> to_bus_16(64, 1);  // ends at bus 16: a stereo bus 16 sees no partner
    EXPECT_EQ(x32::mix_meter_bytes(to_bus_16, strips, std::vector<Bus>{{16, true}}),
              (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_TRUE(x32::mix_meter_bytes(std::vector<std::uint8_t>{}, std::vector<Strip>{}, std::vector<Bus>{}).empty());
}

}  // namespace
