/*
 * Tests the shared text helpers against tables of cases. Each relay address is read by three
 * parsers (text::parse_address, net::parse_url and relay::parse_ws_address), and all three must
 * agree on whether it is valid and on host, port, Host header and request target. The UTF-8 cases
 * check that the lossy reading and the JSON string writer replace ill-formed bytes the same way.
 * Further tables cover cutting a string after a count of characters and accepting HTTP header
 * values.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/relay.hpp"
#include "net/https.hpp"

namespace {

// One relay address is read the same by the rooms requests (http/https) and the WebSocket
// (ws/wss): every case is given once per scheme pair and each reader must agree with the table.
TEST(Address, OneTableForTheRoomsRequestsAndTheWebSocket) {
    using namespace std::string_view_literals;
    // A case for the text after the scheme; a failing case sets only `ok`, and the other fields
    // keep their empty defaults.
    struct Case {
        std::string_view rest;  // after "<scheme>://"
        bool ok;
        const char* host = "";
        unsigned port = 0;  // 0: the scheme's default
        const char* host_header = "";
        const char* target = "";
    };
    // Worked example: "Relay.Example:8443/Base?X=1#frag" gives the lower-case host "relay.example"
    // and keeps the port in the Host header. The fragment is dropped, the query is kept, and the
    // path keeps its case ("/Base?X=1"). In the CR/LF case, spaces and line breaks in the path
    // come back percent-encoded, so they cannot start a new header.
    const Case cases[] = {
        {"relay.example.org/api", true, "relay.example.org", 0, "relay.example.org", "/api"},
        {"[::1]:9000/x", true, "::1", 9000, "[::1]:9000", "/x"},                  // IPv6 literal with port
        {"[::1]/x", true, "::1", 0, "[::1]", "/x"},
        {"Relay.Example:8443/Base?X=1#frag", true, "relay.example", 8443, "relay.example:8443", "/Base?X=1"},  // upper case
        {"h:/x", true, "h", 0, "h", "/x"},                                        // empty port: the default
        {"h?q=1", true, "h", 0, "h", "/?q=1"},                                    // query only
        {"h#frag", true, "h", 0, "h", "/"},
        {"h/a b\r\nX: y", true, "h", 0, "h", "/a%20b%0D%0AX:%20y"},              // encoded, never injected
        {"user:pw@h/x", false},                                                   // user info
        {"user@h/x", false},
        {"", false},
        {":80/x", false},
        {"h:0", false},
        {"h:65536", false},
        {"h:8a", false},
        {"h:1:2", false},
        {"[::1/x", false},
        {"[::1]x", false},
        {"[nothost]/", false},
        {"[::1\0x]/"sv, false},  // a NUL inside the literal
        {"h]/", false},
        {"a b/", false},
        {"h\r\n/x", false},
    };
    // The web scheme and the WebSocket scheme that share one TLS setting and one default port.
    struct Pair {
        const char* web;
        const char* ws;
        bool tls;
        unsigned default_port;
    };
    for (const Pair p : {Pair{"http", "ws", false, 80}, Pair{"https", "wss", true, 443}}) {
        for (const auto& c : cases) {
            // Both addresses are built from the same rest, so any difference in the results comes
            // from the parsers.
            const std::string web = std::string(p.web) + "://" + std::string(c.rest),
                              ws = std::string(p.ws) + "://" + std::string(c.rest);
            auto a = text::parse_address(web);
            auto u = net::parse_url(web);
            auto w = relay::parse_ws_address(ws);
            // The parser's error is appended to the failure output only when parsing failed.
            ASSERT_EQ(a.has_value(), c.ok) << web << (a ? "" : ": " + a.error());
            ASSERT_EQ(u.has_value(), c.ok) << web;
            ASSERT_EQ(w.has_value(), c.ok) << ws;
            // For a refused address, only text::parse_address is required to give a non-empty
            // reason.
            if (!c.ok) {
                EXPECT_FALSE(a.error().empty());
                continue;
            }
            // For example, "h:/x" under https has no case port, so it expects 443, while
            // "[::1]:9000/x" keeps 9000 under either scheme.
            const unsigned port = c.port ? c.port : p.default_port;
            EXPECT_EQ(a->scheme, p.web);
            EXPECT_EQ(a->tls, p.tls);
            EXPECT_EQ(a->host, c.host) << web;
            EXPECT_EQ(a->port, port) << web;
            EXPECT_EQ(a->host_header, c.host_header) << web;
            EXPECT_EQ(a->target, c.target) << web;
            EXPECT_EQ(u->host, a->host);
            EXPECT_EQ(u->port, a->port);
            EXPECT_EQ(u->host_header, a->host_header);
            EXPECT_EQ(u->target, a->target);
            EXPECT_EQ(w->tls, p.tls);
            EXPECT_EQ(w->host, a->host) << ws;
            // The WebSocket reader gives the port as text, so it is compared with the decimal
            // string (for example "443").
            EXPECT_EQ(w->port, std::to_string(port)) << ws;
            EXPECT_EQ(w->host_header, a->host_header) << ws;
            EXPECT_EQ(w->target, a->target) << ws;
        }
    }
    // Each reader takes its own schemes only; the scheme's case does not matter.
    EXPECT_FALSE(net::parse_url("ws://h/"));
    // The error quotes the refused scheme as it was written.
    EXPECT_EQ(net::parse_url("ws://h/").error(), "unsupported URL scheme \"ws\"");
    EXPECT_FALSE(relay::parse_ws_address("https://h/"));
    // Scheme matching ignores case: "WSS" and "HTTPS" are accepted by their own readers.
    EXPECT_TRUE(relay::parse_ws_address("WSS://h/"));
    EXPECT_TRUE(net::parse_url("HTTPS://h/"));
    EXPECT_EQ(text::parse_address("ftp://h/").error(), "unsupported URL scheme \"ftp\"");
    EXPECT_EQ(text::parse_address("/api/rooms").error(), "relative URL without a scheme");
    EXPECT_EQ(text::parse_address("https://u@h/").error(), "user names in URLs are not supported");
    // The printable form drops the user info before the host.
    EXPECT_EQ(text::printable_address("https://user:pw@host/x"), "https://host/x");
    // An '@' after the host, here in the path, is not user info and stays.
    EXPECT_EQ(text::printable_address("https://host/x@y"), "https://host/x@y");
}

// One UTF-8 reading for the desk's texts, the JSON writers and the seal's check.
TEST(Utf8, LossyReadingAndSteps) {
    // An input and the text it must read as, with each ill-formed stretch replaced.
    struct Case {
        std::string in;
        std::string lossy;
    };
    // The replacement sequence; the cases below count how many copies each bad input yields.
    const std::string R = "\xEF\xBF\xBD";
    // A truncated start gives one replacement, and a byte that cuts it off ("x") survives.
    // Overlong and surrogate sequences give one replacement per byte (two and three), and the last
    // case gives four.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA4\xF0\x9F\x8E\xB8", "\xC3\xA4\xF0\x9F\x8E\xB8"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xFF", R},
        {"\x80", R},                 // a continuation byte alone
        {"\xE2\x82", R},              // cut short: one ill-formed start
        {"\xE2\x82x", R + "x"},
        {"\xC0\xAF", R + R},          // overlong: two
        {"\xED\xA0\x80", R + R + R},  // surrogate: three
        {"\xF4\x90\x80\x80", R + R + R + R},
    };
    // The JSON writer must give the same lossy text, only wrapped in quotes; none of these inputs
    // needs escaping.
    for (const auto& c : cases) {
        EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;
        std::string json;
        text::append_json_string(json, c.in);
        EXPECT_EQ(json, "\"" + c.lossy + "\"") << c.in;
    }
    // cut_short is set only when the input ends inside a sequence; a non-continuation byte that
    // breaks it off does not count.
    EXPECT_TRUE(text::utf8_step("\xE2\x82", 0).cut_short);
    EXPECT_FALSE(text::utf8_step("\xE2\x82x", 0).cut_short);
    EXPECT_EQ(text::utf8_step("\xE2\x82\xAC", 0).length, 3u);
}

TEST(Utf8, FirstCharsCountsScalarValuesNotBytes) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    };
    // Counts are in characters: n = 3 on the mixed case takes sequences of 2, 3 and 4 bytes (9
    // bytes) and drops the "x". An n past the end returns the whole input, and n = 0 returns
    // nothing.
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 60, "abc"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB8x", 3, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB8"},  // never cuts inside one
        {"\xF0\x9F\x8E\xB8\xF0\x9F\x8E\xB8", 1, "\xF0\x9F\x8E\xB8"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

// Tab is the only control character accepted; CR/LF, NUL and DEL are refused, and an empty value
// is accepted.
TEST(Http, HeaderValuesRefuseControlCharactersButTab) {
    EXPECT_TRUE(text::valid_header_value("quintavel.v1, host.abc-_~"));
    EXPECT_TRUE(text::valid_header_value("a\tb"));
    EXPECT_TRUE(text::valid_header_value(""));
    EXPECT_FALSE(text::valid_header_value("quintavel.v1, host.a\r\nX-Evil: 1"));
    // Built with an explicit length of 3, so the NUL stays in the string instead of ending it.
    EXPECT_FALSE(text::valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(text::valid_header_value("a\x7f"));
}

}  // namespace
