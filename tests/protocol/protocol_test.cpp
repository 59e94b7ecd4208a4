/*
 * Checks the host–relay protocol in three parts. HostToRelay messages are serialized to JSON with
 * a fixed member order. RelayToHost messages are parsed strictly from either a JSON object or an
 * array. Binary frames for bus changes, snapshots and meters each open with a kind byte of 1, 2 or
 * 3. Encoders are compared with exact text or bytes, and decoders with lists of accepted and
 * refused inputs, including very deep nesting.
 */
#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

using namespace protocol;

namespace {

// The two aux strips name each other in pair, and the others leave it empty. res is left unset,
// and the expected JSON shows its default as send 160, master 1023, pan 100.
Topology sample_topology() {
    Topology t;
    t.rev = 1734567890123;
    t.desk = TopologyDesk{"X32", "FOH \"main\""};
    t.buses = {{1, "Vox", 3, true}, {5, "Keys", 0, false}};
    t.strips = {{0, StripKind::Ch, "Kick", 1, std::nullopt},
                {32, StripKind::Aux, "Aux L", 2, std::uint8_t{33}},
                {33, StripKind::Aux, "Aux R", 2, std::uint8_t{32}},
                {40, StripKind::Fx, "Rev", 7, std::nullopt}};
    return t;
}

}  // namespace

TEST(HostToRelay, DeskMessages) {
    EXPECT_EQ(HostToRelay::desk(true).to_json(), R"({"t":"desk","online":true})");
    EXPECT_EQ(HostToRelay::desk(false).to_json(), R"({"t":"desk","online":false})");
    auto cmd = to_command(HostToRelay::desk(true));
    EXPECT_EQ(cmd, RelayCommand::text(R"({"t":"desk","online":true})"));
}

TEST(HostToRelay, TopologyMemberOrderAndPair) {
    auto t = sample_topology();
    // Members come out in a fixed order, and quotes inside names are escaped. "pair" is written
    // only for strips that have one.
    EXPECT_EQ(HostToRelay::topology(t).to_json(),
              R"({"t":"topology","topology":{"rev":1734567890123,"desk":{"model":"X32","name":"FOH \"main\""},)"
              R"("buses":[{"id":1,"name":"Vox","color":3,"stereo":true},{"id":5,"name":"Keys","color":0,"stereo":false}],)"
              R"("strips":[{"id":0,"kind":"ch","name":"Kick","color":1},{"id":32,"kind":"aux","name":"Aux L","color":2,"pair":33},)"
              R"({"id":33,"kind":"aux","name":"Aux R","color":2,"pair":32},{"id":40,"kind":"fx","name":"Rev","color":7}],)"
              R"("res":{"send":160,"master":1023,"pan":100}}})");
}

TEST(HostToRelay, EmptyTopologyWithoutDesk) {
    Topology t;
    t.rev = 7;
    t.res = Resolution{160, 1023, 100};
    // A missing desk is written as null and empty lists as []. topology_json gives the same object
    // without the outer message.
    EXPECT_EQ(HostToRelay::topology(t).to_json(),
              R"({"t":"topology","topology":{"rev":7,"desk":null,"buses":[],"strips":[],"res":{"send":160,"master":1023,"pan":100}}})");
    EXPECT_EQ(topology_json(t), R"({"rev":7,"desk":null,"buses":[],"strips":[],"res":{"send":160,"master":1023,"pan":100}})");
}

TEST(HostToRelay, StringsEscapedAsValidJson) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"Gesang \xC3\xA4 \xF0\x9F\x8E\xB8", "\"Gesang \xC3\xA4 \xF0\x9F\x8E\xB8\""},
        {"bad \xFF end", "\"bad \xEF\xBF\xBD end\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},  // one ill-formed start, one U+FFFD
        {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(RelayToHost, AcceptedMessages) {
    using W = RelayToHost::Watch;
    struct Case {
        const char* text;
        RelayToHost want;
    };
    const Case cases[] = {
        {R"({"t":"bye","code":4409})", {RelayToHost::Bye{4409}}},
        {"{\"t\":\"bye\",\"code\":0} \t\r\n", {RelayToHost::Bye{0}}},
        {R"({"code":65535,"t":"bye"})", {RelayToHost::Bye{65535}}},
        {R"({"clients":2,"meters":true,"t":"watch","buses":[3,1,3]})", {W{{3, 1, 3}, true, 2}}},
        {R"({"t":"watch","buses":[],"meters":false,"clients":0})", {W{{}, false, 0}}},
        {R"({"t":"watch","buses":[255],"meters":false,"clients":4294967295})", {W{{255}, false, 4294967295u}}},
        {R"({"t":"watch","buses":[1],"meters":true,"clients":1,"extra":{"deep":[1,{"x":null}]}})", {W{{1}, true, 1}}},
        // Members of other variants are ignored, whatever their value and however often.
        {R"({"t":"snap","bus":4,"code":"x","code":-1,"buses":[1.5]})", {RelayToHost::Snap{4}}},
        {R"({"t":"snap","bus":0})", {RelayToHost::Snap{0}}},
        {R"({"\u0074":"snap","bus":9})", {RelayToHost::Snap{9}}},
        {R"(["snap",7])", {RelayToHost::Snap{7}}},
        {R"(["bye",4404])", {RelayToHost::Bye{4404}}},
        {R"(["watch",[2,2],true,5])", {W{{2, 2}, true, 5}}},
    };
    for (const auto& c : cases) {
        auto r = RelayToHost::deserialize(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(RelayToHost, RefusedMessages) {
    using namespace std::string_view_literals;
    // Refused: text after the value, repeated or missing members, wrong case or type, and wrong
    // array length or order. So are numbers outside range (code 0–65535, bus 0–255, clients up to
    // 4294967295) or not plain digits (-0, 1.0, 1e3), invalid UTF-8, a NUL, and a byte-order mark.
    const std::string_view cases[] = {
        "",
        "pong",
        "null",
        "3",
        R"("bye")",
        R"({"t":"bye","code":4409} x)",
        R"({"t":"bye","code":4409}{})",
        R"({"t":"bye","code":4409},)",
        R"({"code":4409})",                                   // no tag
        R"({"t":"bye","t":"bye","code":1})",                  // repeated tag
        R"({"t":"Bye","code":1})",                            // capital letter
        R"({"t":"hello","code":1})",
        R"({"t":3,"code":1})",
        R"({"t":"bye"})",                                      // missing member
        R"({"t":"bye","code":1,"code":1})",                    // repeated member
        R"({"t":"bye","code":65536})",
        R"({"t":"bye","code":-1})",
        R"({"t":"bye","code":-0})",
        R"({"t":"bye","code":1.0})",
        R"({"t":"bye","code":1e3})",
        R"({"t":"bye","code":"1"})",
        R"({"t":"bye","code":99999999999999999999999})",
        R"({"t":"snap"})",                                     // snap without bus
        R"({"t":"snap","bus":256})",
        R"({"t":"snap","bus":null})",
        R"({"t":"watch","buses":[1,256],"meters":true,"clients":1})",
        R"({"t":"watch","buses":[1,-2],"meters":true,"clients":1})",
        R"({"t":"watch","buses":[[1]],"meters":true,"clients":1})",
        R"({"t":"watch","buses":{},"meters":true,"clients":1})",
        R"({"t":"watch","buses":[1],"meters":1,"clients":1})",
        R"({"t":"watch","buses":[1],"meters":true,"clients":4294967296})",
        R"({"t":"watch","buses":[1],"meters":true})",
        R"({"t":"watch","buses":[1],"buses":[2],"meters":true,"clients":1})",
        R"([])",
        R"(["snap"])",
        R"(["snap",1,2])",
        R"([7,"snap"])",
        R"(["watch",[1],true])",
        R"(["watch",true,[1],3])",
        R"(["SNAP",1])",
        "{\"t\":\"snap\",\"bus\":1",                            // cut short
        "{\"t\":\"sn\xFF\",\"bus\":1}",                         // not UTF-8
        R"({'t':'snap','bus':1})",
        "{\"t\":\"snap\",\"bus\":1}\0{}"sv,                     // NUL, then more text
        "{\"t\":\"snap\",\"bus\":1}\0"sv,
        "\xEF\xBB\xBF{\"t\":\"snap\",\"bus\":1}",                // byte-order mark
    };
    for (const std::string_view c : cases) {
        auto r = RelayToHost::deserialize(c);
        EXPECT_FALSE(r.has_value()) << c;
        if (!r) {
            // Every refusal must carry a non-empty reason.
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST(Frames, Changes) {
    const BusChange one[] = {{255, 0, 767}};
    // Kind 1 and bus 3 come first. Each entry then takes 4 bytes: channel 255, control 0, and 767
    // as big-endian 02 FF.
    EXPECT_EQ(encode_changes(3, one), (Bytes{1, 3, 255, 0, 2, 255}));
    EXPECT_EQ(encode_changes(16, {}), (Bytes{1, 16}));

    const BusChange two[] = {{4, 1, 50}, {4, 2, 1}};
    auto bytes = encode_changes(2, two);
    auto back = decode_changes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bus, 2);
    EXPECT_EQ(back->changes, (std::vector<BusChange>(std::begin(two), std::end(two))));

    auto empty = decode_changes(Bytes{1, 9});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bus, 9);
    EXPECT_TRUE(empty->changes.empty());

    // Refused: lengths that are not 2 plus a multiple of 4, controls 3 and 255, and first bytes 0,
    // 2, 4 and 5.
    const Bytes refused[] = {
        {},
        {1},
        {1, 3, 255, 0, 2},                    // 5 bytes
        {1, 3, 255, 0, 2, 255, 0},            // 7 bytes
        {1, 3, 0, 0, 0, 1, 5, 3, 0, 1},       // second entry control 3
        {1, 3, 0, 255, 0, 1},
        {2, 3, 255, 0, 2, 255},               // not a change frame
        {4, 3}, {5, 3}, {0, 3},
    };
    for (const auto& f : refused) EXPECT_FALSE(decode_changes(f)) << f.size();
}

TEST(Frames, CoalescedChangesKeepOneEntryPerControlWithItsLastValue) {
    struct Case {
        std::vector<BusChange> in, out;
    };
    // In the third case (2,0) stays first with its last value 80, and (3,0) stays third with 6.
    const Case cases[] = {
        {{}, {}},
        {{{2, 0, 10}, {2, 0, 20}, {2, 0, 30}}, {{2, 0, 30}}},
        // Channel and control together make the key; each key stands where it first came.
        {{{2, 0, 10}, {2, 1, 40}, {3, 0, 5}, {2, 0, 80}, {255, 0, 9}, {3, 0, 6}},
         {{2, 0, 80}, {2, 1, 40}, {3, 0, 6}, {255, 0, 9}}},
        {{{255, 2, 1}, {255, 0, 700}, {255, 2, 0}}, {{255, 2, 0}, {255, 0, 700}}},
    };
    for (const auto& c : cases) EXPECT_EQ(coalesce_changes(c.in), c.out);

    // A million entries over every key there is come down to one entry per key.
    std::vector<BusChange> flood;
    // Channel is i mod 256 and control i/256 mod 3, giving 768 keys. The last i for key (0,0) is
    // 256×3906 = 999936, cut to uint16 just like the expected value.
    for (std::uint32_t i = 0; i < 1'000'000; ++i)
        flood.push_back({static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256 % 3),
                         static_cast<std::uint16_t>(i)});
    auto out = coalesce_changes(flood);
    ASSERT_EQ(out.size(), 256u * 3);
    EXPECT_EQ(out[0], (BusChange{0, 0, static_cast<std::uint16_t>(999'936)}));
}

TEST(Frames, Snapshot) {
    // Kind 2 and bus 4, then 767 as two big-endian bytes, then 1 for true. With no strips, nothing
    // follows.
    EXPECT_EQ(encode_snapshot(4, 767, true, {}), (Bytes{2, 4, 2, 255, 1}));
    const SnapshotStrip strips[] = {{0, 160, 50, true}, {47, 0x1234, 0x0164, false}};
    // Each strip takes five bytes: the id, a big-endian 16-bit value, the low byte of the third
    // field (0x0164 gives 0x64), and 1 or 0.
    EXPECT_EQ(encode_snapshot(1, 0, false, strips),
              (Bytes{2, 1, 0, 0, 0, 0, 0, 160, 50, 1, 47, 0x12, 0x34, 0x64, 0}));
}

TEST(Frames, Meters) {
    const std::uint8_t odd[] = {5, 12, 1};
    // Two 4-bit values go in each byte, the first in the high half. 5 and 12 give 0x5C = 92, and
    // the odd last value 1 gives 0x10 = 16.
    EXPECT_EQ(encode_meters(odd), (Bytes{3, 92, 16}));
    const std::uint8_t even[] = {0, 12, 12, 0};
    EXPECT_EQ(encode_meters(even), (Bytes{3, 0x0C, 0xC0}));
    EXPECT_EQ(encode_meters({}), (Bytes{3}));
    const std::uint8_t wide[] = {0x1F};  // only the low four bits are written
    EXPECT_EQ(encode_meters(wide), (Bytes{3, 0xF0}));
}

TEST(Topology, StripKinds) {
    // Strips 0–31 are channels, 32–39 aux and 40 fx.
    EXPECT_EQ(x32::strip_kind(0), StripKind::Ch);
    EXPECT_EQ(x32::strip_kind(31), StripKind::Ch);
    EXPECT_EQ(x32::strip_kind(32), StripKind::Aux);
    EXPECT_EQ(x32::strip_kind(39), StripKind::Aux);
    EXPECT_EQ(x32::strip_kind(40), StripKind::Fx);
    EXPECT_EQ(strip_kind_text(StripKind::Aux), "aux");
}

TEST(RelayToHost, DeepNestingIsHandled) {
    // 200000 opening brackets must be refused without crashing. A 100000-deep value inside an
    // ignored member must still let the message parse.
    std::string deep(200000, '[');
    EXPECT_FALSE(RelayToHost::deserialize(deep));
    std::string extra = R"({"t":"snap","bus":2,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = RelayToHost::deserialize(extra);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, RelayToHost{RelayToHost::Snap{2}});
}
