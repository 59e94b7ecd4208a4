// The relay link's pure parts on arbitrary input: what the task does with each thing the relay
// sends (`relay::react`), the address reader that the rooms client, the WebSocket and the
// updater share (`text::parse_address`, and the WebSocket's reading of the same address), and the
// check of the relay's Sec-WebSocket-Protocol answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"
#include "relay/relay.hpp"
#include "text/text.hpp"

namespace {

using K = relay::Reaction::Kind;

void check_react(std::string_view text, std::span<const std::uint8_t> bytes) {
    // A text frame: "pong", a bye (stop with its code), another accepted message (posted as it
    // reads), anything else ignored.
    relay::Incoming t{relay::Incoming::Kind::Text, std::string(text), {}, 1006};
    auto r = relay::react(t);
    auto msg = protocol::RelayToHost::deserialize(text);
    if (text == protocol::PONG) {
        if (r.kind != K::Pong || r.event) std::abort();
    } else if (!msg) {
        if (r.kind != K::Ignore || r.event) std::abort();  // a refused message changes nothing
    } else if (auto* bye = std::get_if<protocol::RelayToHost::Bye>(&msg->value)) {
        if (r.kind != K::Stop || r.code != bye->code || r.event) std::abort();
    } else {
        if (r.kind != K::Post || !r.event) std::abort();
        auto* m = std::get_if<relay::RelayEvent::Message>(&r.event->value);
        if (!m || m->message != *msg) std::abort();
    }

    // A binary frame: a change frame posts its entries, types 2 to 5 post an empty bus event,
    // anything else is ignored.
    relay::Incoming b{relay::Incoming::Kind::Binary, {}, {bytes.begin(), bytes.end()}, 1006};
    r = relay::react(b);
    auto changes = protocol::decode_changes(bytes);
    if (r.kind == K::Post) {
        auto* bin = r.event ? std::get_if<relay::RelayEvent::Binary>(&r.event->value) : nullptr;
        if (!bin || bytes.size() < 2 || bin->bus != bytes[1]) std::abort();
        if (bytes[0] == 1 && (!changes || !bin->changes || *bin->changes != changes->changes)) std::abort();
        if (bytes[0] != 1 && (bytes[0] < 2 || bytes[0] > 5 || bin->changes)) std::abort();
    } else if (r.kind != K::Ignore || r.event) {
        std::abort();
    } else if (bytes.size() >= 2 && (bytes[0] == 1 ? changes.has_value() : bytes[0] >= 2 && bytes[0] <= 5)) {
        std::abort();
    }

    // A close frame: the stop codes end the task, every other code reconnects.
    if (bytes.size() >= 2) {
        relay::Incoming c{relay::Incoming::Kind::Close, {}, {}, static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1])};
        r = relay::react(c);
        bool stop = std::ranges::find(relay::STOP_CLOSE_CODES, c.close_code) != relay::STOP_CLOSE_CODES.end();
        if (r.kind != (stop ? K::Stop : K::Reconnect) || (stop && r.code != c.close_code) || r.event) std::abort();
    }
}

void check_address(std::string_view text) {
    auto a = relay::parse_ws_address(text);
    if (!a) return;
    if (a->host.empty() || a->target.empty() || a->target.front() != '/') std::abort();
    for (unsigned char c : a->host_header + a->target)
        if (c <= 0x20 || c == 0x7f) std::abort();
    unsigned port = 0;
    for (char c : a->port) {
        if (c < '0' || c > '9') std::abort();
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) std::abort();
    }
    if (port == 0) std::abort();
    // The parts put together again read the same.
    auto again = relay::parse_ws_address(std::string(a->tls ? "wss://" : "ws://") + a->host_header + a->target);
    if (!again || again->tls != a->tls || again->host != a->host || again->port != a->port ||
        again->host_header != a->host_header || again->target != a->target)
        std::abort();
}

void check_url(std::string_view in) {
    auto a = text::parse_address(in);
    if (!a) {
        if (a.error().empty()) std::abort();
        return;
    }
    if (a->host.empty() || a->port == 0 || a->target.empty() || a->target.front() != '/') std::abort();
    for (unsigned char c : a->host_header + a->target)
        if (c <= 0x20 || c >= 0x7f) std::abort();
    for (unsigned char c : a->host)
        if (c >= 'A' && c <= 'Z') std::abort();
    // Read again from its parts, the address is the same.
    auto again = text::parse_address(a->scheme + "://" + a->host_header + a->target);
    if (!again || again->host != a->host || again->port != a->port || again->host_header != a->host_header ||
        again->target != a->target || again->tls != a->tls)
        std::abort();
    // The WebSocket reads the same address with a ws scheme the same way.
    auto rest = in.substr(in.find("://"));
    auto ws = relay::parse_ws_address(std::string(a->tls ? "wss" : "ws") + std::string(rest));
    if (!ws || ws->host != a->host || ws->port != std::to_string(a->port) || ws->host_header != a->host_header ||
        ws->target != a->target)
        std::abort();
    if (text::printable_address(in).find('@') < text::printable_address(in).find_first_of("/?#", a->scheme.size() + 3))
        std::abort();
}

void check_answer(std::string_view text) {
    // The input is "offered \n answer \n answer ...".
    auto cut = text.find('\n');
    std::string_view offered = text.substr(0, cut);
    std::vector<std::string> answers;
    while (cut != std::string_view::npos) {
        text.remove_prefix(cut + 1);
        cut = text.find('\n');
        answers.emplace_back(text.substr(0, cut));
    }
    if (!relay::answer_accepts(offered, answers)) return;
    auto mine = relay::protocol_tokens(offered);
    auto got = relay::protocol_tokens(answers.at(0));
    if (answers.size() != 1 || got.size() != 1 || std::ranges::find(mine, got[0]) == mine.end()) std::abort();
    for (const auto& tok : got)
        if (tok.empty() || tok.find(',') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_react(text, {data, size});
    check_address(text);
    check_url(text);
    check_answer(text);
    if (!text::valid_header_value(relay::subprotocol_value(text)) != !text::valid_header_value(text)) std::abort();
    return 0;
}
