#pragma once
// One HTTP(S) request on a connection of its own, as a coroutine on the caller's executor.
// https:// peers are verified against the given root store (the built-in set by default) and
// the URL's host name; plain http:// serves the local relay stand-in. The whole request (name
// lookup, connect, TLS, write, reading the answer) is bounded by one time-out. Header values are
// never shown in error texts or output.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/rt.hpp"
#include "text/text.hpp"

namespace net {

struct HttpHeader {
    std::string name;
    std::string value;
    bool sensitive = false;  // e.g. Authorization: never shown anywhere
};

// What the caller learns once the answer's head has arrived.
struct HttpHead {
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;  // sent with a Content-Length (0 for an empty body)
    // PEM text of the root authorities for https://; empty means the built-in set.
    std::string roots_pem;
    // Total time for the whole request, the name lookup included.
    std::chrono::milliseconds timeout{15000};
    // Largest body accepted; nothing means no limit.
    std::optional<std::uint64_t> body_limit;
    // Called when the head has arrived; false leaves the body unread (the answer then has
    // `body_read` false). Unset: the body is always read.
    std::function<bool(const HttpHead&)> want_body;
    // Awaited with each piece of the body as it arrives, in place of collecting it in the answer;
    // the next piece is read once it has finished (the piece lives until then). False ends the
    // request with an error.
    std::function<rt::Task<bool>(std::string_view chunk)> on_chunk;
};

struct HttpResponse {
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
    std::vector<HttpHeader> headers;  // as received, in order (e.g. Location of a redirect)
    bool body_read = false;
    std::string body;  // empty when `on_chunk` took the body
};

// A parsed http:// or https:// URL, read by the rules of text::parse_address (another scheme is
// "unsupported URL scheme \"<scheme>\"").
using Url = text::Address;
std::expected<Url, std::string> parse_url(std::string_view url);

// The URL as it may appear in a message: any "user:password@" part is left out.
std::string printable_url(std::string_view url);

// Redirects are not followed: a 3xx answer is returned like any other.
// Failures are texts of the form "<kind> for url (<url>)" with a cause after ": ", such as
// "error sending request for url (https://relay.example/api/rooms): Connection refused".
// An abort of the calling task still ends it (operation_aborted is thrown, not returned).
rt::Task<std::expected<HttpResponse, std::string>> http_request(HttpRequest req);

}  // namespace net
