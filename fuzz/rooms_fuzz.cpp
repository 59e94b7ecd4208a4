// The creation answer reader and the change body writer on arbitrary input. The reader must agree
// with a reference reading (nlohmann's DOM parse, checked member by member): what it accepts
// carries exactly the reference's id and secret, what the reference accepts it accepts, and every
// refusal is the one decoding error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "json_reference.hpp"
#include "rooms/rooms.hpp"

namespace {

// The secret goes into the Authorization header and the WebSocket's protocol offer: an HTTP token.
bool token(const std::string& s) {
    static const std::string_view marks = "!#$%&'*+-.^_`|~";
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              marks.find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}
bool room_id(const std::string& s) {
    if (s.empty() || s.size() > rooms::MAX_ROOM_ID) return false;
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
            return false;
    return true;
}
bool secret_value(const std::string& s) {
    return !s.empty() && s.size() <= rooms::MAX_HOST_SECRET && token(s);
}

std::optional<rooms::CreatedRoom> reference(std::string_view text) {
    auto r = fuzz_reference::read(text);
    if (!r) return std::nullopt;
    const auto& d = r->doc;
    const nlohmann::json *room = nullptr, *secret = nullptr;
    if (d.is_object()) {
        if (fuzz_reference::count(*r, "roomId") != 1 || fuzz_reference::count(*r, "hostSecret") != 1)
            return std::nullopt;
        room = &d["roomId"];
        secret = &d["hostSecret"];
    } else if (d.is_array() && d.size() == 2) {
        room = &d[0];
        secret = &d[1];
    } else {
        return std::nullopt;
    }
    if (!room->is_string() || !secret->is_string()) return std::nullopt;
    rooms::CreatedRoom out{room->get<std::string>(), secret->get<std::string>()};
    if (!room_id(out.roomId) || !secret_value(out.hostSecret)) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto room = rooms::read_created_room(text);
    auto want = reference(text);
    if (room.has_value() != want.has_value()) std::abort();
    if (room && *room != *want) std::abort();
    if (!room && room.error() != "error decoding response body") std::abort();

    // Split the input into a name and a password; the body must be JSON that gives them back.
    auto cut = text.find('\0');
    std::string name(text.substr(0, cut));
    std::optional<std::string> password;
    if (cut != std::string_view::npos) password = std::string(text.substr(cut + 1));
    rooms::RoomChange change{name, std::optional<std::optional<std::string>>(password)};
    auto body = change.to_json();
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc["name"].is_string()) std::abort();
    if (password ? !doc["password"].is_string() : !doc["password"].is_null()) std::abort();
    // Well-formed UTF-8 comes back unchanged.
    bool utf8 = true;
    try {
        (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::exception&) {
        utf8 = false;
    }
    if (utf8 && doc["name"].get<std::string>() != name) std::abort();
    return 0;
}
