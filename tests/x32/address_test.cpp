/*
 * These tests check the X32 address builders, the parser and the reading of desk info. The
 * builders turn a zero-based strip index or a one-based bus number into an OSC path with two-digit
 * numbers. parse_address maps a path back to an Address variant, or to nothing if the path is
 * malformed or out of range. A round-trip test builds every strip and bus address and parses each
 * one back. DeskInfo::from_xinfo fills its fields from "/xinfo" arguments and falls back to a
 * given host.
 */
#include "x32/address.hpp"
#include "x32/types.hpp"

#include <gtest/gtest.h>

namespace {

using x32::Address;
using x32::Control;

// The table takes the first and last strip of each group. Strip indices run across the groups, so
// 31 gives "/ch/32" and 32 gives "/auxin/01": the number restarts at 1 inside each group.
TEST(X32Address, BuildersByGroup) {
    struct Case {
        std::uint8_t strip;
        const char *prefix, *name, *send3, *link;
    };
    const Case cases[] = {
        {0, "/ch/01", "/ch/01/config/name", "/ch/01/mix/03/level", "/config/chlink/1-2"},
        {31, "/ch/32", "/ch/32/config/name", "/ch/32/mix/03/level", "/config/chlink/31-32"},
        {32, "/auxin/01", "/auxin/01/config/name", "/auxin/01/mix/03/level", "/config/auxlink/1-2"},
        {39, "/auxin/08", "/auxin/08/config/name", "/auxin/08/mix/03/level", "/config/auxlink/7-8"},
        {40, "/fxrtn/01", "/fxrtn/01/config/name", "/fxrtn/01/mix/03/level", "/config/fxlink/1-2"},
        {47, "/fxrtn/08", "/fxrtn/08/config/name", "/fxrtn/08/mix/03/level", "/config/fxlink/7-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(x32::strip_prefix(c.strip), c.prefix);
        EXPECT_EQ(x32::name_path(c.strip), c.name);
        EXPECT_EQ(x32::send_path(c.strip, 3, Control::Level), c.send3);
        // A strip's link path names the pair it belongs to. For example, strip 39 (auxin 8) gives
        // "/config/auxlink/7-8".
        EXPECT_EQ(x32::link_path(c.strip), c.link);
    }
    EXPECT_EQ(x32::color_path(5), "/ch/06/config/color");
    EXPECT_EQ(x32::send_path(9, 16, Control::Pan), "/ch/10/mix/16/pan");
    EXPECT_EQ(x32::send_path(9, 1, Control::On), "/ch/10/mix/01/on");
    EXPECT_EQ(x32::link_path(33), "/config/auxlink/1-2");  // odd index: the pair's path
    EXPECT_EQ(x32::strip_prefix(48), "/fxrtn/09");          // no upper bound check
    EXPECT_EQ(x32::bus_name_path(5), "/bus/05/config/name");
    EXPECT_EQ(x32::bus_color_path(16), "/bus/16/config/color");
    // Level on a bus mix is written as "fader", not "level". Strip sends keep "level", as in
    // "/ch/01/mix/03/level".
    EXPECT_EQ(x32::bus_mix_path(5, Control::Level), "/bus/05/mix/fader");
    EXPECT_EQ(x32::bus_mix_path(12, Control::On), "/bus/12/mix/on");
    // The bus link path starts at the given bus, so bus 15 gives the pair "15-16".
    EXPECT_EQ(x32::bus_link_path(15), "/config/buslink/15-16");
}

// strip_group returns the group's first strip index and its strip count. The match is
// case-sensitive, and "bus" is not a strip group.
TEST(X32Address, StripGroupWords) {
    EXPECT_EQ(x32::strip_group("ch"), (x32::StripGroup{0, 32}));
    EXPECT_EQ(x32::strip_group("auxin"), (x32::StripGroup{32, 8}));
    EXPECT_EQ(x32::strip_group("fxrtn"), (x32::StripGroup{40, 8}));
    EXPECT_FALSE(x32::strip_group("CH").has_value());
    EXPECT_FALSE(x32::strip_group("bus").has_value());
    EXPECT_FALSE(x32::strip_group("").has_value());
}

// The parser accepts leading zeros and a leading plus sign in numbers. It rejects empty, negative,
// non-digit and overflowing numbers, and numbers outside each group's count. It also rejects a
// trailing slash, extra segments and words in the wrong case.
TEST(X32Address, ParseTable) {
    struct Case {
        const char* in;
        std::optional<Address> want;
    };
    // An empty expected value marks input the parser must reject.
    const std::optional<Address> none;
    const Case cases[] = {
        {"/ch/01/mix/01/level", Address::Send{0, 1, Control::Level}},
        {"/fxrtn/08/mix/16/on", Address::Send{47, 16, Control::On}},
        {"/auxin/1/mix/+3/pan", Address::Send{32, 3, Control::Pan}},
        {"/ch/001/mix/02/level", Address::Send{0, 2, Control::Level}},
        {"/ch/33/config/name", none},
        {"/ch/0/config/name", none},
        {"/auxin/9/config/name", none},
        {"/bus/17/config/name", none},
        {"/bus/0/mix/on", none},
        {"/ch/1/mix/17/level", none},
        {"/ch/1/mix/0/level", none},
        {"/ch/1/mix/1/fader", none},
        {"/bus/05/mix/fader", Address::BusMix{5, Control::Level}},
        {"/bus/16/mix/on", Address::BusMix{16, Control::On}},
        {"/bus/5/mix/level", none},
        {"/bus/01/config/name", Address::BusName{1}},
        {"/bus/16/config/color", Address::BusColor{16}},
        {"/bus/1/config/name/", none},
        {"/config/buslink/15-16", Address::BusLink{15}},
        {"/config/buslink/1-2", Address::BusLink{1}},
        {"/config/buslink/2-3", none},
        {"/config/buslink/1-3", none},
        {"/config/buslink/17-18", none},
        {"/config/buslink/1-2-3", none},
        {"/config/buslink/12", none},
        {"/config/chlink/31-32", Address::StripLink{30}},
        {"/config/chlink/1-2", Address::StripLink{0}},
        {"/config/auxlink/7-8", Address::StripLink{38}},
        {"/config/fxlink/1-2", Address::StripLink{40}},
        {"/config/fxlink/9-10", none},
        {"/config/foolink/1-2", none},
        {"/config/chlink/1-2/x", none},
        {"/ch/01/config/name/", none},
        {"/ch/01/config", none},
        {"/ch/256/config/name", none},
        {"/ch/-1/config/name", none},
        {"/ch/+/config/name", none},
        {"/ch/1a/config/name", none},
        {"/ch/+01/config/color", Address::StripColor{0}},
        {"/ch/01/config/Name", none},
        {"/Ch/01/config/name", none},
        {"/ch//config/name", none},
        {"/ch", none},
        {"/", none},
        {"/xinfo", none},
        {"/meters/0", none},
        {"/ch/01/mix/01/level/extra/more", none},
        {"/ch/99999999999999999999/config/name", none},
    };
    // Streaming the input into the failure message shows which path failed.
    for (const auto& c : cases) EXPECT_EQ(x32::parse_address(c.in), c.want) << c.in;
}

// Every path the builders can produce for a valid strip, bus and control must parse back to the
// matching Address.
TEST(X32Address, EveryBuiltAddressParsesBack) {
    for (std::uint8_t s = 0; s < x32::STRIP_COUNT; ++s) {
        EXPECT_EQ(x32::parse_address(x32::name_path(s)), Address(Address::StripName{s}));
        EXPECT_EQ(x32::parse_address(x32::color_path(s)), Address(Address::StripColor{s}));
        // Both strips of a pair build the same link path, so the expected index has its low bit
        // cleared. For example, strips 32 and 33 both expect StripLink{32}.
        const std::uint8_t even = s & ~1;
        EXPECT_EQ(x32::parse_address(x32::link_path(s)), Address(Address::StripLink{even}));
        for (std::uint8_t b = 1; b <= x32::BUS_COUNT; ++b)
            for (Control c : {Control::Level, Control::Pan, Control::On})
                EXPECT_EQ(x32::parse_address(x32::send_path(s, b, c)), Address(Address::Send{s, b, c}));
    }
    for (std::uint8_t b = 1; b <= x32::BUS_COUNT; ++b) {
        EXPECT_EQ(x32::parse_address(x32::bus_name_path(b)), Address(Address::BusName{b}));
        EXPECT_EQ(x32::parse_address(x32::bus_color_path(b)), Address(Address::BusColor{b}));
        EXPECT_EQ(x32::parse_address(x32::bus_mix_path(b, Control::Level)), Address(Address::BusMix{b, Control::Level}));
        EXPECT_EQ(x32::parse_address(x32::bus_mix_path(b, Control::On)), Address(Address::BusMix{b, Control::On}));
        // Only odd buses are checked, because a bus link is addressed by the first bus of its
        // pair.
        if (b % 2 == 1) {
            EXPECT_EQ(x32::parse_address(x32::bus_link_path(b)), Address(Address::BusLink{b}));
        }
    }
}

// from_xinfo reads the first four arguments as IP, name, model and version. A missing or
// non-string argument gives an empty field. An empty IP is replaced by the fallback host, and any
// extra arguments are ignored.
TEST(X32DeskInfo, FromXinfoArguments) {
    using osc::OscArg;
    const auto s = [](const char* t) { return OscArg::string(t); };
    struct Case {
        const char* what;
        std::vector<OscArg> args;
        x32::DeskInfo want;
    };
    const Case cases[] = {
        {"four strings", {s("10.0.0.2"), s("X32-Studio"), s("X32"), s("4.06")}, {"10.0.0.2", "X32-Studio", "X32", "4.06"}},
        {"empty ip takes the fallback", {s(""), s("n"), s("m"), s("v")}, {"desk.local", "n", "m", "v"}},
        {"two strings", {s("1.2.3.4"), s("n")}, {"1.2.3.4", "n", "", ""}},
        {"no arguments", {}, {"desk.local", "", "", ""}},
        {"wrong kinds", {OscArg::integer(1), OscArg::real(2), s(""), OscArg::blob({1})}, {"desk.local", "", "", ""}},
        {"extra arguments ignored", {s("a"), s("b"), s("c"), s("d"), s("e")}, {"a", "b", "c", "d"}},
    };
    // The case label names the failing case.
    for (const auto& c : cases) EXPECT_EQ(x32::DeskInfo::from_xinfo(c.args, "desk.local"), c.want) << c.what;
}

}  // namespace
