#pragma once
// Stand-ins for types that other modules of the program define (desk link, test desk, host
// state, settings, relay task). They carry just enough to let the event channel and the handle be
// built and tested on their own; each goes away as soon as its module's own header is in the tree.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace host::placeholder {

struct OscMessage {
    std::string address;
};
struct DeskLink {};
struct DeskEvent {
    std::variant<OscMessage, std::uint8_t> kind;
};
struct TestDesk {};
struct HostState {
    std::string version;
};
struct HostConfig {
    std::vector<std::uint8_t> buses;
    std::vector<std::uint8_t> strips;
};
struct SavedRoom {
    std::string relay_url, room_id, secret, name;
};
struct RelayEvent {};

}  // namespace host::placeholder
