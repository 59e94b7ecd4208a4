// HTTP(S) requests on Boost.Beast. This is the one translation unit of the net module that
// includes Beast: it is slow to compile, so everything else stays outside.
#include "net/https.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <charconv>

#include "net/connect.hpp"
#include "net/tls.hpp"
#include "text/text.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Every Beast call awaited with this yields its error code (and byte count) as a tuple instead of
// throwing, so each step can turn a failure into an error text; aborts are then rethrown by hand
// with rethrow_abort.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Another scheme is refused only when the address parsed; a text that does not parse passes
// through with text::parse_address's own error.
std::expected<Url, std::string> parse_url(std::string_view url) {
    auto a = text::parse_address(url);
    if (a && a->scheme != "http" && a->scheme != "https")
        return std::unexpected("unsupported URL scheme \"" + a->scheme + "\"");
    return a;
}

std::string printable_url(std::string_view url) { return text::printable_address(url); }

namespace {

using Result = std::expected<HttpResponse, std::string>;

// Builds "<kind> for url (<shown>)", adding ": <cause>" only when a cause is given; `shown` holds
// the printable URL, so no user:password part reaches an error text.
struct Failure {
    std::string shown;
    std::unexpected<std::string> operator()(std::string_view kind, std::string_view cause) const {
        std::string s(kind);
        s += " for url (" + shown + ")";
        if (!cause.empty()) {
            s += ": ";
            s += cause;
        }
        return std::unexpected(std::move(s));
    }
};

// A task abort must end the task, not turn into an error value.
void rethrow_abort(const error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A time-out and an exceeded body limit get fixed words; any other code gives its own message.
std::string cause_of(const error_code& ec) {
    if (ec == beast::error::timeout) return "operation timed out";
    if (ec == http::error::body_limit) return "body too large";
    return ec.message();
}

// When the deadline fired first, `timed_out` is true and the error and results are left empty.
struct Resolved {
    bool timed_out = false;
    error_code ec;
    tcp::resolver::results_type results;
};

// The name lookup, bounded by the deadline: the resolver runs on and is abandoned when the
// deadline passes first.
rt::Task<Resolved> resolve(std::string host, std::uint16_t port, rt::Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    // Whichever of the resolver callback and the timer sends first is the one received; the later
    // send is not read.
    auto ch = rt::channel<Resolved>();
    auto tx = std::move(ch.first);
    auto rx = std::move(ch.second);
    // The callbacks hold these shared pointers, so the resolver and timer stay alive after this
    // coroutine returns with the lookup still running.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    resolver->async_resolve(host, std::to_string(port),
                            [resolver, tx](error_code ec, tcp::resolver::results_type r) {
                                tx.send(Resolved{false, ec, std::move(r)});
                            });
    // The timer sends only on expiry; a cancelled wait ends with an error and sends nothing.
    timer->async_wait([timer, tx](error_code ec) {
        if (!ec) tx.send(Resolved{true, {}, {}});
    });
    // The local sender is replaced with an empty one, so only the callbacks' copies remain; a
    // receive that yields nothing is reported below as a time-out.
    tx = rt::Sender<Resolved>();
    auto got = co_await rx.receive();
    // Cancelling ends the timer's wait without a send once the lookup has answered.
    timer->cancel();
    if (!got) co_return Resolved{true, {}, {}};
    co_return std::move(*got);
}

template <class Stream>
rt::Task<Result> exchange(Stream& stream, HttpRequest& req, const Url& url, const Failure& fail) {
    // Request.
    http::request<http::string_body> r;
    // A method Beast does not know is sent as its text.
    auto verb = http::string_to_verb(req.method);
    if (verb == http::verb::unknown)
        r.method_string(req.method);
    else
        r.method(verb);
    r.target(url.target);
    r.version(11);
    r.set(http::field::host, url.host_header);
    for (const auto& h : req.headers) r.set(h.name, h.value);
    r.body() = std::move(req.body);
    r.prepare_payload();
    // An empty body on POST, PUT or PATCH is sent with an explicit Content-Length of 0.
    if (r.body().empty() && (verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch))
        r.set(http::field::content_length, "0");

    auto [wec, wn] = co_await http::async_write(stream, r, use_tuple);
    (void)wn;
    if (wec) {
        rethrow_abort(wec);
        co_return fail("error sending request", cause_of(wec));
    }

    // Head of the answer.
    beast::flat_buffer buf;
    // Interim answers (1xx other than 101) may come before the real one: each is skipped with a
    // parser of its own.
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
        parser.emplace();
        // The head is read without a body limit: the parser would refuse an announced length
        // above the limit before anyone sees the status, and an answer whose body is left unread
        // must not fail for its size. The limit applies once the body is wanted.
        parser->body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(stream, buf, *parser, use_tuple);
        (void)hn;
        if (hec) {
            rethrow_abort(hec);
            co_return fail("error sending request", cause_of(hec));
        }
        unsigned status = parser->get().result_int();
        // Any final status ends the loop, and so does 101; other 1xx answers are interim and read
        // past, e.g. 100 loops again and 200 breaks.
        if (status < 100 || status > 199 || status == 101) break;
    }
    auto& p = *parser;
    HttpResponse out;
    out.status = p.get().result_int();
    if (auto cl = p.content_length()) out.content_length = *cl;
    // Each header field is copied in order; none is marked sensitive.
    for (const auto& f : p.get())
        out.headers.push_back(HttpHeader{std::string(f.name_string()), std::string(f.value()), false});
    // When the caller declines the body, the head alone is returned, with `body_read` false and an
    // empty body.
    if (req.want_body && !req.want_body(HttpHead{out.status, out.content_length})) co_return out;
    if (req.body_limit) {
        // An announced length above the limit fails before any body byte is read; a body with no
        // announced length is bounded by the parser's limit set next.
        if (out.content_length && *out.content_length > *req.body_limit)
            co_return fail("error reading response body", cause_of(http::error::body_limit));
        p.body_limit(*req.body_limit);
    }

    // Body.
    std::vector<char> chunk(64 * 1024);
    while (!p.is_done()) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        auto [bec, bn] = co_await http::async_read(stream, buf, p, use_tuple);
        (void)bn;
        // need_buffer only means the buffer is full; the loop hands it over and offers it again.
        if (bec == http::error::need_buffer) bec = {};
        if (bec) {
            rethrow_abort(bec);
            co_return fail("error reading response body", cause_of(bec));
        }
        std::size_t got = chunk.size() - p.get().body().size;
        // A read can end without body bytes, e.g. after a chunk header; nothing is passed on then.
        if (got == 0) continue;
        std::string_view piece(chunk.data(), got);
        if (req.on_chunk) {
            auto take = req.on_chunk(piece);
            // The receiver's task is awaited before the next read, so the piece, which points into
            // the buffer, stays valid until it has finished.
            if (!co_await std::move(take)) co_return fail("error reading response body", "stopped by the receiver");
        } else {
            out.body.append(piece);
        }
    }
    // Set only once the parser reports the whole body read.
    out.body_read = true;
    co_return out;
}

rt::Task<Result> request_impl(HttpRequest req, Failure fail) {
    auto url = parse_url(req.url);
    if (!url) co_return fail("error building request", "invalid URL: " + url.error());
    // Headers are checked before any network step; the error names the header but never shows its
    // value.
    for (const auto& h : req.headers) {
        const bool ok = text::valid_header_name(h.name) && text::valid_header_value(h.value);
        // The header's value is never shown, only its name.
        if (!ok) co_return fail("error building request", "invalid header value for " + (h.name.empty() ? std::string("a header") : "\"" + h.name + "\""));
    }
    // One deadline bounds everything: the lookup receives it, and the stream expiry set from it
    // bounds connect, handshake, write and reads.
    auto deadline = rt::Clock::now() + req.timeout;
    auto ex = co_await asio::this_coro::executor;

    SharedContext ctx;
    if (url->tls) {
        auto op = client_context(req.roots_pem);
        auto made = co_await std::move(op);
        if (!made) co_return fail("error building request", made.error());
        ctx = std::move(*made);
    }

    auto lookup = resolve(url->host, url->port, deadline);
    Resolved resolved = co_await std::move(lookup);
    if (resolved.timed_out) co_return fail("error sending request", "operation timed out");
    if (resolved.ec) {
        rethrow_abort(resolved.ec);
        co_return fail("error sending request", "name lookup failed: " + resolved.ec.message());
    }

    if (!url->tls) {
        beast::tcp_stream stream(ex);
        // The stream's expiry makes a step past the deadline fail with a time-out, which cause_of
        // reports as "operation timed out".
        stream.expires_at(deadline);
        auto connecting = connect_cloexec(stream, resolved.results);
        auto cec = co_await std::move(connecting);
        if (cec) {
            rethrow_abort(cec);
            co_return fail("error sending request", cause_of(cec));
        }
        auto op = exchange(stream, req, *url, fail);
        auto res = co_await std::move(op);
        error_code ignored;
        // A failed shutdown is ignored; the result is already settled.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return res;
    }

    beast::ssl_stream<beast::tcp_stream> stream(ex, *ctx);
    beast::get_lowest_layer(stream).expires_at(deadline);
    // The URL's host name is set on the TLS session before connecting, so it is in place for the
    // handshake.
    if (auto named = set_peer_name(stream.native_handle(), url->host); !named)
        co_return fail("error building request", named.error());
    auto connecting = connect_cloexec(beast::get_lowest_layer(stream), resolved.results);
    auto cec = co_await std::move(connecting);
    if (cec) {
        rethrow_abort(cec);
        co_return fail("error sending request", cause_of(cec));
    }
    auto [tec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tec) {
        rethrow_abort(tec);
        // tls_failure_text builds the cause from the TLS session together with the handshake
        // error.
        co_return fail("error sending request", tls_failure_text(stream.native_handle(), cause_of(tec)));
    }
    auto op = exchange(stream, req, *url, fail);
    auto res = co_await std::move(op);
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return res;
}

}  // namespace

// Turns exceptions from anywhere in the request into error texts, except operation_aborted, which
// is rethrown so the calling task ends.
rt::Task<Result> http_request(HttpRequest req) {
    Failure fail{printable_url(req.url)};
    try {
        auto op = request_impl(std::move(req), fail);
        co_return co_await std::move(op);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return fail("error sending request", e.code().message());
    } catch (const std::bad_alloc&) {
        co_return fail("error sending request", "out of memory");
    } catch (const std::exception& e) {
        co_return fail("error sending request", e.what());
    }
}

}  // namespace net
