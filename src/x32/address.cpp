/*
 * Converts between strip and bus numbers and the desk's OSC address strings, in both directions.
 * The table kGroups is indexed by StripKind and gives each strip group its address word, link word
 * and index range. The builders look their group up by strip index through group_of. The parser
 * scans the same table by word. Builders do not check their inputs. The parser returns nothing for
 * any text, number or piece count outside the forms it knows.
 */
#include "x32/address.hpp"

#include <array>

namespace x32 {

namespace {

// Decimal with at least two digits.
std::string two_digits(unsigned n) {
    // Examples: 5 gives "05", 12 gives "12", 100 gives "100".
    std::string s = std::to_string(n);
    if (s.size() < 2) s.insert(0, 1, '0');
    return s;
}

struct GroupWord {
    std::string_view word;
    std::string_view link_word;
    StripGroup group;
};
// In the order of `StripKind`.
constexpr std::array<GroupWord, 3> kGroups = {{
    {"ch", "chlink", {0, AUX_FIRST}},
    {"auxin", "auxlink", {AUX_FIRST, FX_FIRST - AUX_FIRST}},
    {"fxrtn", "fxlink", {FX_FIRST, STRIP_COUNT - FX_FIRST}},
}};

// Example: strip 35 is Aux and maps to entry 1. Every index from 40 up maps to the effects-return
// entry.
const GroupWord& group_of(std::uint8_t strip) { return kGroups[static_cast<std::size_t>(strip_kind(strip))]; }

// The number rule: an optional "+", then one or more decimal digits, value at most 255.
std::optional<unsigned> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // The check runs after each digit, so long inputs stop before they can overflow: "256"
        // fails at its third digit. Leading zeros pass, so "007" is 7.
        if (v > 255) return std::nullopt;
    }
    return v;
}

}  // namespace

std::string_view strip_kind_text(StripKind kind) {
    switch (kind) {
    case StripKind::Ch:
        return "ch";
    case StripKind::Aux:
        return "aux";
    case StripKind::Fx:
        return "fx";
    }
    // Reached only by values outside the three named kinds.
    return "ch";
}

std::optional<StripGroup> strip_group(std::string_view word) {
    // The match is on the plain word only, so "chlink" or "aux" give nothing.
    for (const auto& g : kGroups)
        if (g.word == word) return g.group;
    return std::nullopt;
}

std::string_view control_word(Control control) {
    switch (control) {
    case Control::Level:
        return "level";
    case Control::Pan:
        return "pan";
    case Control::On:
        return "on";
    }
    return "level";
}

std::string strip_prefix(std::uint8_t strip) {
    const auto& g = group_of(strip);
    std::string s = "/";
    s += g.word;
    s += '/';
    // Example: strip 33 lies in the aux group (first 32), so 33 - 32 + 1 = 2 and the prefix is
    // "/auxin/02".
    s += two_digits(unsigned{strip} - g.group.first + 1);
    return s;
}

std::string name_path(std::uint8_t strip) { return strip_prefix(strip) + "/config/name"; }
std::string color_path(std::uint8_t strip) { return strip_prefix(strip) + "/config/color"; }

std::string send_path(std::uint8_t strip, std::uint8_t bus, Control control) {
    std::string s = strip_prefix(strip);
    s += "/mix/";
    s += two_digits(bus);
    s += '/';
    s += control_word(control);
    return s;
}

std::string link_path(std::uint8_t strip) {
    const auto& g = group_of(strip);
    // Clearing the low bit picks the pair's even member; this works because every group starts at
    // an even index. Strip 5 gives "/config/chlink/5-6", and strip 41 gives 40 - 40 = 0, so
    // "/config/fxlink/1-2".
    const unsigned p = unsigned(strip & ~1u) - g.group.first;
    std::string s = "/config/";
    s += g.link_word;
    s += '/';
    s += std::to_string(p + 1);
    s += '-';
    s += std::to_string(p + 2);
    return s;
}

std::string bus_name_path(std::uint8_t bus) { return "/bus/" + two_digits(bus) + "/config/name"; }
std::string bus_color_path(std::uint8_t bus) { return "/bus/" + two_digits(bus) + "/config/color"; }
std::string bus_mix_path(std::uint8_t bus, Control control) {
    // Any control other than On, Pan included, gives the fader path.
    return "/bus/" + two_digits(bus) + (control == Control::On ? "/mix/on" : "/mix/fader");
}
std::string bus_link_path(std::uint8_t bus) {
    // Unlike the other bus paths, these numbers have no padding: 5 gives "5-6".
    return "/config/buslink/" + std::to_string(bus) + "-" + std::to_string(unsigned{bus} + 1);
}

std::optional<Address> parse_address(std::string_view text) {
    // Pieces between "/"; the first (before the leading "/") is not examined. Only the first six
    // matter: any longer address matches no form.
    std::array<std::string_view, 6> piece{};
    // k counts every piece, even past six. For example, "/ch/01/config/name" gives "", "ch", "01",
    // "config", "name" and k = 5.
    std::size_t k = 0;
    for (std::size_t start = 0;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view p = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (k < piece.size()) piece[k] = p;
        ++k;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // "/ch" (k = 2) and "/ch/" (empty third piece) are both rejected.
    if (k < 3 || piece[2].empty()) return std::nullopt;

    if (piece[1] == "config") {
        // Link addresses have exactly four pieces, as in "/config/chlink/1-2".
        if (k != 4) return std::nullopt;
        const std::size_t dash = piece[3].find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        const auto a = number(piece[3].substr(0, dash));
        const auto b = number(piece[3].substr(dash + 1));
        // The pair must be odd, then the next number: "1-2" passes, while "2-3" and "1-3" do not.
        // A "+" sign is allowed by the number rule.
        if (!a || !b || *a % 2 != 1 || *b != *a + 1) return std::nullopt;
        if (piece[2] == "buslink") {
            // With a odd, a < 16 allows at most 15, so the pair is 15-16.
            if (*a < BUS_COUNT) return Address(Address::BusLink{static_cast<std::uint8_t>(*a)});
            return std::nullopt;
        }
        for (const auto& g : kGroups) {
            if (piece[2] != g.link_word) continue;
            // Since a < count, the pair's second member a + 1 stays inside the group. Example:
            // "fxlink/7-8" gives 40 + 7 - 1 = 46.
            if (*a < g.group.count) return Address(Address::StripLink{static_cast<std::uint8_t>(g.group.first + *a - 1)});
            return std::nullopt;
        }
        return std::nullopt;
    }

    const auto n = number(piece[2]);
    // Address numbers start at 1. The number rule caps n at 255, so the byte cast keeps its value.
    if (!n || *n == 0) return std::nullopt;
    const auto nb = static_cast<std::uint8_t>(*n);

    if (piece[1] == "bus") {
        // Bus addresses have exactly five pieces, as in "/bus/05/mix/fader".
        if (*n > BUS_COUNT || k != 5) return std::nullopt;
        if (piece[3] == "mix") {
            if (piece[4] == "fader") return Address(Address::BusMix{nb, Control::Level});
            if (piece[4] == "on") return Address(Address::BusMix{nb, Control::On});
        } else if (piece[3] == "config") {
            if (piece[4] == "name") return Address(Address::BusName{nb});
            if (piece[4] == "color") return Address(Address::BusColor{nb});
        }
        return std::nullopt;
    }

    const auto g = strip_group(piece[1]);
    // "/ch/33" fails because the ch group has only 32 strips.
    if (!g || *n > g->count || k < 4) return std::nullopt;
    const auto strip = static_cast<std::uint8_t>(g->first + *n - 1);
    if (k == 6 && piece[3] == "mix") {
        const auto bus = number(piece[4]);
        // The send's bus is checked as 1..16. Here "00" is refused, while "1" without padding is
        // accepted.
        if (!bus || *bus < 1 || *bus > BUS_COUNT) return std::nullopt;
        const auto b = static_cast<std::uint8_t>(*bus);
        if (piece[5] == "level") return Address(Address::Send{strip, b, Control::Level});
        if (piece[5] == "pan") return Address(Address::Send{strip, b, Control::Pan});
        if (piece[5] == "on") return Address(Address::Send{strip, b, Control::On});
        return std::nullopt;
    }
    if (k == 5 && piece[3] == "config") {
        if (piece[4] == "name") return Address(Address::StripName{strip});
        if (piece[4] == "color") return Address(Address::StripColor{strip});
        return std::nullopt;
    }
    // Every other piece count or word gives nothing.
    return std::nullopt;
}

}  // namespace x32
