#pragma once
// Status values that the host keeps and that the relay task and the update task report.
#include <cstdint>
#include <string>
#include <variant>

namespace host {

// The relay link's status as the host keeps it. 0 idle is the host's own value for "no relay
// task"; the relay task reports 1 to 5.
enum class RelayStatus : std::uint8_t { Idle = 0, Connecting = 1, Online = 2, Offline = 3, Replaced = 4, Rejected = 5 };

// The update task's status: none, downloading (version and percent), or ready (version).
struct UpdateNone {
    bool operator==(const UpdateNone&) const = default;
};
struct UpdateDownloading {
    std::string version;
    std::uint8_t percent = 0;
    bool operator==(const UpdateDownloading&) const = default;
};
struct UpdateReady {
    std::string version;
    bool operator==(const UpdateReady&) const = default;
};
using UpdateStatus = std::variant<UpdateNone, UpdateDownloading, UpdateReady>;

}  // namespace host
