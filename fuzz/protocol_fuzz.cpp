// Relay protocol decoders on arbitrary input: the text reader and the change-frame decoder must
// never crash, and what they accept must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = protocol::RelayToHost::deserialize(text);
    if (msg) {
        // Whatever was accepted is well-formed JSON.
        if (!nlohmann::json::accept(text)) std::abort();
    }

    std::span<const std::uint8_t> bytes(data, size);
    if (auto changes = protocol::decode_changes(bytes)) {
        auto again = protocol::encode_changes(changes->bus, changes->changes);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }

    // The JSON string writer always yields a valid JSON string.
    std::string out;
    protocol::append_json_string(out, text);
    if (!nlohmann::json::accept(out)) std::abort();
    return 0;
}
