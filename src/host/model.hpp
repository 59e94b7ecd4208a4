#pragma once
// The host's model of the desk's layout and the user's choice of what is shared.
//
// `DeskTables` keeps the raw names, colours and stereo links as the desk reported them (filled
// from the read-out and the messages that came while it ran, then kept current by the desk's own
// name, colour and link messages);
// `DeskTables::inventory` turns them into the `Inventory` the window shows and the topology is cut
// from: 48 strips with trimmed or default names and 16 buses. `MixerModel` holds both for the host
// loop and follows their lifecycle (read-out, later messages, disconnect).
//
// `HostConfig` is which buses and strips the musicians get; `HostConfig::normalized` is the
// cleaning applied with every new choice and `first_configuration` the choice the host makes by
// itself on the first desk it sees. `Saved` and `SavedRoom` are what host.json keeps
// (settings.hpp reads and writes them). Nothing here fails: malformed desk messages change nothing.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "osc/osc.hpp"
#include "x32/address.hpp"
#include "x32/types.hpp"

namespace host {

// A JSON value as the strict reader sees it, repeated keys kept (json_text.hpp).
struct JsonNode;

using DeskInfo = x32::DeskInfo;

using x32::StripKind;
using x32::strip_kind;
using x32::strip_kind_text;

// One strip of the inventory.
struct StripInfo {
    std::uint8_t id = 0;
    StripKind kind = StripKind::Ch;
    std::string name;                  // never empty: the trimmed desk name or a default name
    std::uint8_t color = 0;            // 0..7
    bool named = false;                // the desk gave a name that is not blank
    std::optional<std::uint8_t> pair;  // the partner id while the strip pair is linked
    bool operator==(const StripInfo&) const = default;
};

// One mix bus of the inventory.
struct BusInfo {
    std::uint8_t id = 1;               // 1..16
    std::string name;                  // never empty
    std::uint8_t color = 0;            // 0..7
    std::optional<std::uint8_t> pair;  // the partner bus while the bus pair is linked
    bool operator==(const BusInfo&) const = default;
};

// Exactly 48 strips in id order and 16 buses in id order.
struct Inventory {
    std::vector<StripInfo> strips;
    std::vector<BusInfo> buses;
    bool operator==(const Inventory&) const = default;
};

// The link flags of the bus pairs: pair k is buses 2k+1 and 2k+2.
using BusLinks = std::array<bool, x32::BUS_COUNT / 2>;

// The desk's raw layout values. A fresh value holds empty names, colour 0 and no links.
struct DeskTables {
    std::array<std::string, x32::STRIP_COUNT> strip_names{};    // as sent (not trimmed), cut to x32::DESK_TEXT_MAX bytes
    std::array<std::uint8_t, x32::STRIP_COUNT> strip_colors{};  // 0..7
    std::array<std::string, x32::BUS_COUNT> bus_names{};        // bus n at n - 1
    std::array<std::uint8_t, x32::BUS_COUNT> bus_colors{};
    BusLinks bus_links{};                                       // pair k: buses 2k+1 and 2k+2
    std::array<bool, x32::STRIP_COUNT / 2> strip_links{};       // pair k: strips 2k and 2k+1

    // Applies one desk message (a name, colour or link address); true when a stored value changed.
    bool apply(const osc::OscMessage& message);
    // The inventory built from the tables.
    Inventory inventory() const;
    bool operator==(const DeskTables&) const = default;
};

// Appends the BusInfo of bus 1..16 to `buses`.
void build_bus_info(const DeskTables& tables, std::uint8_t bus, std::vector<BusInfo>& buses);
// Stores `name` at `index` when it differs byte for byte; true when it was stored. Nothing, or an
// index outside the table, changes nothing.
bool replace_name(std::span<std::string> table, std::size_t index, const std::string* name);
// A colour value as the desk sends it, as a colour index: truncated toward zero (saturating, NaN
// as 0), lowest three bits.
std::uint8_t color_index(double value);
// `text` without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

// The most characters (Unicode scalar values) of a room's name or password that the host takes,
// from the window or from host.json: a longer one is refused before anything is sent or kept.
inline constexpr std::size_t ROOM_TEXT_MOST = 256;
// Whether `text`, trimmed, has more than ROOM_TEXT_MOST characters.
bool room_text_too_long(std::string_view text);

// The mixer model the host loop keeps: tables and inventory, present exactly after a read-out.
struct MixerModel {
    std::optional<DeskTables> desk_tables;
    std::optional<Inventory> inventory;
    // The newest name, colour or link message of each field since the desk last came online, by
    // the field's address as the read-out asks for it (at most one entry per field): answers that
    // came after their query had given up, and the desk's own changes while the read-out ran.
    std::map<std::string, osc::OscMessage, std::less<>> heard;

    // The desk came online and is read out again: what was heard before is forgotten.
    void begin_read_out();
    // An accepted read-out: fresh tables with every reply applied in order, then every message
    // heard since the desk came online (each as new as any reply for its field), and their
    // inventory.
    void load(const std::vector<osc::OscMessage>& replies);
    // A desk message: a name, colour or link is noted as heard. Applied to the tables once there
    // are tables; a change rebuilds the inventory and gives true (the caller then arms the delayed
    // topology update).
    bool apply(const osc::OscMessage& message);
    // The addresses of `paths` that no reply and no message heard since the desk came online
    // answered, in order.
    std::vector<std::string> unanswered(const std::vector<std::string>& paths,
                                        const std::vector<osc::OscMessage>& replies) const;
    // The desk was disconnected: all goes.
    void clear();
};

// What is shared with the musicians: bus ids (1..16 meaningful) and strip ids (0..47
// meaningful), strips in the order the musicians see them.
struct HostConfig {
    std::vector<std::uint8_t> buses;
    std::vector<std::uint8_t> strips;

    // The cleaning applied with every new choice: buses without 0, sorted, without repeats;
    // strips without 255, first occurrence of each id kept, order unchanged. Out-of-range ids stay.
    HostConfig normalized() const;

    // Reads a configuration from a parsed JSON value (the setConfig argument): an object with both
    // "buses" and "strips" (other keys ignored) or an array of exactly the two lists, every element
    // an integer 0..255. Errors: "missing field `{}`", "duplicate field `{}`", and type and length
    // complaints naming "struct HostConfig" or "struct HostConfig with 2 elements".
    static std::expected<HostConfig, std::string> from_value(const nlohmann::json& value);
    // The same from JSON text, read strictly (a repeated key is seen and is an error; text after
    // the value is an error).
    static std::expected<HostConfig, std::string> from_json(std::string_view text);

    // Parts of the reader: the field a key names, and the record in object or array form.
    enum class Field { Buses, Strips, Other };
    static Field field_id(std::string_view key);
    static std::expected<HostConfig, std::string> visit(const JsonNode& node);

    bool operator==(const HostConfig&) const = default;
};

// The first choice of what to share: the current buses with every strip the desk named, in id
// order; nothing when no strip is named (then the caller only marks the configuration as made).
std::optional<HostConfig> first_configuration(const Inventory& inventory, const HostConfig& current);

// What the user set for the room: its name and its password, sealed (none: no password). It is
// kept apart from what the relay last confirmed (the room's own `name` and `password`) and goes
// to whatever room exists or is made next. In host.json as "roomWish" beside "room": an object
// with "name" (a string) and "password" (a sealed string, or null), or an array of the two.
struct RoomWish {
    std::string name;
    std::optional<std::string> password;  // sealed

    static std::expected<RoomWish, std::string> visit(const JsonNode& node);

    bool operator==(const RoomWish&) const = default;
};

// The room as host.json keeps it; `secret` and `password` are sealed texts. `name` and
// `password` are what the relay last confirmed. `unsure`: a change got no answer that says what
// became of it, so the relay may hold another name or password than these until both have been
// sent again and confirmed (in host.json as "unsure": true, written only when set).
struct SavedRoom {
    std::string relayUrl;
    std::string roomId;
    std::string secret;
    std::string name;
    std::optional<std::string> password;
    bool unsure = false;

    // Parts of the reader: null or a room, and the room in object or array form.
    static std::expected<std::optional<SavedRoom>, std::string> deserialize(const JsonNode& node);
    static std::expected<SavedRoom, std::string> visit(const JsonNode& node);

    bool operator==(const SavedRoom&) const = default;
};

// The contents of host.json.
struct Saved {
    std::optional<std::string> deskHost;
    HostConfig config;
    bool testDesk = false;
    bool configured = false;
    std::optional<SavedRoom> room;
    std::optional<RoomWish> roomWish;  // none in a file written before it was kept
    bool operator==(const Saved&) const = default;
};

}  // namespace host
