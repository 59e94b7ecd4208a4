// Desk tables, the inventory built from them, and the cleaning of a shared configuration.
#include "host/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "text/text.hpp"
#include "x32/address.hpp"

namespace host {
namespace {

// The value of a name, colour or link message: its first argument.
struct NoValue {};
using MessageValue = std::variant<NoValue, const std::string*, double>;

// Only the first argument counts. A string comes back as a pointer into `m`, so it lives only as
// long as the message does. An int or float becomes a double. No arguments, or any other type,
// gives NoValue.
MessageValue first_value(const osc::OscMessage& m) {
    if (m.args.empty()) return NoValue{};
    const auto& a = m.args.front();
    if (const auto* s = a.as_string()) return s;
    if (auto i = a.as_int()) return static_cast<double>(*i);
    if (auto f = a.as_float()) return static_cast<double>(*f);
    return NoValue{};
}

// The address under which the read-out asks for the field a name, colour or link address sets
// (so "/ch/1/config/name" and "/ch/01/config/name" are one field); none for other addresses.
std::optional<std::string> layout_path(const x32::Address& address) {
    if (const auto* a = address.get_if<x32::Address::StripName>()) return x32::name_path(a->strip);
    if (const auto* a = address.get_if<x32::Address::StripColor>()) return x32::color_path(a->strip);
    if (const auto* a = address.get_if<x32::Address::BusName>()) return x32::bus_name_path(a->bus);
    if (const auto* a = address.get_if<x32::Address::BusColor>()) return x32::bus_color_path(a->bus);
    if (const auto* a = address.get_if<x32::Address::BusLink>()) return x32::bus_link_path(a->bus);
    if (const auto* a = address.get_if<x32::Address::StripLink>()) return x32::link_path(a->strip);
    return std::nullopt;
}

// An index past the table or an unchanged value gives false, so a true from DeskTables::apply
// always means a stored byte really changed.
template <std::size_t N>
bool replace_byte(std::array<std::uint8_t, N>& table, std::size_t index, std::uint8_t v) {
    if (index >= N || table[index] == v) return false;
    table[index] = v;
    return true;
}

template <std::size_t N>
bool replace_flag(std::array<bool, N>& table, std::size_t index, bool v) {
    if (index >= N || table[index] == v) return false;
    table[index] = v;
    return true;
}

// Decodes the code point starting at `i` (well-formed UTF-8 assumed; anything else is taken as
// a one-byte non-space). Gives the code point and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    // Each multi-byte branch checks that its last continuation byte lies inside `s` before reading
    // it. A stray continuation byte or a cut-off sequence gives U+FFFD with length 1, which
    // is_space rejects, so trimming stops there. Example: "\xC2\xA0" decodes as (0x02 << 6) | 0x20
    // = 0xA0, length 2.
    const auto c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
    if (c < 0x80) return {c, 1};
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) return {((c & 0x1Fu) << 6) | cont(1), 2};
    if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) return {((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
    if (c >= 0xF0 && i + 3 < s.size())
        return {((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    return {0xFFFD, 1};
}

// These are exactly the code points Unicode gives the White_Space property, so ASCII-only trimming
// would miss names padded with no-break or ideographic spaces.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Channel numbers are padded to two digits: i = 0 gives "CH 01" and i = 9 gives "CH 10". The Fx
// case leaves the switch and falls to the return below. That return numbers effect strips in pairs
// and picks L or R by whether `i` itself is even.
std::string default_strip_name(std::uint8_t i) {
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    switch (strip_kind(i)) {
        case StripKind::Ch: return "CH " + two(i + 1);
        case StripKind::Aux: return "AUX " + std::to_string(i - x32::AUX_FIRST + 1);
        case StripKind::Fx: break;
    }
    return "FX " + std::to_string((i - x32::FX_FIRST) / 2 + 1) + (i % 2 == 0 ? "L" : "R");
}

}  // namespace

// Converting an out-of-range double straight to an integer is undefined, so the value is first
// clamped to the int64 range. Then the low three bits of its two's-complement form are kept. For
// example, 9.9 → 9 → 1, -1.5 → -1 → 7, and NaN → 0.
std::uint8_t color_index(double value) {
    std::int64_t n = 0;
    if (std::isnan(value)) n = 0;
    else if (value >= 0x1p63) n = std::numeric_limits<std::int64_t>::max();
    else if (value < -0x1p63) n = std::numeric_limits<std::int64_t>::min();
    else n = static_cast<std::int64_t>(value);  // truncates toward zero
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) & 7u);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = code_point_at(text, begin);
        if (!is_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    // The backward scan steps over at most three continuation bytes and never goes before `begin`.
    // It then decodes forward again. If that decode does not end exactly at `end`, the tail is
    // malformed and trimming stops. Example: "a\xC2\xA0" steps back from 3 to 1, decodes 0xA0 of
    // length 2, and ends at "a".
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto [c, len] = code_point_at(text, start);
        if (start + len != end || !is_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Trimming comes first, so surrounding white space never counts against the limit. The prefix is
// shorter in bytes than the trimmed text only when characters remain beyond ROOM_TEXT_MOST.
bool room_text_too_long(std::string_view text) {
    const auto trimmed = trim_unicode(text);
    return text::first_chars(trimmed, ROOM_TEXT_MOST).size() < trimmed.size();
}

// The name is cut to the desk's length before comparing. A resent overlong name whose cut form is
// already stored therefore reports no change.
bool replace_name(std::span<std::string> table, std::size_t index, const std::string* name) {
    if (!name || index >= table.size()) return false;
    std::string kept = x32::cut_desk_text(*name);
    if (table[index] == kept) return false;
    table[index] = std::move(kept);
    return true;
}

// The address is parsed once. Names need a string argument and every other field needs a number,
// so a string colour changes nothing. Bus ids are 1-based: bus 0 is refused before subtracting, so
// 0 - 1 cannot wrap to a huge index. Any nonzero number sets a link. Bus 4 maps to link pair (4 -
// 1) / 2 = 1, and strip 7 maps to pair 3.
bool DeskTables::apply(const osc::OscMessage& message) {
    const auto address = x32::parse_address(message.address);
    if (!address) return false;
    const MessageValue value = first_value(message);
    const auto* text = std::holds_alternative<const std::string*>(value) ? std::get<const std::string*>(value) : nullptr;
    const auto* number = std::get_if<double>(&value);

    if (const auto* a = address->get_if<x32::Address::StripName>()) return replace_name(strip_names, a->strip, text);
    if (const auto* a = address->get_if<x32::Address::BusName>())
        return a->bus >= 1 && replace_name(bus_names, a->bus - 1u, text);
    if (!number) return false;
    if (const auto* a = address->get_if<x32::Address::StripColor>())
        return replace_byte(strip_colors, a->strip, color_index(*number));
    if (const auto* a = address->get_if<x32::Address::BusColor>())
        return a->bus >= 1 && replace_byte(bus_colors, a->bus - 1u, color_index(*number));
    if (const auto* a = address->get_if<x32::Address::BusLink>())
        return a->bus >= 1 && replace_flag(bus_links, (a->bus - 1u) / 2, *number != 0.0);
    if (const auto* a = address->get_if<x32::Address::StripLink>())
        return replace_flag(strip_links, a->strip / 2u, *number != 0.0);
    return false;  // sends and bus masters are not layout
}

// A bus outside 1..BUS_COUNT appends nothing. The partner comes from the shared pair flag: odd
// buses pair with the next one and even with the previous, so bus 3 ↔ 4 through bus_links[1].
void build_bus_info(const DeskTables& tables, std::uint8_t bus, std::vector<BusInfo>& buses) {
    if (bus < 1 || bus > x32::BUS_COUNT) return;
    const std::size_t i = bus - 1u;
    BusInfo info;
    info.id = bus;
    const auto trimmed = trim_unicode(tables.bus_names[i]);
    info.name = trimmed.empty() ? "BUS " + std::to_string(bus) : std::string(trimmed);
    info.color = tables.bus_colors[i];
    if (tables.bus_links[i / 2]) info.pair = static_cast<std::uint8_t>(bus % 2 == 1 ? bus + 1 : bus - 1);
    buses.push_back(std::move(info));
}

Inventory DeskTables::inventory() const {
    Inventory inv;
    inv.strips.reserve(x32::STRIP_COUNT);
    for (std::uint8_t i = 0; i < x32::STRIP_COUNT; ++i) {
        StripInfo s;
        s.id = i;
        s.kind = strip_kind(i);
        const auto trimmed = trim_unicode(strip_names[i]);
        s.named = !trimmed.empty();
        s.name = s.named ? std::string(trimmed) : default_strip_name(i);
        s.color = strip_colors[i];
        // i ^ 1 flips the lowest bit, giving the other strip of pair i / 2, e.g. 6 ↔ 7.
        if (strip_links[i / 2]) s.pair = static_cast<std::uint8_t>(i ^ 1u);
        inv.strips.push_back(std::move(s));
    }
    inv.buses.reserve(x32::BUS_COUNT);
    for (std::uint8_t n = 1; n <= x32::BUS_COUNT; ++n) build_bus_info(*this, n, inv.buses);
    return inv;
}

void MixerModel::begin_read_out() { heard.clear(); }

// The replies go first and then everything heard, so a message that arrived after its query gave
// up wins over the older reply. The tables become current only once all are applied. `heard` is
// kept for later read-outs until begin_read_out or clear.
void MixerModel::load(const std::vector<osc::OscMessage>& replies) {
    DeskTables tables;
    for (const auto& m : replies) tables.apply(m);
    for (const auto& [path, m] : heard) tables.apply(m);
    inventory = tables.inventory();
    desk_tables = std::move(tables);
}

// The message is noted in `heard` even before any tables exist, so a later load can replay it.
// Without tables the result is false and nothing is rebuilt.
bool MixerModel::apply(const osc::OscMessage& message) {
    if (const auto address = x32::parse_address(message.address))
        if (auto path = layout_path(*address)) heard.insert_or_assign(std::move(*path), message);
    if (!desk_tables || !desk_tables->apply(message)) return false;
    inventory = desk_tables->inventory();
    return true;
}

// `heard` is keyed by the canonical path. `replies` only matches when the address string is
// identical.
std::vector<std::string> MixerModel::unanswered(const std::vector<std::string>& paths,
                                                const std::vector<osc::OscMessage>& replies) const {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        if (heard.contains(p)) continue;
        if (std::any_of(replies.begin(), replies.end(), [&](const osc::OscMessage& m) { return m.address == p; }))
            continue;
        out.push_back(p);
    }
    return out;
}

void MixerModel::clear() {
    desk_tables.reset();
    inventory.reset();
    heard.clear();
}

// Buses have 0 dropped, are sorted and lose repeats: {3, 0, 1, 3} → {1, 3}. Strips keep their
// order and the first of each id, using a 256-entry seen table indexed by the byte value: {5, 255,
// 2, 5} → {5, 2}.
HostConfig HostConfig::normalized() const {
    HostConfig out;
    for (auto b : buses)
        if (b != 0) out.buses.push_back(b);
    std::sort(out.buses.begin(), out.buses.end());
    out.buses.erase(std::unique(out.buses.begin(), out.buses.end()), out.buses.end());
    std::array<bool, 256> seen{};
    for (auto s : strips) {
        if (s == 255 || seen[s]) continue;
        seen[s] = true;
        out.strips.push_back(s);
    }
    return out;
}

// Only the buses come from `current`. The strips are replaced by every named strip in inventory
// order, which is id order.
std::optional<HostConfig> first_configuration(const Inventory& inventory, const HostConfig& current) {
    HostConfig choice;
    choice.buses = current.buses;
    for (const auto& s : inventory.strips)
        if (s.named) choice.strips.push_back(s.id);
    if (choice.strips.empty()) return std::nullopt;
    return choice;
}

}  // namespace host
