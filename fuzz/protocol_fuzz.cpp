// Relay protocol decoders on arbitrary input. The text reader must agree with a reference reading
// (nlohmann's DOM parse, checked member by member): everything it accepts carries exactly the
// reference's values, and everything the reference would accept it accepts. The change-frame
// decoder's frames round-trip, and the JSON string writer always writes a valid string.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "json_reference.hpp"
#include "protocol/protocol.hpp"

namespace {

using nlohmann::json;
using protocol::RelayToHost;

std::optional<std::uint64_t> uint_up_to(const json& v, std::uint64_t max) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) return std::nullopt;
    return v.get<std::uint64_t>();
}

std::optional<std::vector<std::uint8_t>> bytes_of(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (const auto& e : v) {
        auto b = uint_up_to(e, 255);
        if (!b) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*b));
    }
    return out;
}

// The message from its members, given in the variant's order.
std::optional<RelayToHost> build(const std::string& tag, const std::vector<const json*>& m) {
    if (tag == "bye") {
        auto code = uint_up_to(*m[0], 65535);
        if (!code) return std::nullopt;
        return RelayToHost{RelayToHost::Bye{static_cast<std::uint16_t>(*code)}};
    }
    if (tag == "snap") {
        auto bus = uint_up_to(*m[0], 255);
        if (!bus) return std::nullopt;
        return RelayToHost{RelayToHost::Snap{static_cast<std::uint8_t>(*bus)}};
    }
    auto buses = bytes_of(*m[0]);
    auto clients = uint_up_to(*m[2], 4294967295u);
    if (!buses || !m[1]->is_boolean() || !clients) return std::nullopt;
    return RelayToHost{RelayToHost::Watch{*buses, m[1]->get<bool>(), static_cast<std::uint32_t>(*clients)}};
}

std::vector<std::string> members_of(const std::string& tag) {
    if (tag == "bye") return {"code"};
    if (tag == "snap") return {"bus"};
    if (tag == "watch") return {"buses", "meters", "clients"};
    return {};
}

std::optional<RelayToHost> reference(std::string_view text) {
    auto r = fuzz_reference::read(text);
    if (!r) return std::nullopt;
    const json& d = r->doc;
    std::vector<const json*> m;
    if (d.is_object()) {
        if (fuzz_reference::count(*r, "t") != 1 || !d["t"].is_string()) return std::nullopt;
        const std::string tag = d["t"];
        const auto names = members_of(tag);
        if (names.empty()) return std::nullopt;
        for (const auto& n : names) {
            if (fuzz_reference::count(*r, n) != 1) return std::nullopt;
            m.push_back(&d[n]);
        }
        return build(tag, m);
    }
    if (!d.is_array() || d.empty() || !d[0].is_string()) return std::nullopt;
    const std::string tag = d[0];
    const auto names = members_of(tag);
    if (names.empty() || d.size() != names.size() + 1) return std::nullopt;
    for (std::size_t i = 1; i < d.size(); ++i) m.push_back(&d[i]);
    return build(tag, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = RelayToHost::deserialize(text);
    auto want = reference(text);
    if (msg.has_value() != want.has_value()) std::abort();
    if (msg && *msg != *want) std::abort();
    if (!msg && msg.error().empty()) std::abort();

    std::span<const std::uint8_t> bytes(data, size);
    if (auto changes = protocol::decode_changes(bytes)) {
        auto again = protocol::encode_changes(changes->bus, changes->changes);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }

    // The JSON string writer always yields a valid JSON string.
    std::string out;
    protocol::append_json_string(out, text);
    if (!json::accept(out)) std::abort();
    return 0;
}
