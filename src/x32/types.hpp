#pragma once
// Types of the desk link that other modules name without needing the link itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "osc/osc.hpp"

namespace x32 {

// The UDP port of the desk's OSC service.
inline constexpr std::uint16_t DESK_PORT = 10023;

// The desk link's status. The numbers are those the host reports.
enum class DeskStatus : std::uint8_t { Closed = 0, Connecting = 1, Online = 2, Offline = 3 };

// Texts from a desk (names, "/xinfo" fields) are kept to this many bytes, far more than a real
// desk holds.
inline constexpr std::size_t DESK_TEXT_MAX = 64;

// `text` cut to at most `max` bytes, where a UTF-8 sequence starts.
std::string cut_desk_text(std::string_view text, std::size_t max = DESK_TEXT_MAX);

// One desk as it describes itself in its "/xinfo" answer: four owned texts in this order.
struct DeskInfo {
    std::string ip;
    std::string name;
    std::string model;
    std::string version;

    // The description in the arguments of an "/xinfo" answer: the first argument as `ip` when it
    // is a non-empty String (else `fallback`), then `name`, `model` and `version` from the next
    // three arguments when they are Strings (else empty), each cut to DESK_TEXT_MAX bytes.
    // Further arguments are ignored.
    static DeskInfo from_xinfo(const std::vector<osc::OscArg>& args, std::string_view fallback);

    bool operator==(const DeskInfo&) const = default;
};

}  // namespace x32
