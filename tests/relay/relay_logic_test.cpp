// The relay link's pure parts: addresses, the subprotocol answer check, the back-off and what the
// task does with each thing the relay sends.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using relay::Incoming;
using relay::Reaction;

namespace {

// websocket_address maps http to ws and https to wss, keeps any base path and appends
// /api/rooms/<room>/ws.
TEST(RelayAddress, FromTheRoomsRelayUrl) {
    EXPECT_EQ(relay::websocket_address("https://relay.example.org", "r1"), "wss://relay.example.org/api/rooms/r1/ws");
    EXPECT_EQ(relay::websocket_address("http://127.0.0.1:8080", "abc"), "ws://127.0.0.1:8080/api/rooms/abc/ws");
    EXPECT_EQ(relay::websocket_address("https://h.example/base", "r"), "wss://h.example/base/api/rooms/r/ws");
    // Anything else is left as it is (and then fails to parse).
    EXPECT_EQ(relay::websocket_address("ftp://h", "r"), "ftp://h/api/rooms/r/ws");
    // The scheme is matched without regard to case, but only its first four letters are replaced,
    // so "HTTPS" becomes "wsS". parse_ws_address reads that as TLS, as it does "WSS" in the next
    // test.
    EXPECT_EQ(relay::websocket_address("HTTPS://h", "r"), "wsS://h/api/rooms/r/ws");  // read as wss
    // The offer is the fixed protocol token, then "host." followed by the secret, separated by a
    // comma.
    EXPECT_EQ(relay::subprotocol_value("s3cr3t"), "quintavel.v1, host.s3cr3t");
}

TEST(RelayAddress, Parses) {
    struct Case {
        const char* in;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    // Each row gives the input, then the expected TLS flag, host, port, Host header and request
    // target. Default ports are 443 for wss and 80 for ws, and the Host header carries the port
    // only when one was written. Brackets stay around an IPv6 host in the header but are stripped
    // from host.
    const Case ok[] = {
        {"wss://relay.example.org/api/rooms/r1/ws", true, "relay.example.org", "443", "relay.example.org", "/api/rooms/r1/ws"},
        {"ws://127.0.0.1:8080/api/rooms/r/ws", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/api/rooms/r/ws"},
        {"ws://[::1]:9/x", false, "::1", "9", "[::1]:9", "/x"},
        {"WSS://h", true, "h", "443", "h", "/"},
        {"ws://h?q=1", false, "h", "80", "h", "/?q=1"},
        {"ws://h/p#frag", false, "h", "80", "h", "/p"},
        {"ws://h:/x", false, "h", "80", "h", "/x"},        // an empty port is the default
        {"ws://h/a b", false, "h", "80", "h", "/a%20b"},  // encoded as in every request line
    };
    for (const auto& c : ok) {
        auto a = relay::parse_ws_address(c.in);
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->tls, c.tls) << c.in;
        EXPECT_EQ(a->host, c.host) << c.in;
        EXPECT_EQ(a->port, c.port) << c.in;
        EXPECT_EQ(a->host_header, c.host_header) << c.in;
        EXPECT_EQ(a->target, c.target) << c.in;
    }
    // Refused inputs: a wrong scheme, an empty host, port 0, a port above 65535 or with
    // non-digits, user info, unbalanced brackets, text after a bracketed host, and CR/LF.
    for (const char* bad : {"", "http://h/x", "ws://", "ws://:80/x", "ws://h:0", "ws://h:65536", "ws://h:8a",
                            "ws://user@h/x", "ws://[::1/x", "ws://[::1]x", "ws://h\r\n/x", "ws://h]/"})
        EXPECT_FALSE(relay::parse_ws_address(bad)) << bad;
}

TEST(RelayHandshake, AnswerToken) {
    const std::string offered = "quintavel.v1, host.s3cr3t";
    using V = std::vector<std::string>;
    // An answer is accepted only as exactly one header field whose trimmed value equals one
    // offered token, compared case-sensitively.
    EXPECT_TRUE(relay::answer_accepts(offered, V{"quintavel.v1"}));
    EXPECT_TRUE(relay::answer_accepts(offered, V{" quintavel.v1 "}));
    EXPECT_TRUE(relay::answer_accepts(offered, V{"host.s3cr3t"}));
    EXPECT_FALSE(relay::answer_accepts(offered, V{}));                                // no answer
    EXPECT_FALSE(relay::answer_accepts(offered, V{"other"}));                         // not offered
    EXPECT_FALSE(relay::answer_accepts(offered, V{"Quintavel.v1"}));                  // tokens are exact
    EXPECT_FALSE(relay::answer_accepts(offered, V{"quintavel.v1, host.s3cr3t"}));     // two tokens
    EXPECT_FALSE(relay::answer_accepts(offered, V{"quintavel.v1", "quintavel.v1"}));  // two fields
    EXPECT_FALSE(relay::answer_accepts(offered, V{""}));
}

TEST(RelayBackoff, BasesAndDelaysFollowTheTable) {
    relay::RelayTimings t;
    const std::int64_t bases[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
    for (std::uint32_t a = 0; a < 7; ++a) {
        // The base doubles from 500 with each attempt up to the 10000 cap. The random value r
        // picks the delay: base*3/4 when r is 0, base when r is 2^63, and base*5/4 - 1 when r is
        // 2^64 - 1.
        EXPECT_EQ(relay::backoff_base(t, a).count(), bases[a]) << a;
        EXPECT_EQ(relay::backoff_delay(t, a, 0).count(), bases[a] * 3 / 4) << a;
        EXPECT_EQ(relay::backoff_delay(t, a, ~0ULL).count(), bases[a] * 5 / 4 - 1) << a;
        EXPECT_EQ(relay::backoff_delay(t, a, 1ULL << 63).count(), bases[a]) << a;  // U = 0.5
    }
    // Even the largest attempt count still yields the cap.
    EXPECT_EQ(relay::backoff_base(t, UINT32_MAX).count(), 10000);
    // For attempt 0 the base is 500, so the greatest delay is 500*5/4 - 1 = 624.
    EXPECT_EQ(relay::backoff_delay(t, 0, ~0ULL).count(), 624);
    // Scaled timings keep the shape.
    relay::RelayTimings fast{25000ms, 10000ms, 20ms, 200ms};
    // With a first step of 20 ms and a cap of 200 ms, attempt 3 gives 20*8 = 160. Attempt 4 would
    // give 320 and is capped at 200.
    EXPECT_EQ(relay::backoff_base(fast, 3).count(), 160);
    EXPECT_EQ(relay::backoff_base(fast, 4).count(), 200);
}

// Each builder makes one kind of Incoming and leaves the other fields empty; only close sets the
// code.
Incoming text(std::string s) { return Incoming{Incoming::Kind::Text, std::move(s), {}, 0}; }
Incoming binary(std::vector<std::uint8_t> b) { return Incoming{Incoming::Kind::Binary, {}, std::move(b), 0}; }
Incoming close(std::uint16_t code) { return Incoming{Incoming::Kind::Close, {}, {}, code}; }

TEST(RelayReact, TextFrames) {
    // Only the exact text "pong" counts. Changes in case or spacing, and any other text, are
    // ignored without ending anything.
    EXPECT_EQ(relay::react(text("pong")).kind, Reaction::Kind::Pong);
    for (const char* not_pong : {"pong ", "Pong", " pong", "PONG", "ping", "{}", "not json"})
        EXPECT_EQ(relay::react(text(not_pong)).kind, Reaction::Kind::Ignore) << not_pong;

    auto bye = relay::react(text(R"({"t":"bye","code":1000})"));
    EXPECT_EQ(bye.kind, Reaction::Kind::Stop);
    EXPECT_EQ(bye.code, 1000);
    // stop_status maps a bye's code: 1000 reads as Rejected and 4409 as Replaced.
    EXPECT_EQ(relay::stop_status(bye.code), relay::LinkStatus::Rejected);
    EXPECT_EQ(relay::stop_status(4409), relay::LinkStatus::Replaced);

    // The keys may come in any order, and the bus list keeps its order and its duplicates.
    auto watch = relay::react(text(R"({"clients":2,"meters":true,"t":"watch","buses":[3,1,3]})"));
    ASSERT_EQ(watch.kind, Reaction::Kind::Post);
    auto* msg = std::get_if<relay::RelayEvent::Message>(&watch.event->value);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->message, (protocol::RelayToHost{protocol::RelayToHost::Watch{{3, 1, 3}, true, 2}}));

    // The array form ["snap",4] yields the same Snap message as the object form.
    auto snap = relay::react(text(R"(["snap",4])"));
    ASSERT_EQ(snap.kind, Reaction::Kind::Post);
    EXPECT_EQ(std::get<relay::RelayEvent::Message>(snap.event->value).message,
              (protocol::RelayToHost{protocol::RelayToHost::Snap{4}}));
}

TEST(RelayReact, BinaryFrames) {
    using B = relay::RelayEvent::Binary;
    // Returns the posted Binary event, or nothing when the frame is not posted.
    auto posted = [](std::vector<std::uint8_t> b) -> std::optional<B> {
        auto r = relay::react(binary(std::move(b)));
        if (r.kind != Reaction::Kind::Post) return std::nullopt;
        return std::get<B>(r.event->value);
    };
    // Byte 0 is the frame type and byte 1 the bus. Type 1 then carries 4-byte entries whose last
    // two bytes are read high first: 2, 255 gives 2*256 + 255 = 767.
    EXPECT_EQ(posted({1, 5}), (B{5, std::vector<protocol::BusChange>{}}));
    EXPECT_EQ(posted({1, 3, 255, 0, 2, 255}), (B{3, std::vector<protocol::BusChange>{{255, 0, 767}}}));
    // Types 2 and 5 post the bus with no change list, whatever follows. Type 7, and frames shorter
    // than two bytes, are dropped.
    EXPECT_EQ(posted({2, 5}), (B{5, std::nullopt}));
    EXPECT_EQ(posted({5, 9, 1, 2, 3}), (B{9, std::nullopt}));
    EXPECT_EQ(posted({7, 5}), std::nullopt);
    EXPECT_EQ(posted({1}), std::nullopt);
    EXPECT_EQ(posted({}), std::nullopt);
    // The three bytes after the first entry's opening bytes do not make a whole 4-byte entry.
    EXPECT_EQ(posted({1, 3, 255, 0, 2}), std::nullopt);                  // bad length
    EXPECT_EQ(posted({1, 3, 1, 0, 0, 1, 2, 3, 0, 1}), std::nullopt);    // second control is 3
}

TEST(RelayReact, OverfullFramesAndOverlongMessagesAreRefusedWithALine) {
    // Builds a type-1 frame for bus 4 holding the given number of identical entries.
    auto frame = [](std::size_t entries) {
        std::vector<std::uint8_t> b{1, 4};
        for (std::size_t i = 0; i < entries; ++i) b.insert(b.end(), {0, 0, 0, 1});
        return b;
    };
    auto most = relay::react(binary(frame(protocol::CHANGE_ENTRIES_MOST)));
    EXPECT_EQ(most.kind, Reaction::Kind::Post);
    EXPECT_TRUE(most.note.empty());
    auto over = relay::react(binary(frame(protocol::CHANGE_ENTRIES_MOST + 1)));
    EXPECT_EQ(over.kind, Reaction::Kind::Ignore);
    // The note implies that CHANGE_ENTRIES_MOST is 146. One entry more is refused with a note, but
    // the connection is kept.
    EXPECT_EQ(over.note, "relay: a change frame of 147 entries for bus 4 was refused (a bus has 146 controls)");

    Incoming long_one;
    long_one.kind = Incoming::Kind::TooLong;
    // 4 << 20 is 4194304 bytes, far over the 16384-byte limit named in the note.
    long_one.length = 4 << 20;
    auto r = relay::react(long_one);
    EXPECT_EQ(r.kind, Reaction::Kind::Ignore) << "the connection stays";
    EXPECT_EQ(r.note, "relay: a message of 4194304 bytes was refused (at most 16384)");
}

TEST(RelayReact, CloseAndEnd) {
    // Close codes 4409, 4401 and 4404 stop the task with their code; the other codes below lead to
    // a reconnect.
    for (std::uint16_t code : {4409, 4401, 4404}) {
        auto r = relay::react(close(code));
        EXPECT_EQ(r.kind, Reaction::Kind::Stop) << code;
        EXPECT_EQ(r.code, code);
    }
    for (std::uint16_t code : {1000, 1001, 1006, 4000, 4400})
        EXPECT_EQ(relay::react(close(code)).kind, Reaction::Kind::Reconnect) << code;
    // An Incoming with every field defaulted also leads to a reconnect.
    EXPECT_EQ(relay::react(Incoming{}).kind, Reaction::Kind::Reconnect);
}

}  // namespace
