// The relay link's pure parts: addresses, the subprotocol check, the back-off and what to do with
// each thing the relay sends.
#include "relay/relay.hpp"
#include "text/text.hpp"

#include <algorithm>

namespace relay {

std::string websocket_address(std::string_view relay_url, std::string_view room_id) {
    std::string out;
    // The scheme in any case, as the address reader takes it.
    if (relay_url.size() >= 4 && text::lower_ascii(relay_url.substr(0, 4)) == "http") {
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

// The secret becomes a second token after SUBPROTOCOL. answer_accepts later checks the relay's
// answer against both tokens.
std::string subprotocol_value(std::string_view secret) {
    std::string out(SUBPROTOCOL);
    out += ", host.";
    out.append(secret);
    return out;
}

namespace {

// Only spaces and tabs count as blanks here, as in header values.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<WsAddress> parse_ws_address(std::string_view address) {
    auto a = text::parse_address(address);
    if (!a || (a->scheme != "ws" && a->scheme != "wss")) return std::nullopt;
    // The port becomes decimal text because the resolver takes a service string.
    return WsAddress{a->tls, std::move(a->host), std::to_string(a->port), std::move(a->host_header),
                     std::move(a->target)};
}

// Each comma ends a token and blanks are trimmed, so " a, ,b ," gives ["a", "b"]. The empty middle
// token and the empty tail after the last comma are both skipped.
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

// Any offered token matches, the "host." one included. Two answer fields, or one field "a, b", are
// refused.
bool answer_accepts(std::string_view offered, const std::vector<std::string>& answers) {
    if (answers.size() != 1) return false;
    auto got = protocol_tokens(answers.front());
    if (got.size() != 1) return false;
    auto mine = protocol_tokens(offered);
    return std::ranges::find(mine, got.front()) != mine.end();
}

std::chrono::milliseconds backoff_base(const RelayTimings& t, std::uint32_t attempt) {
    auto base = t.backoff_first;
    // The loop stops once the base reaches backoff_most, so a large attempt never overflows. With
    // the defaults, the bases are 500, 1000, 2000, 4000, 8000, then 16000, which the min cuts to
    // 10000.
    for (std::uint32_t i = 0; i < attempt && base < t.backoff_most; ++i) base *= 2;
    return std::min(base, t.backoff_most);
}

std::chrono::milliseconds backoff_delay(const RelayTimings& t, std::uint32_t attempt, std::uint64_t r) {
    // Exactly, in integers: base × (0.75 + 0.5 × k / 2^53) = base × (3 × 2^53 + 2k) / 2^55, k = r >> 11
    // (a double would round 1.25 - 2^-54 up to 1.25 and give a delay one past the range).
    using u128 = unsigned __int128;
    // The max with 0 keeps a negative timing from wrapping. A base below 2^63 times a factor below
    // 2^56 fits in 128 bits.
    auto base = static_cast<u128>(std::max<std::int64_t>(0, backoff_base(t, attempt).count()));
    u128 k = r >> 11;
    u128 scaled = base * ((u128{3} << 53) + 2 * k);
    // For a base of 1000, r = 0 gives 750, and the largest r gives 1249 after rounding down.
    return std::chrono::milliseconds(static_cast<std::int64_t>(scaled >> 55));
}

LinkStatus stop_status(std::uint16_t code) {
    return code == CODE_REPLACED ? LinkStatus::Replaced : LinkStatus::Rejected;
}

Reaction react(const Incoming& in) {
    using K = Reaction::Kind;
    switch (in.kind) {
    case Incoming::Kind::Text: {
        // The heartbeat answer is matched exactly before any parsing.
        if (in.text == protocol::PONG) return {K::Pong, std::nullopt, 0};
        auto msg = protocol::RelayToHost::deserialize(in.text);
        // Text that does not deserialize is ignored, with no note.
        if (!msg) return {};
        if (auto* bye = std::get_if<protocol::RelayToHost::Bye>(&msg->value)) return {K::Stop, std::nullopt, bye->code};
        return {K::Post, RelayEvent{RelayEvent::Message{std::move(*msg)}}, 0};
    }
    case Incoming::Kind::Binary: {
        if (in.bytes.size() < 2) return {};
        std::uint8_t type = in.bytes[0], bus = in.bytes[1];
        if (type == static_cast<std::uint8_t>(protocol::FrameType::Changes)) {
            // Each entry takes 4 bytes after the 2-byte head, and the count rounds down. A refused
            // frame is ignored and the connection stays up.
            if (const auto n = (in.bytes.size() - 2) / 4; n > protocol::CHANGE_ENTRIES_MOST) {
                Reaction r;
                r.note_kind = "relay: a refused change frame";
                r.note = "relay: a change frame of " + std::to_string(n) + " entries for bus " + std::to_string(bus) +
                         " was refused (a bus has " + std::to_string(protocol::CHANGE_ENTRIES_MOST) + " controls)";
                return r;
            }
            auto changes = protocol::decode_changes(in.bytes);
            // A frame that fails to decode is ignored.
            if (!changes) return {};
            return {K::Post, RelayEvent{RelayEvent::Binary{changes->bus, std::move(changes->changes)}}, 0};
        }
        if (type >= 2 && type <= 5) return {K::Post, RelayEvent{RelayEvent::Binary{bus, std::nullopt}}, 0};
        return {};
    }
    case Incoming::Kind::Close:
        if (std::ranges::find(STOP_CLOSE_CODES, in.close_code) != STOP_CLOSE_CODES.end())
            return {K::Stop, std::nullopt, in.close_code};
        // Every other close code, 1006 included, leads to a reconnect.
        return {K::Reconnect, std::nullopt, 0};
    case Incoming::Kind::TooLong: {
        Reaction r;
        r.note_kind = "relay: a refused message";
        r.note = "relay: a message of " + std::to_string(in.length) + " bytes was refused (at most " +
                 std::to_string(MESSAGE_BYTES_MOST) + ")";
        return r;
    }
    // End is Incoming's default kind, so a read that ended with an error arrives here and leads to
    // a reconnect.
    case Incoming::Kind::End:
        break;
    }
    return {K::Reconnect, std::nullopt, 0};
}

}  // namespace relay
