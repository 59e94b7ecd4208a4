#pragma once
// Text rules shared by every module that reads or writes text for a peer: UTF-8, JSON strings,
// HTTP header values and http(s)/ws(s) addresses. Nothing here does I/O.
//
// One address reader serves the rooms requests, the relay's WebSocket and the update downloads,
// so that all of them read one relay or feed address the same way:
//  - the scheme (any case) is http, https, ws or wss; https and wss use TLS;
//  - the host is a name of letters, digits, ".", "-", "_" and "~" (lower-cased), or an IPv6
//    literal in brackets (with an optional "%zone");
//  - user info ("user:password@") is refused;
//  - an empty port (":" alone) means the scheme's default; a port is 1 to 65535;
//  - the target is the path and the query ("/" when there is none; a query alone gets a leading
//    "/"), without the fragment, with the bytes that may not stand in a request line
//    percent-encoded;
//  - the Host header value is the host (bracketed when IPv6) with ":port" when the port is not
//    the scheme's default.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace text {

// ASCII letters of `s` in lower case, other bytes as they are.
std::string lower_ascii(std::string_view s);

// ---------------------------------------------------------------------------------------------
// UTF-8

// The UTF-8 sequence starting at s[i] (i < s.size()): its length when it is well-formed, else the
// length of its longest ill-formed start (at least 1, one U+FFFD in a lossy reading), and whether
// the text ended inside it.
struct Utf8Step {
    std::size_t length = 1;
    bool valid = true;
    bool cut_short = false;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The first `n` Unicode scalar values of well-formed UTF-8 text (all of it when it is shorter).
std::string first_chars(std::string_view s, std::size_t n);

// ---------------------------------------------------------------------------------------------
// JSON strings

// Appends `s` as a JSON string: quotes, the escapes \" \\ \b \f \n \r \t, other control
// characters as \u00XX, everything else as it is; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// HTTP

// Whether `value` may stand in an HTTP header value: no CR, LF, NUL or other control character
// but tab.
bool valid_header_value(std::string_view value);

// Whether `text` is an HTTP token: one or more letters, digits and !#$%&'*+-.^_`|~ (ASCII only).
bool is_token(std::string_view text);

// Whether `name` is an HTTP header name (a token).
bool valid_header_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Addresses

struct Address {
    std::string scheme;  // lower case: "http", "https", "ws" or "wss"
    bool tls = false;    // https or wss
    std::string host;    // lower case; an IPv6 literal without its brackets
    std::uint16_t port = 0;   // the scheme's default when the address names none
    std::string target;       // path and query, "/" at least
    std::string host_header;  // host (bracketed when IPv6), ":port" when not the default
};

// Reads an address by the rules above. Errors: "relative URL without a scheme", "unsupported URL
// scheme \"<scheme>\"", "user names in URLs are not supported", "invalid IPv6 address",
// "invalid host name", "empty host", "invalid port".
std::expected<Address, std::string> parse_address(std::string_view address);

// The address as it may appear in a message: any "user:password@" part is left out.
std::string printable_address(std::string_view address);

}  // namespace text
