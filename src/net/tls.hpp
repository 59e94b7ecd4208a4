#pragma once
// TLS client set-up shared by the HTTPS client (the rooms requests and the update download) and
// the relay WebSocket:
// peers are checked against one given set of root authorities (PEM text), by default the set
// compiled into the program (`builtin_roots`), never against the machine's trust store.
#include <boost/asio/ssl/context.hpp>

#include "rt/rt.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace net {

// The built-in root authorities: Debian's ca-certificates bundle, embedded at build time.
std::string_view builtin_roots();

// A TLS client context (TLS 1.2 or newer) that verifies the peer's chain against exactly the
// certificates in `roots_pem`; empty text means the built-in set. An error when the text holds
// no usable certificate.
std::expected<boost::asio::ssl::context, std::string> make_client_context(std::string_view roots_pem = {});

// The client context for `roots_pem` (empty: the built-in set), made the first time that set is
// asked for and shared by every later connection for the life of the program: reading the built-in
// set takes tens of milliseconds. A set that yields no context is not kept.
using SharedContext = std::shared_ptr<boost::asio::ssl::context>;
std::expected<SharedContext, std::string> shared_client_context(std::string_view roots_pem = {});
// The same, awaited: a set not made yet is read on the worker (rt::offload), never on the caller's
// thread.
rt::Task<std::expected<SharedContext, std::string>> client_context(std::string roots_pem);

// Prepares one TLS connection before its handshake: sends `host` as server name (unless it is an
// IP address) and requires the peer's certificate to be issued for `host` (a DNS name or an IP
// address, given without brackets). `ssl` is the stream's native handle.
std::expected<void, std::string> set_peer_name(SSL* ssl, const std::string& host);

// A readable cause for a failed handshake on `ssl` ("certificate verify failed: ..." when the
// peer's certificate was refused), or `fallback`.
std::string tls_failure_text(SSL* ssl, const std::string& fallback);

}  // namespace net
