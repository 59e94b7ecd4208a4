#pragma once
// HostState: the host's whole state as the window and the status item see it, and its compact
// JSON (the reply of "get_state" and the payload of the "state" event).
//
// The record is built fresh from the host on the host loop (the helpers below give the few
// rules: the desk's status while its link is not there yet, the relay's when there is no relay
// link, the room with its unsealed password and join link) and is then an independent value that
// any thread may serialise. The JSON has no spaces, keys in field order, null for an absent
// optional except "pair", which is left out when there is no partner, and "pendingRoom", which
// is left out when no room is being made.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/model.hpp"
#include "host/status.hpp"
#include "seal/seal.hpp"
#include "x32/types.hpp"

namespace host {

struct DeskState {
    x32::DeskStatus status = x32::DeskStatus::Closed;
    std::optional<std::string> host;  // the current desk target's address
    std::optional<DeskInfo> info;     // from the last accepted read-out
    bool operator==(const DeskState&) const = default;
};

struct RelayState {
    RelayStatus status = RelayStatus::Idle;
    std::uint32_t clients = 0;
    std::vector<std::uint8_t> watching;
    bool meters = false;
    bool operator==(const RelayState&) const = default;
};

// Key "host" of the state.
struct LiveState {
    DeskState desk;
    RelayState relay;
    std::optional<Inventory> inventory;
    HostConfig config;
    bool operator==(const LiveState&) const = default;
};

struct RoomState {
    std::string roomId;
    std::string name;
    std::optional<std::string> password;  // unsealed; none when there is none or it does not open
    std::string joinUrl;
    // The relay may still require a password that `password` cannot show: the one set does not
    // open under this run's key while the relay has one (or may hold anything), or none is set
    // while the relay's own does not open.
    bool passwordUnreadable = false;
    bool operator==(const RoomState&) const = default;
};

// While a new room is being made (there is no room): the name and the password, unsealed, that
// it is to get.
struct PendingRoom {
    std::string name;
    std::optional<std::string> password;  // none when there is none or it does not open
    bool passwordUnreadable = false;       // as in RoomState; a room being made gets no such password
    bool operator==(const PendingRoom&) const = default;
};

struct HostState {
    LiveState host;
    std::optional<RoomState> room;
    std::optional<PendingRoom> pendingRoom;  // written only when present
    std::string relayUrl;
    std::optional<std::string> deskHost;
    std::vector<DeskInfo> desks;
    bool discovering = false;
    bool testDesk = false;  // a test desk is running now
    std::optional<std::string> error;
    // Conditions that last (a password that cannot be read, a key for this run only), each a
    // whole sentence, shown beside the error line for as long as they hold.
    std::vector<std::string> notices;
    std::string version;
    UpdateStatus update;
    bool openAtLogin = false;

    // The compact JSON text. Cannot fail.
    std::string serialize() const;
    bool operator==(const HostState&) const = default;
};

// The enumeration texts: "closed" .. "offline"; "idle" .. "rejected".
std::string_view desk_status_text(x32::DeskStatus status);
std::string_view relay_status_text(RelayStatus status);

// Pieces of the writer. Each appends to `out`.
// {"ip":..,"name":..,"model":..,"version":..}
void serialize_desk_info(std::string& out, const DeskInfo& info);
// "kind":"ch" (or "aux", "fx")
void serialize_strip_kind(std::string& out, StripKind kind);
// ,"pair":n when there is a partner, nothing otherwise.
void serialize_pair(std::string& out, const std::optional<std::uint8_t>& pair);

// The desk part: the link's own status only when there is a target whose link exists.
DeskState desk_state(const std::optional<std::string>& target_host, std::optional<x32::DeskStatus> link_status,
                     const std::optional<DeskInfo>& info);
// The join link: "{web_url}/r/{room_id}".
std::string join_url(std::string_view web_url, std::string_view room_id);
// The room as the window sees it: the saved room with its password unsealed under `key` (none
// when it does not open, whatever the cause) and its join link. None without a saved room.
std::optional<RoomState> room_state(const std::optional<SavedRoom>& room, const seal::Key& key,
                                    std::string_view web_url);

}  // namespace host
