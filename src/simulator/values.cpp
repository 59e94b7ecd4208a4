// The test desk's values: seeds, defaults by address kind, and how a write fits its value.
#include "simulator/simulator.hpp"
#include "x32/address.hpp"

#include <cmath>
#include <limits>

namespace simulator {

// Each variant maps to the argument of the same kind, so a read answer carries the node's stored
// kind.
osc::OscArg Value::to_arg() const {
    return std::visit(
        [](const auto& v) -> osc::OscArg {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Int>)
                return osc::OscArg::integer(v.value);
            else if constexpr (std::is_same_v<T, Float>)
                return osc::OscArg::real(v.value);
            else
                return osc::OscArg::string(v.value);
        },
        value);
}

// Text reads as 0, so a text node never counts as an on switch or adds level.
float Value::as_number() const {
    if (auto* i = std::get_if<Int>(&value)) return static_cast<float>(i->value);
    if (auto* f = std::get_if<Float>(&value)) return f->value;
    return 0.0f;
}

// Every test desk starts from these stored values. Any node not set here falls back to its default
// in TestDesk::value.
Values seeded_values() {
    struct Named {
        const char* name;
        std::int32_t color;
    };
    static constexpr Named channels[16] = {
        {"Kick", 1},   {"Snare", 1},  {"Hats", 1},   {"Tom 1", 1},    {"Tom 2", 1}, {"OH L", 1},
        {"OH R", 1},   {"Bass", 5},   {"E Gtr", 2},  {"Ac Gtr", 2},   {"Keys L", 4}, {"Keys R", 4},
        {"Lead Vox", 3}, {"BV 1", 3}, {"BV 2", 3},   {"Pastor", 7},
    };
    static constexpr Named buses[8] = {
        {"Drums", 1}, {"Bass", 5}, {"Guitar", 2}, {"Vox 1", 3}, {"Vox 2", 3}, {"Wedge", 7}, {"Keys IEM", 4}, {"Keys IEM", 4},
    };
    Values v;
    // Channels 1 to 16, stored as strips 0 to 15, get their names and colours; buses 1 to 8
    // follow.
    for (std::uint8_t i = 0; i < 16; ++i) {
        v[x32::name_path(i)] = Value::text(channels[i].name);
        v[x32::color_path(i)] = Value::integer(channels[i].color);
    }
    for (std::uint8_t b = 1; b <= 8; ++b) {
        v[x32::bus_name_path(b)] = Value::text(buses[b - 1].name);
        v[x32::bus_color_path(b)] = Value::integer(buses[b - 1].color);
    }
    v[x32::name_path(32)] = Value::text("Tracks L");
    v[x32::name_path(33)] = Value::text("Tracks R");
    // This links the bus 7 and 8 pair, so the serving task mirrors send writes on either bus onto
    // the other.
    v[x32::bus_link_path(7)] = Value::integer(1);
    v[x32::link_path(10)] = Value::integer(1);  // channels 11 and 12
    v[x32::link_path(32)] = Value::integer(1);  // aux inputs 1 and 2
    // Send levels for strips 0 to 15 on every bus are spread by d = (13 + 7i + 13(b - 1)) % 10
    // into the range 0.35 to about 0.756, then snapped to steps of 1/160. Example: strip 0, bus 1
    // gives d = 3, then (0.3·0.45 + 0.35)·160 = 77.6, rounded to 78, so 78/160 = 0.4875.
    for (int i = 0; i < 16; ++i) {
        for (int b = 1; b <= x32::BUS_COUNT; ++b) {
            int d = (13 + 7 * i + 13 * (b - 1)) % 10;
            float level = std::round((static_cast<float>(d) / 10.0f * 0.45f + 0.35f) * 160.0f) / 160.0f;
            v[x32::send_path(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(b), x32::Control::Level)] =
                Value::real(level);
        }
    }
    return v;
}

// A stored value wins. Otherwise the parsed address kind gives the default, and an address that
// does not parse is no node at all.
std::optional<Value> TestDesk::value(const Values& values, std::string_view address) {
    if (auto it = values.find(address); it != values.end()) return it->second;
    auto parsed = x32::parse_address(address);
    if (!parsed) return std::nullopt;
    using A = x32::Address;
    return std::visit(
        [](const auto& a) -> std::optional<Value> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::Send>) {
                switch (a.control) {
                    case x32::Control::Level: return Value::real(0.0f);
                    case x32::Control::Pan:
                        if (a.bus % 2 == 0) return std::nullopt;  // pans exist on odd buses only
                        return Value::real(0.5f);
                    case x32::Control::On: return Value::integer(1);
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, A::BusMix>) {
                if (a.control == x32::Control::Level) return Value::real(0.75f);
                // Any BusMix control other than Level, such as the on switch, defaults to 1.
                return Value::integer(1);
            } else if constexpr (std::is_same_v<T, A::StripName> || std::is_same_v<T, A::BusName>) {
                return Value::text("");
            } else {
                return Value::integer(0);  // colours and links
            }
        },
        parsed->value);
}

namespace {
// NaN gives 0, and values out of range saturate. Example: 2.5 gives 3, -2.5 gives -3, and 3e9
// gives the int32 maximum. -2^31 is exact in float and converts as is; 2^31 is the first value
// that would overflow.
std::int32_t round_to_int(float f) {
    if (std::isnan(f)) return 0;
    float r = std::round(f);  // halves away from zero
    constexpr float two31 = 2147483648.0f;
    if (r >= two31) return std::numeric_limits<std::int32_t>::max();
    if (r < -two31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}
float clamp_unit(float f) {
    if (std::isnan(f)) return f;
    return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}
}  // namespace

// The current value's kind decides. An Int node takes an integer as is or a float rounded. A Float
// node takes either one, clamped to 0..1, so integer 3 gives 1.0. A Text node takes only a string.
// Any other argument gives nothing, and the write is then ignored.
std::optional<Value> written_value(const Value& current, const osc::OscArg& arg) {
    if (std::holds_alternative<Value::Int>(current.value)) {
        if (auto i = arg.as_int()) return Value::integer(*i);
        if (auto f = arg.as_float()) return Value::integer(round_to_int(*f));
        return std::nullopt;
    }
    if (std::holds_alternative<Value::Float>(current.value)) {
        if (auto i = arg.as_int()) return Value::real(clamp_unit(static_cast<float>(*i)));
        if (auto f = arg.as_float()) return Value::real(clamp_unit(*f));
        return std::nullopt;
    }
    if (auto* s = arg.as_string()) return Value::text(*s);
    return std::nullopt;
}

}  // namespace simulator
