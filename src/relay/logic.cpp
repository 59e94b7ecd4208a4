// The relay link's pure parts: addresses, the subprotocol check, the back-off and what to do with
// each thing the relay sends.
#include "relay/relay.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace relay {

std::string websocket_address(std::string_view relay_url, std::string_view room_id) {
    std::string out;
    if (relay_url.starts_with("http")) {
        out = "ws";
        out.append(relay_url.substr(4));
    } else {
        out.assign(relay_url);
    }
    out += "/api/rooms/";
    out.append(room_id);
    out += "/ws";
    return out;
}

std::string subprotocol_value(std::string_view secret) {
    std::string out(SUBPROTOCOL);
    out += ", host.";
    out.append(secret);
    return out;
}

bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

namespace {

bool iequals_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<WsAddress> parse_ws_address(std::string_view address) {
    WsAddress a;
    std::string_view rest;
    if (iequals_prefix(address, "wss://")) {
        a.tls = true;
        rest = address.substr(6);
    } else if (iequals_prefix(address, "ws://")) {
        rest = address.substr(5);
    } else {
        return std::nullopt;
    }
    for (char c : rest) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return std::nullopt;
    }
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    }
    a.host.assign(host);
    a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
    a.host_header = authority.starts_with('[') ? "[" + a.host + "]" : a.host;
    if (!port.empty()) a.host_header += ":" + std::string(port);
    a.target = path.empty() ? "/" : std::string(path);
    if (a.target.front() != '/') a.target.insert(0, "/");  // "?query" alone
    return a;
}

std::vector<std::string> protocol_tokens(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        auto comma = value.find(',');
        auto tok = trim(value.substr(0, comma));
        if (!tok.empty()) out.emplace_back(tok);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

bool answer_accepts(std::string_view offered, const std::vector<std::string>& answers) {
    if (answers.size() != 1) return false;
    auto got = protocol_tokens(answers.front());
    if (got.size() != 1) return false;
    auto mine = protocol_tokens(offered);
    return std::ranges::find(mine, got.front()) != mine.end();
}

std::chrono::milliseconds backoff_base(const RelayTimings& t, std::uint32_t attempt) {
    auto base = t.backoff_first;
    for (std::uint32_t i = 0; i < attempt && base < t.backoff_most; ++i) base *= 2;
    return std::min(base, t.backoff_most);
}

std::chrono::milliseconds backoff_delay(const RelayTimings& t, std::uint32_t attempt, std::uint64_t r) {
    // Exactly, in integers: base × (0.75 + 0.5 × k / 2^53) = base × (3 × 2^53 + 2k) / 2^55, k = r >> 11
    // (a double would round 1.25 - 2^-54 up to 1.25 and give a delay one past the range).
    using u128 = unsigned __int128;
    auto base = static_cast<u128>(std::max<std::int64_t>(0, backoff_base(t, attempt).count()));
    u128 k = r >> 11;
    u128 scaled = base * ((u128{3} << 53) + 2 * k);
    return std::chrono::milliseconds(static_cast<std::int64_t>(scaled >> 55));
}

LinkStatus stop_status(std::uint16_t code) {
    return code == CODE_REPLACED ? LinkStatus::Replaced : LinkStatus::Rejected;
}

Reaction react(const Incoming& in) {
    using K = Reaction::Kind;
    switch (in.kind) {
    case Incoming::Kind::Text: {
        if (in.text == protocol::PONG) return {K::Pong, std::nullopt, 0};
        auto msg = protocol::RelayToHost::deserialize(in.text);
        if (!msg) return {};
        if (auto* bye = std::get_if<protocol::RelayToHost::Bye>(&msg->value)) return {K::Stop, std::nullopt, bye->code};
        return {K::Post, RelayEvent{RelayEvent::Message{std::move(*msg)}}, 0};
    }
    case Incoming::Kind::Binary: {
        if (in.bytes.size() < 2) return {};
        std::uint8_t type = in.bytes[0], bus = in.bytes[1];
        if (type == static_cast<std::uint8_t>(protocol::FrameType::Changes)) {
            auto changes = protocol::decode_changes(in.bytes);
            if (!changes) return {};
            return {K::Post, RelayEvent{RelayEvent::Binary{changes->bus, std::move(changes->changes)}}, 0};
        }
        if (type >= 2 && type <= 5) return {K::Post, RelayEvent{RelayEvent::Binary{bus, std::nullopt}}, 0};
        return {};
    }
    case Incoming::Kind::Close:
        if (std::ranges::find(STOP_CLOSE_CODES, in.close_code) != STOP_CLOSE_CODES.end())
            return {K::Stop, std::nullopt, in.close_code};
        return {K::Reconnect, std::nullopt, 0};
    case Incoming::Kind::End:
        break;
    }
    return {K::Reconnect, std::nullopt, 0};
}

}  // namespace relay
