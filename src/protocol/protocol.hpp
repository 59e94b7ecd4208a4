#pragma once
// The relay protocol: everything the host and the relay say to each other over the room's
// WebSocket, as pure functions over texts and bytes.
//
//  - `HostToRelay` (desk, topology) is written as compact JSON with a fixed member order;
//    `Topology` is the shared part of the mixer as the relay sees it.
//  - `RelayToHost` (bye, watch, snap) is read strictly: an object (members in any order, each own
//    member required once, others ignored) or an array (tag, then the members in order), numbers
//    as plain non-negative integers within range, nothing but whitespace after the value.
//  - Binary frames start with a `FrameType`: changes (both directions, `encode_changes` and
//    `decode_changes`), bus snapshots and meter levels (host to relay only). Multi-byte numbers
//    are 16-bit big-endian.
//  - `RelayCommand` is an item of the relay task's command channel: one text or binary frame.
//  - The heartbeat words are the text frames "ping" (host) and "pong" (relay).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/text.hpp"
#include "x32/address.hpp"

namespace protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view PING = "ping";
inline constexpr std::string_view PONG = "pong";

// ---------------------------------------------------------------------------------------------
// Topology

// The kind of a strip ("ch", "aux" or "fx" on the wire) is the desk's strip group.
using x32::StripKind;
using x32::strip_kind_text;

// The connected desk as the relay learns it: model, then name.
struct TopologyDesk {
    std::string model;
    std::string name;
    bool operator==(const TopologyDesk&) const = default;
};

struct TopologyBus {
    std::uint8_t id = 0;  // 1..16
    std::string name;
    std::uint8_t color = 0;
    bool stereo = false;
    bool operator==(const TopologyBus&) const = default;
};

struct TopologyStrip {
    std::uint8_t id = 0;  // 0..47
    StripKind kind = StripKind::Ch;
    std::string name;
    std::uint8_t color = 0;
    std::optional<std::uint8_t> pair;  // the linked partner strip
    bool operator==(const TopologyStrip&) const = default;
};

// The largest integer value of each control: the desk's full scale in the relay's units. These
// defaults are the system's one resolution.
struct Resolution {
    std::uint16_t send = 160;
    std::uint16_t master = 1023;
    std::uint16_t pan = 100;
    bool operator==(const Resolution&) const = default;
};

struct Topology {
    std::uint64_t rev = 0;
    std::optional<TopologyDesk> desk;
    std::vector<TopologyBus> buses;
    std::vector<TopologyStrip> strips;
    Resolution res;
    bool operator==(const Topology&) const = default;
};

// The compact JSON object of a topology: {"rev":R,"desk":D,"buses":[...],"strips":[...],"res":{...}}.
std::string topology_json(const Topology& t);

// ---------------------------------------------------------------------------------------------
// Text messages

// A message from the host, tagged by "t".
struct HostToRelay {
    // "topology": refers to the host's current topology, which must outlive the message.
    struct Topology {
        const protocol::Topology* topology = nullptr;
    };
    // "desk": whether the host's desk link is online.
    struct Desk {
        bool online = false;
    };
    std::variant<Topology, Desk> value;

    static HostToRelay topology(const protocol::Topology& t) { return HostToRelay{Topology{&t}}; }
    static HostToRelay desk(bool online) { return HostToRelay{Desk{online}}; }

    // Compact JSON: {"t":"desk","online":true} or {"t":"topology","topology":{...}}.
    std::string to_json() const;
};

// A message from the relay, tagged by "t".
struct RelayToHost {
    // The relay ends the host's connection for good: 4409 another host took the room over, any
    // other code the room is refused.
    struct Bye {
        std::uint16_t code = 0;
        bool operator==(const Bye&) const = default;
    };
    // What musicians have open: buses in the relay's order (duplicates kept), whether anybody
    // wants meters, how many musicians are connected.
    struct Watch {
        std::vector<std::uint8_t> buses;
        bool meters = false;
        std::uint32_t clients = 0;
        bool operator==(const Watch&) const = default;
    };
    // A musician needs the full current state of one bus.
    struct Snap {
        std::uint8_t bus = 0;
        bool operator==(const Snap&) const = default;
    };
    std::variant<Bye, Watch, Snap> value;
    bool operator==(const RelayToHost&) const = default;

    // Reads one text frame strictly (see the header comment); an error text for anything else.
    static std::expected<RelayToHost, std::string> deserialize(std::string_view text);
};

// ---------------------------------------------------------------------------------------------
// Relay task commands

// One item of the relay task's command channel: one WebSocket text or binary frame.
struct RelayCommand {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Binary {
        Bytes bytes;
        bool operator==(const Binary&) const = default;
    };
    std::variant<Text, Binary> value;
    bool operator==(const RelayCommand&) const = default;

    static RelayCommand text(std::string t) { return RelayCommand{Text{std::move(t)}}; }
    static RelayCommand binary(Bytes b) { return RelayCommand{Binary{std::move(b)}}; }
};

// The text command carrying a host message.
RelayCommand to_command(const HostToRelay& msg);

// ---------------------------------------------------------------------------------------------
// Binary frames

// The first byte of every binary frame. The relay may also send 4 and 5, which carry nothing for
// the host.
enum class FrameType : std::uint8_t { Changes = 1, Snapshot = 2, Meters = 3 };

// One entry of a change frame: a strip id 0..47 or 255 (the bus master), a control (0 level,
// 1 pan, 2 on) and the value.
struct BusChange {
    std::uint8_t channel = 0;
    std::uint8_t control = 0;
    std::uint16_t value = 0;
    bool operator==(const BusChange&) const = default;
};

inline constexpr std::uint8_t MASTER_CHANNEL = 255;

// A decoded change frame: the bus and its entries in frame order.
struct Changes {
    std::uint8_t bus = 0;
    std::vector<BusChange> changes;
    bool operator==(const Changes&) const = default;
};

// The most entries a change frame can usefully hold: one per control of one bus on the desk, that
// is level, pan and on for each of the 48 strips, and the master's level and on. A frame from the
// relay with more is refused.
inline constexpr std::size_t CHANGE_ENTRIES_MOST = 48 * 3 + 2;

// 1, bus, then per entry channel, control, value (high byte first): 2 + 4n bytes.
Bytes encode_changes(std::uint8_t bus, std::span<const BusChange> changes);
// Nothing unless the frame is type 1, 2 + 4n bytes long and every control is 0, 1 or 2.
std::optional<Changes> decode_changes(std::span<const std::uint8_t> frame);
// One entry per channel and control, each with the last value the list gives it (what the desk
// ends with when the entries are written in order), in the order of each one's first entry.
std::vector<BusChange> coalesce_changes(std::span<const BusChange> changes);

// One strip's record in a snapshot frame.
struct SnapshotStrip {
    std::uint8_t id = 0;
    std::uint16_t level = 0;
    std::uint16_t pan = 0;  // only its low byte is written
    bool on = false;
};
// 2, bus, master level (high byte first), master on, then per strip id, level (high byte
// first), pan's low byte, on: 5 + 5n bytes.
Bytes encode_snapshot(std::uint8_t bus, std::uint16_t master_level, bool master_on,
                      std::span<const SnapshotStrip> strips);

// 3, then the levels (each 0..12, written as its low four bits) two to a byte, high nibble first;
// a last odd level leaves the low nibble 0: 1 + ceil(n / 2) bytes.
Bytes encode_meters(std::span<const std::uint8_t> levels);

// ---------------------------------------------------------------------------------------------
// JSON helpers shared with the rooms requests

// Appends `s` as a JSON string literal (quote, backslash and control characters escaped, other
// characters as UTF-8; ill-formed UTF-8 is written as U+FFFD so the output is always valid JSON).
using text::append_json_string;

}  // namespace protocol
