// The relay task on Boost.Beast: the one translation unit with the WebSocket client (TCP or TLS).
//
// Everything of one task runs on the task's strand: the main loop, the frame reader of the current
// connection, the command forwarder and the timers. The main loop waits on one channel (`Input`)
// into which the others post; a Beast read cannot be cancelled without tearing the stream down, so
// it runs in a coroutine of its own and the main loop drops a connection by closing its socket.
// Every post carries the epoch of the connection (or back-off wait) it belongs to, so late posts
// of an old connection are ignored.
#include "relay/relay.hpp"
#include "net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <random>

namespace relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadMessageMax = 4 << 20;
// After a failed write, how long the reader gets to report how the connection ended. A write
// fails, for one, once the relay's close frame has been read: its code decides between stopping
// and reconnecting, and the reader posts it just after.
constexpr auto kReaderGrace = std::chrono::seconds(1);

// One thing for the main loop to handle.
struct Input {
    enum class Kind { Command, CommandsClosed, Read, PingTick, PongDue, ReaderDue, Wake };
    Kind kind = Kind::Wake;
    std::uint64_t epoch = 0;
    std::optional<protocol::RelayCommand> command;
    Incoming read;
};

template <class Ws>
struct Conn {
    template <class... A>
    explicit Conn(A&&... a) : ws(std::forward<A>(a)...) {}
    Ws ws;
    // Drops the connection without a close frame; a pending read ends with an error.
    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }
};

// What one connection attempt came to.
enum class Outcome { Failed, Lost, ChannelClosed, Stopped };

struct Ctx {
    std::string address;
    std::string protocols;
    EventSink emit;
    std::string roots_pem;
    RelayTimings timings;
    std::optional<WsAddress> parsed;
    std::shared_ptr<rt::Receiver<protocol::RelayCommand>> commands;
    rt::Sender<Input> pump_tx;
    rt::Receiver<Input> pump_rx;
    std::shared_ptr<asio::cancellation_signal> forwarder_stop = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<ssl::context> tls;  // built at the first wss attempt
    bool tls_tried = false;
    bool commands_closed = false;
    std::uint64_t epoch = 0;
    std::uint32_t attempt = 0;
    std::uint16_t stop_code = 0;
    std::function<void()> close_current;

    Ctx() {
        auto [tx, rx] = rt::channel<Input>();
        pump_tx = std::move(tx);
        pump_rx = std::move(rx);
    }
    // Runs on the strand when the task ends, however it ends: the connection and the forwarder go
    // (the forwarder then drops the receiving end of the command channel).
    ~Ctx() {
        if (close_current) close_current();
        forwarder_stop->emit(asio::cancellation_type::terminal);
    }
    void status(host::RelayStatus s) const { emit(RelayEvent{RelayEvent::Status{s}}); }
};

rt::Task<void> forward_commands(std::shared_ptr<rt::Receiver<protocol::RelayCommand>> commands, rt::Sender<Input> pump) {
    for (;;) {
        auto c = co_await commands->receive();
        if (!c) {
            pump.send(Input{Input::Kind::CommandsClosed, 0, std::nullopt, {}});
            co_return;
        }
        pump.send(Input{Input::Kind::Command, 0, std::move(c), {}});
    }
}

template <class Ws>
rt::Task<void> read_frames(std::shared_ptr<Conn<Ws>> conn, rt::Sender<Input> pump, std::uint64_t epoch) {
    for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await conn->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        Input in{Input::Kind::Read, epoch, std::nullopt, {}};
        if (ec) {
            if (ec == websocket::error::closed) {
                in.read.kind = Incoming::Kind::Close;
                auto code = conn->ws.reason().code;
                in.read.close_code = code == websocket::close_code::none ? 1006 : code;
            } else {
                in.read.kind = Incoming::Kind::End;
            }
            pump.send(std::move(in));
            co_return;
        }
        auto data = buf.cdata();
        auto* p = static_cast<const char*>(data.data());
        if (conn->ws.got_text()) {
            in.read.kind = Incoming::Kind::Text;
            in.read.text.assign(p, data.size());
        } else {
            in.read.kind = Incoming::Kind::Binary;
            in.read.bytes.assign(reinterpret_cast<const std::uint8_t*>(p),
                                 reinterpret_cast<const std::uint8_t*>(p) + data.size());
        }
        (void)n;
        pump.send(std::move(in));
    }
}

void arm(asio::steady_timer& timer, Clock::time_point at, const rt::Sender<Input>& pump, Input::Kind kind,
         std::uint64_t epoch) {
    timer.expires_at(at);
    timer.async_wait([pump, kind, epoch](const boost::system::error_code& ec) {
        if (!ec) pump.send(Input{kind, epoch, std::nullopt, {}});
    });
}

// Drops every command queued so far (in the command channel and already forwarded).
void discard_queued(Ctx& ctx) {
    while (ctx.commands->try_receive()) {
    }
    while (auto in = ctx.pump_rx.try_receive())
        if (in->kind == Input::Kind::CommandsClosed) ctx.commands_closed = true;
}

rt::Task<bool> aborted() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

template <class Ws>
std::shared_ptr<Conn<Ws>> make_conn(rt::Executor ex, Ctx& ctx) {
    if constexpr (std::is_same_v<Ws, TlsWs>)
        return std::make_shared<Conn<Ws>>(ex, *ctx.tls);
    else
        return std::make_shared<Conn<Ws>>(ex);
}

// Steps 2 to 7: one connection attempt and, when it succeeds, the connection's life.
template <class Ws>
rt::Task<Outcome> connect_and_serve(Ctx& ctx) {
    auto ex = co_await asio::this_coro::executor;
    const WsAddress& a = *ctx.parsed;
    const std::uint64_t epoch = ++ctx.epoch;
    auto conn = make_conn<Ws>(ex, ctx);
    std::weak_ptr<Conn<Ws>> weak = conn;
    ctx.close_current = [weak] {
        if (auto c = weak.lock()) c->close();
    };

    bool connected = false;
    try {
        tcp::resolver resolver(ex);
        auto endpoints = co_await resolver.async_resolve(a.host, a.port, asio::use_awaitable);
        co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, asio::use_awaitable);
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            if (net::set_peer_name(conn->ws.next_layer().native_handle(), a.host)) {
                co_await conn->ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
                connected = true;
            }
        } else {
            connected = true;
        }
        if (connected) {
            connected = false;
            conn->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                                websocket::stream_base::none(), false});
            conn->ws.set_option(websocket::stream_base::decorator(
                [protocols = ctx.protocols](websocket::request_type& req) {
                    req.set(http::field::sec_websocket_protocol, protocols);
                    req.set(http::field::user_agent, "velmor-host");
                }));
            conn->ws.read_message_max(kReadMessageMax);
            conn->ws.auto_fragment(false);
            websocket::response_type answer;
            co_await conn->ws.async_handshake(answer, a.host_header, a.target, asio::use_awaitable);
            std::vector<std::string> tokens;
            for (const auto& field : answer)
                if (field.name() == http::field::sec_websocket_protocol) tokens.emplace_back(field.value());
            connected = answer_accepts(ctx.protocols, tokens);
        }
    } catch (const boost::system::system_error&) {
        connected = false;
    }
    if (co_await aborted()) throw boost::system::system_error(asio::error::operation_aborted);
    if (!connected) {
        conn->close();
        co_return Outcome::Failed;
    }

    // Connected: what was queued until now is never sent.
    discard_queued(ctx);
    co_await asio::post(ex, asio::use_awaitable);  // lets a command already on its way arrive
    discard_queued(ctx);
    if (ctx.commands_closed) {
        conn->close();
        co_return Outcome::ChannelClosed;
    }
    ctx.attempt = 0;
    ctx.status(host::RelayStatus::Online);
    asio::co_spawn(ex, read_frames<Ws>(conn, ctx.pump_tx, epoch), [](std::exception_ptr) {});

    asio::steady_timer ping_timer(ex), pong_timer(ex), reader_timer(ex);
    bool broken = false;  // a write failed: nothing more is sent, the reader's last word awaited
    auto next_ping = Clock::now() + ctx.timings.ping_every;
    arm(ping_timer, next_ping, ctx.pump_tx, Input::Kind::PingTick, epoch);
    std::optional<Clock::time_point> pong_deadline;

    for (;;) {
        auto in = co_await ctx.pump_rx.receive();
        if (!in) break;
        bool write_failed = false;
        switch (in->kind) {
        case Input::Kind::Command: {
            if (broken) break;
            try {
                auto& cmd = in->command->value;
                if (auto* t = std::get_if<protocol::RelayCommand::Text>(&cmd)) {
                    conn->ws.text(true);
                    co_await conn->ws.async_write(asio::buffer(t->text), asio::use_awaitable);
                } else {
                    auto& b = std::get<protocol::RelayCommand::Binary>(cmd);
                    conn->ws.binary(true);
                    co_await conn->ws.async_write(asio::buffer(b.bytes), asio::use_awaitable);
                }
            } catch (const boost::system::system_error&) {
                write_failed = true;
            }
            break;
        }
        case Input::Kind::CommandsClosed:
            ctx.commands_closed = true;
            conn->close();
            co_return Outcome::ChannelClosed;
        case Input::Kind::PingTick: {
            if (in->epoch != epoch || broken) break;
            try {
                conn->ws.text(true);
                co_await conn->ws.async_write(asio::buffer(protocol::PING), asio::use_awaitable);
            } catch (const boost::system::system_error&) {
                write_failed = true;
                break;
            }
            auto now = Clock::now();
            if (!pong_deadline) {
                pong_deadline = now + ctx.timings.pong_within;
                arm(pong_timer, *pong_deadline, ctx.pump_tx, Input::Kind::PongDue, epoch);
            }
            next_ping += ctx.timings.ping_every;
            if (next_ping <= now) next_ping = now + ctx.timings.ping_every;
            arm(ping_timer, next_ping, ctx.pump_tx, Input::Kind::PingTick, epoch);
            break;
        }
        case Input::Kind::PongDue:
            if (in->epoch != epoch || !pong_deadline || broken) break;
            if (Clock::now() >= *pong_deadline) {
                conn->close();
                co_return Outcome::Lost;
            }
            arm(pong_timer, *pong_deadline, ctx.pump_tx, Input::Kind::PongDue, epoch);
            break;
        case Input::Kind::Read: {
            if (in->epoch != epoch) break;
            auto r = react(in->read);
            switch (r.kind) {
            case Reaction::Kind::Ignore:
                break;
            case Reaction::Kind::Pong:
                pong_deadline.reset();
                pong_timer.cancel();
                break;
            case Reaction::Kind::Post:
                ctx.emit(std::move(*r.event));
                break;
            case Reaction::Kind::Stop:
                conn->close();
                ctx.stop_code = r.code;
                co_return Outcome::Stopped;
            case Reaction::Kind::Reconnect:
                conn->close();
                co_return Outcome::Lost;
            }
            break;
        }
        case Input::Kind::ReaderDue:
            if (in->epoch != epoch) break;
            conn->close();
            co_return Outcome::Lost;
        case Input::Kind::Wake:
            break;
        }
        if (write_failed) {
            if (co_await aborted()) throw boost::system::system_error(asio::error::operation_aborted);
            broken = true;
            ping_timer.cancel();
            pong_timer.cancel();
            arm(reader_timer, Clock::now() + kReaderGrace, ctx.pump_tx, Input::Kind::ReaderDue, epoch);
        }
    }
    conn->close();
    co_return Outcome::Lost;
}

rt::Task<Outcome> attempt_once(Ctx& ctx) {
    if (!ctx.parsed || !valid_header_value(ctx.protocols)) co_return Outcome::Failed;
    if (!ctx.parsed->tls) co_return co_await connect_and_serve<PlainWs>(ctx);
    if (!ctx.tls_tried) {
        ctx.tls_tried = true;
        auto made = net::make_client_context(ctx.roots_pem);
        if (made) ctx.tls = std::make_shared<ssl::context>(std::move(*made));
    }
    if (!ctx.tls) co_return Outcome::Failed;
    co_return co_await connect_and_serve<TlsWs>(ctx);
}

}  // namespace

rt::Task<void> run_relay_task(std::string address, std::string protocols,
                              rt::Receiver<protocol::RelayCommand> commands, EventSink emit,
                              std::string roots_pem, RelayTimings timings) {
    auto ex = co_await asio::this_coro::executor;
    Ctx ctx;
    ctx.address = std::move(address);
    ctx.protocols = std::move(protocols);
    ctx.emit = std::move(emit);
    ctx.roots_pem = std::move(roots_pem);
    ctx.timings = timings;
    ctx.parsed = parse_ws_address(ctx.address);
    ctx.commands = std::make_shared<rt::Receiver<protocol::RelayCommand>>(std::move(commands));
    asio::co_spawn(ex, forward_commands(ctx.commands, ctx.pump_tx),
                   asio::bind_cancellation_slot(ctx.forwarder_stop->slot(),
                                                [keep = ctx.forwarder_stop](std::exception_ptr) {}));
    std::mt19937_64 rng{std::random_device{}()};

    ctx.status(host::RelayStatus::Connecting);
    for (;;) {
        auto outcome = co_await attempt_once(ctx);
        if (outcome == Outcome::Stopped) {
            ctx.status(stop_status(ctx.stop_code));
            co_return;
        }
        ctx.status(host::RelayStatus::Offline);
        auto delay = backoff_delay(ctx.timings, ctx.attempt, rng());
        if (ctx.attempt < UINT32_MAX) ++ctx.attempt;
        if (ctx.commands_closed) co_return;

        asio::steady_timer wake(ex);
        const std::uint64_t epoch = ++ctx.epoch;
        arm(wake, Clock::now() + delay, ctx.pump_tx, Input::Kind::Wake, epoch);
        for (;;) {
            auto in = co_await ctx.pump_rx.receive();
            if (!in || in->kind == Input::Kind::CommandsClosed) co_return;
            if (in->kind == Input::Kind::Wake && in->epoch == epoch) break;
            // A command meanwhile is dropped; late posts of the old connection are ignored.
        }
    }
}

RelayLink start_relay_link(rt::Executor ex, std::string_view relay_url, std::string_view room_id,
                           std::string_view secret, std::string roots_pem, EventSink emit, RelayTimings timings) {
    auto [tx, rx] = rt::channel<protocol::RelayCommand>();
    auto task = rt::spawn(ex, run_relay_task(websocket_address(relay_url, room_id), subprotocol_value(secret),
                                             std::move(rx), std::move(emit), std::move(roots_pem), timings));
    return RelayLink{std::move(tx), rt::ScopedTask(std::move(task))};
}

}  // namespace relay
