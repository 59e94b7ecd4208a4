#pragma once
// Types of the desk link that other modules name without needing the link itself.
#include <cstdint>
#include <string>

namespace x32 {

// The desk link's status. The numbers are those the host reports.
enum class DeskStatus : std::uint8_t { Closed = 0, Connecting = 1, Online = 2, Offline = 3 };

// One desk as it describes itself in its "/xinfo" answer: four owned texts in this order.
struct DeskInfo {
    std::string ip;
    std::string name;
    std::string model;
    std::string version;
    bool operator==(const DeskInfo&) const = default;
};

}  // namespace x32
