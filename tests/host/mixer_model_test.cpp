/*
 * Tests the desk tables of names, colours and link flags, the inventory they yield, the cutting of
 * desk texts, read-outs in MixerModel, and host configuration cleaning. DeskTables::apply takes
 * one message and says whether a stored value changed; inventory() turns the tables into 48 strips
 * and 16 buses. MixerModel opens a read-out with begin_read_out, keeps what arrives, and builds
 * tables and inventory only when load runs.
 */
#include "host/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using osc::OscArg;
using osc::OscMessage;

// Builders that keep each case on one line.
OscMessage msg(std::string address, std::vector<OscArg> args = {}) { return {std::move(address), std::move(args)}; }
OscArg s(std::string v) { return OscArg::string(std::move(v)); }
OscArg i(int v) { return OscArg::integer(v); }
OscArg f(float v) { return OscArg::real(v); }

// apply stores only names, colours and link flags, and only when the first argument has the right
// type. Colours go through color_index, so 7.5 is a second 7. Links count any nonzero number as
// linked, and strip links are indexed by pair over all 48 strips: aux 1-2 is entry 16, fx 7-8
// entry 23.
TEST(DeskTables, ApplyStoresOnlyLayoutValuesOfTheRightType) {
    struct Case {
        OscMessage message;
        bool changed;
    };
    host::DeskTables t;
    const Case cases[] = {
        {msg("/ch/01/config/name", {s("Vox")}), true},
        {msg("/ch/01/config/name", {s("Vox")}), false},          // same text: no change
        {msg("/ch/01/config/name", {s("Vox ")}), true},          // compared as sent, not trimmed
        {msg("/ch/02/config/name", {i(5)}), false},              // a name needs a string
        {msg("/ch/02/config/name"), false},                      // no value at all
        {msg("/ch/02/config/name", {OscArg::blob({1})}), false}, // nor a blob
        {msg("/ch/02/config/color", {s("red")}), false},         // a colour needs a number
        {msg("/ch/02/config/color", {f(3.9f)}), true},
        {msg("/ch/03/config/color", {i(12)}), true},
        {msg("/ch/04/config/color", {i(-1)}), true},
        {msg("/ch/04/config/color", {f(7.5f)}), false},          // 7 again
        {msg("/bus/16/config/name", {s("IEM 16"), i(1)}), true}, // first argument counts
        {msg("/bus/02/config/color", {i(5)}), true},
        {msg("/config/buslink/3-4", {i(1)}), true},
        {msg("/config/buslink/3-4", {f(1.0f)}), false},
        {msg("/config/chlink/1-2", {i(1)}), true},
        {msg("/config/auxlink/1-2", {f(0.5f)}), true},           // not 0: linked
        {msg("/config/fxlink/7-8", {i(1)}), true},
        {msg("/config/fxlink/7-8", {i(0)}), true},
        {msg("/ch/01/mix/01/level", {f(0.5f)}), false},          // sends are not layout
        {msg("/bus/01/mix/fader", {f(0.5f)}), false},            // nor bus masters
        {msg("/ch/33/config/name", {s("x")}), false},            // does not parse
        {msg("/nonsense", {s("x")}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(t.apply(c.message), c.changed) << c.message.address;

    // Every attempt at strip 2's name used a wrong type or no value, so it stays empty.
    EXPECT_EQ(t.strip_names[0], "Vox ");
    EXPECT_EQ(t.strip_names[1], "");
    EXPECT_EQ(t.strip_colors[1], 3);
    EXPECT_EQ(t.strip_colors[2], 4);
    EXPECT_EQ(t.strip_colors[3], 7);
    EXPECT_EQ(t.bus_names[15], "IEM 16");
    EXPECT_EQ(t.bus_colors[1], 5);
    EXPECT_TRUE(t.bus_links[1]);
    EXPECT_TRUE(t.strip_links[0]);
    EXPECT_TRUE(t.strip_links[16]);
    EXPECT_FALSE(t.strip_links[23]);
}

// color_index cuts toward zero, clamps to the 64-bit range (NaN as 0), and keeps the low three
// bits. So -1 keeps 7 and the 64-bit maximum keeps 7.
TEST(DeskTables, ColourIndexTruncatesSaturatesAndKeepsThreeBits) {
    EXPECT_EQ(host::color_index(3.9), 3);
    EXPECT_EQ(host::color_index(12), 4);
    EXPECT_EQ(host::color_index(-1), 7);
    EXPECT_EQ(host::color_index(-0.9), 0);
    EXPECT_EQ(host::color_index(std::nan("")), 0);
    EXPECT_EQ(host::color_index(1e30), 7);   // int64 max
    EXPECT_EQ(host::color_index(-1e30), 0);  // int64 min
    EXPECT_EQ(host::color_index(std::numeric_limits<double>::infinity()), 7);
}

// Strips have zero-based ids and buses one-based ones. Names are trimmed of white space, including
// Unicode spaces, and a blank name falls back to the kind's default. Channel defaults use two
// digits, the others one.
TEST(DeskTables, InventoryNamesTrimmedOrDefault) {
    host::DeskTables t;
    t.strip_names[0] = "  Vox  ";
    t.strip_names[1] = "   ";
    t.strip_names[2] = "\xC2\xA0Keys\xE3\x80\x80";  // no-break space, ideographic space
    t.strip_names[3] = "\xE2\x80\x8B" "Z";          // zero-width space is not white space
    t.strip_colors[0] = 6;
    t.bus_names[0] = " Drums ";
    t.strip_links[0] = true;
    t.bus_links[1] = true;

    const auto inv = t.inventory();
    ASSERT_EQ(inv.strips.size(), 48u);
    ASSERT_EQ(inv.buses.size(), 16u);
    EXPECT_EQ(inv.strips[0], (host::StripInfo{0, host::StripKind::Ch, "Vox", 6, true, 1}));
    EXPECT_EQ(inv.strips[1], (host::StripInfo{1, host::StripKind::Ch, "CH 02", 0, false, 0}));
    EXPECT_EQ(inv.strips[2].name, "Keys");
    EXPECT_EQ(inv.strips[3].name, "\xE2\x80\x8B" "Z");
    EXPECT_EQ(inv.strips[31].name, "CH 32");
    EXPECT_EQ(inv.strips[32], (host::StripInfo{32, host::StripKind::Aux, "AUX 1", 0, false, std::nullopt}));
    EXPECT_EQ(inv.strips[39].name, "AUX 8");
    const char* fx[] = {"FX 1L", "FX 1R", "FX 2L", "FX 2R", "FX 3L", "FX 3R", "FX 4L", "FX 4R"};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(inv.strips[40 + k].name, fx[k]);
        EXPECT_EQ(inv.strips[40 + k].kind, host::StripKind::Fx);
    }
    for (std::size_t k = 0; k < 48; ++k) EXPECT_EQ(inv.strips[k].id, k);

    EXPECT_EQ(inv.buses[0], (host::BusInfo{1, "Drums", 0, std::nullopt}));
    EXPECT_EQ(inv.buses[1].name, "BUS 2");
    EXPECT_EQ(inv.buses[2].pair, 4);
    EXPECT_EQ(inv.buses[3].pair, 3);
    EXPECT_EQ(inv.buses[4].pair, std::nullopt);
    EXPECT_EQ(inv.buses[15].name, "BUS 16");
}

// Desk texts are kept to 64 bytes, cut where a UTF-8 sequence starts.
TEST(DeskTexts, NamesAndDescriptionsAreCutTo64BytesOnACharacterBoundary) {
    const std::string e = "\u00e9";  // two bytes
    const std::string g = "\U0001F3B8";  // four bytes
    const struct {
        const char* what;
        std::string text;
        std::string kept;
    } cases[] = {
        {"short", "Vox", "Vox"},
        {"exactly 64", std::string(64, 'a'), std::string(64, 'a')},
        {"30,000 characters", std::string(30000, 'a'), std::string(64, 'a')},
        {"two-byte characters", [&] { std::string t; for (int n = 0; n < 40; ++n) t += e; return t; }(),
         [&] { std::string t; for (int n = 0; n < 32; ++n) t += e; return t; }()},
        {"a two-byte character across the bound", std::string(63, 'a') + e, std::string(63, 'a')},
        {"a four-byte character across the bound", std::string(62, 'a') + g, std::string(62, 'a')},
    };
    // Forty two-byte characters make 80 bytes, of which 32 characters (64 bytes) are kept. A
    // character that would cross byte 64 is dropped whole.
    for (const auto& c : cases) {
        host::DeskTables t;
        // Only an empty text matches the initial empty name and reports no change.
        EXPECT_EQ(t.apply(msg("/ch/01/config/name", {s(c.text)})), c.text != "") << c.what;
        EXPECT_EQ(t.strip_names[0], c.kept) << c.what;
        EXPECT_FALSE(t.apply(msg("/ch/01/config/name", {s(c.text)}))) << c.what << ": the same text again";
        EXPECT_TRUE(t.apply(msg("/bus/01/config/name", {s(c.text)})));
        EXPECT_EQ(t.bus_names[0], c.kept) << c.what;
        auto info = x32::DeskInfo::from_xinfo({s(c.text), s(c.text), s(c.text), s(c.text)}, "10.0.0.1");
        EXPECT_EQ(info, (x32::DeskInfo{c.kept, c.kept, c.kept, c.kept})) << c.what;
    }
}

// load builds tables and inventory, skipping addresses that do not parse, and later apply calls
// update both. begin_read_out starts from default tables, and clear drops both.
TEST(MixerModel, FollowsReadOutMessagesAndDisconnect) {
    host::MixerModel m;
    m.begin_read_out();
    m.load({msg("/ch/01/config/name", {s("Kick")}), msg("/config/chlink/1-2", {i(1)}), msg("/bogus", {i(1)})});
    ASSERT_TRUE(m.inventory);
    EXPECT_EQ(m.inventory->strips[0].name, "Kick");
    EXPECT_EQ(m.inventory->strips[1].pair, 0);
    EXPECT_EQ(m.inventory->strips[0].pair, 1);

    EXPECT_FALSE(m.apply(msg("/ch/01/config/name", {s("Kick")})));
    EXPECT_TRUE(m.apply(msg("/ch/01/config/name", {s("Snare")})));
    EXPECT_EQ(m.inventory->strips[0].name, "Snare");
    EXPECT_EQ(*m.inventory, m.desk_tables->inventory());

    // A new read-out starts from fresh tables.
    m.begin_read_out();
    m.load({});
    EXPECT_EQ(m.inventory->strips[0].name, "CH 01");
    m.clear();
    EXPECT_FALSE(m.desk_tables);
    EXPECT_FALSE(m.inventory);
}

// During a read-out apply returns false and shows nothing, but keeps each message for load. A
// rename from before begin_read_out is dropped. unanswered omits paths answered by kept messages
// or by the replies, matching /ch/1 to /ch/01.
TEST(MixerModel, WhatCameWhileTheReadOutRanCountsForIt) {
    host::MixerModel m;
    m.apply(msg("/ch/03/config/name", {s("Before")}));  // from before the desk came online
    m.begin_read_out();
    // Answers whose queries had given up, one of them spelt differently, and a rename that came
    // after the desk had answered the read-out.
    EXPECT_FALSE(m.apply(msg("/ch/01/config/name", {s("Kick")})));
    EXPECT_FALSE(m.apply(msg("/ch/1/config/color", {i(3)})));
    EXPECT_FALSE(m.apply(msg("/config/chlink/1-2", {i(1)})));
    const auto reply = msg("/ch/02/config/name", {s("Old")});
    m.apply(reply);
    m.apply(msg("/ch/02/config/name", {s("New")}));
    EXPECT_FALSE(m.desk_tables) << "nothing is shown before the read-out";

    const std::vector<std::string> paths = {"/ch/01/config/name", "/ch/01/config/color", "/ch/02/config/name",
                                            "/ch/03/config/name", "/ch/04/config/name"};
    EXPECT_EQ(m.unanswered(paths, {reply}), (std::vector<std::string>{"/ch/03/config/name", "/ch/04/config/name"}));
    EXPECT_EQ(m.unanswered(paths, {msg("/ch/04/config/name", {s("x")})}),
              (std::vector<std::string>{"/ch/03/config/name"}));

    m.load({reply});
    ASSERT_TRUE(m.inventory);
    EXPECT_EQ(m.inventory->strips[0].name, "Kick");
    EXPECT_EQ(m.inventory->strips[0].color, 3);
    EXPECT_EQ(m.inventory->strips[0].pair, 1);
    EXPECT_EQ(m.inventory->strips[1].name, "New") << "the newest message wins over the older reply";
    EXPECT_EQ(m.inventory->strips[2].name, "CH 03") << "what came before the desk was online is forgotten";
}

// Buses are sorted, with duplicates and 0 removed. Strips keep first-seen order, with duplicates
// and 255 removed.
TEST(HostConfig, NormalizedCleansBusesAndStrips) {
    EXPECT_EQ((host::HostConfig{{3, 0, 1, 3}, {5, 255, 2, 5}}.normalized()), (host::HostConfig{{1, 3}, {5, 2}}));
    // Ids outside the desk stay; strip order is kept.
    EXPECT_EQ((host::HostConfig{{40, 17, 0, 0}, {47, 48, 254, 0, 47}}.normalized()),
              (host::HostConfig{{17, 40}, {47, 48, 254, 0}}));
    EXPECT_EQ(host::HostConfig{}.normalized(), host::HostConfig{});
}

// Gives nothing while no strip is named. Otherwise it keeps the current buses and takes the named
// strips in id order, so blank strip 5 and configured strip 9 drop out.
TEST(HostConfig, FirstConfigurationSharesNamedStripsKeepingBuses) {
    host::DeskTables t;
    const host::HostConfig current{{2, 5}, {9}};
    EXPECT_EQ(host::first_configuration(t.inventory(), current), std::nullopt);
    t.strip_names[33] = "Guitar";
    t.strip_names[4] = "Bass";
    t.strip_names[5] = " ";
    EXPECT_EQ(host::first_configuration(t.inventory(), current), (host::HostConfig{{2, 5}, {4, 33}}));
}

}  // namespace
