// The creation answer reader and the change body writer on arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rooms/rooms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto room = rooms::read_created_room(text)) {
        if (!nlohmann::json::accept(text)) std::abort();
    }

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
