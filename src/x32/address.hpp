#pragma once
// Numbering and OSC addresses of the desk's 48 strips and 16 mix buses.
//
// Strips carry an index 0..47 in three groups: input channels "ch" 0..31, aux inputs "auxin"
// 32..39 and effects returns "fxrtn" 40..47; in an address a strip's number is its index minus
// its group's first index, plus 1 (so "/ch/01" is strip 0 and "/fxrtn/08" strip 47). Buses carry
// their number 1..16, the same as in their addresses.
//
// The builders turn numbers into addresses; `x32::parse_address` turns an incoming address back
// into an `x32::Address`, or nothing when the text is not one of the forms the system uses. All
// of it is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace x32 {

inline constexpr std::uint8_t STRIP_COUNT = 48;
inline constexpr std::uint8_t BUS_COUNT = 16;
// The first strip index of the aux inputs and of the effects returns.
inline constexpr std::uint8_t AUX_FIRST = 32;
inline constexpr std::uint8_t FX_FIRST = 40;

// The group of a strip, by its index (indices above 47 count as effects returns).
enum class StripKind : std::uint8_t { Ch = 0, Aux = 1, Fx = 2 };
constexpr StripKind strip_kind(std::uint8_t strip) {
    if (strip < AUX_FIRST) return StripKind::Ch;
    if (strip < FX_FIRST) return StripKind::Aux;
    return StripKind::Fx;
}
// "ch", "aux" or "fx", as the relay protocol and the saved state spell the kinds.
std::string_view strip_kind_text(StripKind kind);

// What a send address controls; a bus master uses Level for its fader.
enum class Control : std::uint8_t { Level = 0, Pan = 1, On = 2 };

// A group of strips: its first strip index and how many strips it has.
struct StripGroup {
    std::uint8_t first = 0;
    std::uint8_t count = 0;
    bool operator==(const StripGroup&) const = default;
};

// The group of an address word ("ch", "auxin", "fxrtn"; exact, case-sensitive), or nothing.
std::optional<StripGroup> strip_group(std::string_view word);

// The parsed form of a desk address.
struct Address {
    // Send level, pan or on switch of a strip into a bus.
    struct Send {
        std::uint8_t strip = 0;
        std::uint8_t bus = 1;
        Control control = Control::Level;
        bool operator==(const Send&) const = default;
    };
    // A bus master's fader (Level) or on switch (On).
    struct BusMix {
        std::uint8_t bus = 1;
        Control control = Control::Level;
        bool operator==(const BusMix&) const = default;
    };
    struct StripName {
        std::uint8_t strip = 0;
        bool operator==(const StripName&) const = default;
    };
    struct StripColor {
        std::uint8_t strip = 0;
        bool operator==(const StripColor&) const = default;
    };
    struct BusName {
        std::uint8_t bus = 1;
        bool operator==(const BusName&) const = default;
    };
    struct BusColor {
        std::uint8_t bus = 1;
        bool operator==(const BusColor&) const = default;
    };
    // Stereo link of the bus pair bus, bus + 1 (bus odd: 1, 3 .. 15).
    struct BusLink {
        std::uint8_t bus = 1;
        bool operator==(const BusLink&) const = default;
    };
    // Stereo link of the strip pair whose first member is `strip` (even: 0, 2 .. 46).
    struct StripLink {
        std::uint8_t strip = 0;
        bool operator==(const StripLink&) const = default;
    };
    using Value = std::variant<Send, BusMix, StripName, StripColor, BusName, BusColor, BusLink, StripLink>;

    Value value;

    Address() : value(Send{}) {}
    template <class T>
        requires std::is_constructible_v<Value, T>
    Address(T v) : value(std::move(v)) {}

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Address&) const = default;
};

// The address's parsed form, or nothing when it is not a form of the desk scheme.
std::optional<Address> parse_address(std::string_view address);

// Strip addresses. Callers pass indices 0..47 (above 47 the effects-return numbering goes on).
std::string strip_prefix(std::uint8_t strip);  // "/ch/01", "/auxin/01", "/fxrtn/01"
std::string name_path(std::uint8_t strip);     // "{prefix}/config/name"
std::string color_path(std::uint8_t strip);    // "{prefix}/config/color"
std::string send_path(std::uint8_t strip, std::uint8_t bus, Control control);  // "{prefix}/mix/03/level"
// "/config/chlink/1-2" etc.; an odd index gives the path of the even index below it.
std::string link_path(std::uint8_t strip);

// Bus addresses (the bus templates filled in): "/bus/05/config/name", "/bus/05/config/color",
// "/bus/05/mix/fader" (Level) or "/bus/05/mix/on" (On), and "/config/buslink/5-6" for odd `bus`.
std::string bus_name_path(std::uint8_t bus);
std::string bus_color_path(std::uint8_t bus);
std::string bus_mix_path(std::uint8_t bus, Control control);
std::string bus_link_path(std::uint8_t bus);

// The address word of a send control: "level", "pan" or "on".
std::string_view control_word(Control control);

}  // namespace x32
