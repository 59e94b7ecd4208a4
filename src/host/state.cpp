// The compact JSON of HostState.
#include "host/state.hpp"

#include <type_traits>
#include <variant>

#include "host/json_text.hpp"

namespace host {
namespace {

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// An absent value becomes the bare token null, so the key is still written. Only pair and
// pendingRoom are ever left out.
void write_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s) append_json_string(out, *s);
    else out += "null";
}

// The ids are written as decimal numbers with no spaces. std::to_string takes each byte as an
// integer, so {1, 3, 12} gives [1,3,12] rather than characters, and an empty list gives [].
void write_ids(std::string& out, const std::vector<std::uint8_t>& ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
}

// Both keys are always written, buses before strips, each list in its stored order.
void write_config(std::string& out, const HostConfig& c) {
    out += "{\"buses\":";
    write_ids(out, c.buses);
    out += ",\"strips\":";
    write_ids(out, c.strips);
    out += '}';
}

// serialize_strip_kind writes its own key but no comma, so the comma is added here. serialize_pair
// brings its own leading comma, so it comes last and adds nothing when the strip has no partner.
void write_strip(std::string& out, const StripInfo& s) {
    out += "{\"id\":";
    out += std::to_string(s.id);
    out += ',';
    serialize_strip_kind(out, s.kind);
    out += ",\"name\":";
    append_json_string(out, s.name);
    out += ",\"color\":";
    out += std::to_string(s.color);
    out += ",\"named\":";
    write_bool(out, s.named);
    serialize_pair(out, s.pair);
    out += '}';
}

// Like a strip, but without kind and named. The pair key again appears only when the bus has a
// partner.
void write_bus(std::string& out, const BusInfo& b) {
    out += "{\"id\":";
    out += std::to_string(b.id);
    out += ",\"name\":";
    append_json_string(out, b.name);
    out += ",\"color\":";
    out += std::to_string(b.color);
    serialize_pair(out, b.pair);
    out += '}';
}

// A missing inventory is null. Otherwise strips come before buses, each in the inventory's order,
// with commas only between elements.
void write_inventory(std::string& out, const std::optional<Inventory>& inv) {
    if (!inv) {
        out += "null";
        return;
    }
    out += "{\"strips\":[";
    for (std::size_t i = 0; i < inv->strips.size(); ++i) {
        if (i) out += ',';
        write_strip(out, inv->strips[i]);
    }
    out += "],\"buses\":[";
    for (std::size_t i = 0; i < inv->buses.size(); ++i) {
        if (i) out += ',';
        write_bus(out, inv->buses[i]);
    }
    out += "]}";
}

// The else branch takes UpdateReady, the variant's one remaining alternative. A download at 42
// percent gives {"status":"downloading","version":...,"percent":42}, with the byte printed as a
// number.
void write_update(std::string& out, const UpdateStatus& u) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, UpdateNone>) {
                out += "{\"status\":\"none\"}";
            } else if constexpr (std::is_same_v<T, UpdateDownloading>) {
                out += "{\"status\":\"downloading\",\"version\":";
                append_json_string(out, v.version);
                out += ",\"percent\":";
                out += std::to_string(v.percent);
                out += '}';
            } else {
                out += "{\"status\":\"ready\",\"version\":";
                append_json_string(out, v.version);
                out += '}';
            }
        },
        u);
}

}  // namespace

// The return after the switch is reached only for a value outside the named enumerators, and such
// a value is written as closed.
std::string_view desk_status_text(x32::DeskStatus status) {
    switch (status) {
        case x32::DeskStatus::Closed: return "closed";
        case x32::DeskStatus::Connecting: return "connecting";
        case x32::DeskStatus::Online: return "online";
        case x32::DeskStatus::Offline: return "offline";
    }
    return "closed";
}

// As for the desk: a value outside the six enumerators is written as idle.
std::string_view relay_status_text(RelayStatus status) {
    switch (status) {
        case RelayStatus::Idle: return "idle";
        case RelayStatus::Connecting: return "connecting";
        case RelayStatus::Online: return "online";
        case RelayStatus::Offline: return "offline";
        case RelayStatus::Replaced: return "replaced";
        case RelayStatus::Rejected: return "rejected";
    }
    return "idle";
}

void serialize_desk_info(std::string& out, const DeskInfo& info) {
    out += "{\"ip\":";
    append_json_string(out, info.ip);
    out += ",\"name\":";
    append_json_string(out, info.name);
    out += ",\"model\":";
    append_json_string(out, info.model);
    out += ",\"version\":";
    append_json_string(out, info.version);
    out += '}';
}

// The text from strip_kind_text goes between the quotes without escaping. No comma is written
// before the key, so callers supply the separator.
void serialize_strip_kind(std::string& out, StripKind kind) {
    out += "\"kind\":\"";
    out += strip_kind_text(kind);
    out += '"';
}

// The leading comma is part of this piece, so callers append it right after another field without
// a check of their own.
void serialize_pair(std::string& out, const std::optional<std::uint8_t>& pair) {
    if (!pair) return;
    out += ",\"pair\":";
    out += std::to_string(*pair);
}

// Each literal closes the previous nesting and opens the next key, so the text is built in field
// order. The reserve is only a starting capacity, set larger when an inventory adds its strips and
// buses.
std::string HostState::serialize() const {
    std::string out;
    out.reserve(host.inventory ? 6000 : 600);
    out += "{\"host\":{\"desk\":{\"status\":\"";
    out += desk_status_text(host.desk.status);
    out += "\",\"host\":";
    write_optional_string(out, host.desk.host);
    out += ",\"info\":";
    if (host.desk.info) serialize_desk_info(out, *host.desk.info);
    else out += "null";
    out += "},\"relay\":{\"status\":\"";
    out += relay_status_text(host.relay.status);
    out += "\",\"clients\":";
    out += std::to_string(host.relay.clients);
    out += ",\"watching\":";
    write_ids(out, host.relay.watching);
    out += ",\"meters\":";
    write_bool(out, host.relay.meters);
    out += "},\"inventory\":";
    write_inventory(out, host.inventory);
    out += ",\"config\":";
    write_config(out, host.config);
    // This brace ends the host object; room and every key after it are top-level keys.
    out += "},\"room\":";
    if (room) {
        out += "{\"roomId\":";
        append_json_string(out, room->roomId);
        out += ",\"name\":";
        append_json_string(out, room->name);
        out += ",\"password\":";
        write_optional_string(out, room->password);
        out += ",\"joinUrl\":";
        append_json_string(out, room->joinUrl);
        out += ",\"passwordUnreadable\":";
        write_bool(out, room->passwordUnreadable);
        out += '}';
    } else {
        out += "null";
    }
    // pendingRoom follows room directly and starts with its own comma, so leaving it out still
    // gives valid JSON.
    if (pendingRoom) {
        out += ",\"pendingRoom\":{\"name\":";
        append_json_string(out, pendingRoom->name);
        out += ",\"password\":";
        write_optional_string(out, pendingRoom->password);
        out += ",\"passwordUnreadable\":";
        write_bool(out, pendingRoom->passwordUnreadable);
        out += '}';
    }
    out += ",\"relayUrl\":";
    append_json_string(out, relayUrl);
    out += ",\"deskHost\":";
    write_optional_string(out, deskHost);
    out += ",\"desks\":[";
    for (std::size_t i = 0; i < desks.size(); ++i) {
        if (i) out += ',';
        serialize_desk_info(out, desks[i]);
    }
    out += "],\"discovering\":";
    write_bool(out, discovering);
    out += ",\"testDesk\":";
    write_bool(out, testDesk);
    out += ",\"error\":";
    write_optional_string(out, error);
    out += ",\"notices\":[";
    for (std::size_t i = 0; i < notices.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, notices[i]);
    }
    out += "],\"version\":";
    append_json_string(out, version);
    out += ",\"update\":";
    write_update(out, update);
    out += ",\"openAtLogin\":";
    write_bool(out, openAtLogin);
    out += '}';
    return out;
}

// With no target, or with a target whose link status is absent, the status is Closed whatever else
// is known. host and info are copied unchanged in every case, so info may be present with a Closed
// status.
DeskState desk_state(const std::optional<std::string>& target_host, std::optional<x32::DeskStatus> link_status,
                     const std::optional<DeskInfo>& info) {
    DeskState d;
    d.status = target_host && link_status ? *link_status : x32::DeskStatus::Closed;
    d.host = target_host;
    d.info = info;
    return d;
}

// web_url and room_id are joined as given, without trimming or escaping.
std::string join_url(std::string_view web_url, std::string_view room_id) {
    std::string out(web_url);
    out += "/r/";
    out += room_id;
    return out;
}

std::optional<RoomState> room_state(const std::optional<SavedRoom>& room, const seal::Key& key,
                                    std::string_view web_url) {
    if (!room) return std::nullopt;
    RoomState r;
    r.roomId = room->roomId;
    r.name = room->name;
    // A password that fails to unseal leaves password empty, and no error is raised. The saved
    // room is not changed.
    if (room->password)
        if (auto opened = seal::unseal(key, *room->password)) r.password = opened->str();
    r.joinUrl = join_url(web_url, room->roomId);
    return r;
}

}  // namespace host
