// The relay task on Boost.Beast: the one translation unit with the WebSocket client (TCP or TLS).
//
// The task is three pieces, in the way the stream itself is layered:
//  - `connect` resolves, connects, runs TLS and the upgrade within one time limit, and gives a
//    `Connection` or the reason there is none;
//  - `Heartbeat` owns the two deadlines of a connection: the next "ping" and the pong deadline;
//  - `serve` runs one connection: it waits on one channel of `Input`s, and each kind of input is
//    one handler of `Session`.
//
// Everything of one task runs on the task's strand: the serve loop, the frame reader, the writes,
// the command forwarder and the timers. Nothing waits on the network in the serve loop itself:
// the reader hands what the host wants straight to the host's sink and posts only what ends or
// keeps the connection (a pong, a close, a bye); commands go from the forwarder straight into the
// connection's write queue. A Beast read cannot be cancelled without tearing the stream down, so
// the task drops a connection by closing its socket. Every post carries the epoch of the connection
// (or back-off wait) it belongs to, so late posts of an old connection are ignored.
#include "relay/relay.hpp"
#include "net/connect.hpp"
#include "net/tls.hpp"
#include "rt/log.hpp"
#include "text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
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
using beast::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A message is read this much at a time at most, so that an overlong one never stands whole.
constexpr std::size_t kReadPiece = 64 << 10;
// What a queued command costs beyond its bytes, so that many small ones count too.
constexpr std::size_t kQueuedOverhead = 64;
// After a failed write, how long the reader gets to report how the connection ended. A write
// fails, for one, once the relay's close frame has been read: its code decides between stopping
// and reconnecting, and the reader posts it just after.
constexpr auto kReaderGrace = std::chrono::seconds(1);

// One thing for the serve loop (or the back-off wait) to handle.
struct Input {
    enum class Kind {
        CommandsClosed,  // the host dropped its end of the command channel
        Reaction,        // the reader's word that is not for the host: a pong, a stop, a loss
        PingTick,
        PongDue,
        WriteFailed,  // a write ended with an error
        Backlog,      // a write took longer than the pong window, or the queue passed its bound
        ReaderDue,    // the reader said nothing within its grace after a failed write
        Wake,         // the back-off has passed
    };
    Kind kind = Kind::Wake;
    std::uint64_t epoch = 0;
    Reaction reaction;
};

rt::Task<bool> aborted() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

void arm(asio::steady_timer& timer, Clock::time_point at, const rt::Sender<Input>& pump, Input::Kind kind,
         std::uint64_t epoch) {
    timer.expires_at(at);
    timer.async_wait([pump, kind, epoch](const error_code& ec) {
        if (!ec) pump.send(Input{kind, epoch, {}});
    });
}

std::size_t queued_cost(const protocol::RelayCommand& c) {
    if (auto* t = std::get_if<protocol::RelayCommand::Text>(&c.value)) return t->text.size() + kQueuedOverhead;
    return std::get<protocol::RelayCommand::Binary>(c.value).bytes.size() + kQueuedOverhead;
}

// ---------------------------------------------------------------------------------------------
// One connection: the stream, its write queue, and where its reader and writer report. Shared by
// the serve loop, the reader and each pending write.

template <class Ws>
struct Connection : std::enable_shared_from_this<Connection<Ws>> {
    template <class... A>
    Connection(std::uint64_t epoch, rt::Sender<Input> pump, EventSink emit, std::chrono::milliseconds write_within,
               rt::Executor ex, A&&... a)
        : ws(ex, std::forward<A>(a)...), epoch(epoch), pump(std::move(pump)), emit(std::move(emit)),
          write_within(write_within), write_limit(ex) {}

    Ws ws;
    const std::uint64_t epoch;
    const rt::Sender<Input> pump;
    const EventSink emit;
    const std::chrono::milliseconds write_within;
    bool live = true;     // false once dropped: nothing more is reported
    bool broken = false;  // nothing more is written (a write failed, or the relay fell behind)
    std::deque<protocol::RelayCommand> queue;  // the front one is being written while `writing`
    std::size_t queued = 0;                    // their cost
    bool writing = false;
    std::uint64_t writes = 0;  // writes started, to match the limit timer with its write
    asio::steady_timer write_limit;

    // Drops the connection without a close frame; pending reads and writes end with an error.
    void close() {
        live = false;
        write_limit.cancel();
        error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }
    // Queues one frame; a queue past its bound counts as a relay that does not read.
    void write(protocol::RelayCommand command) {
        if (!live || broken) return;
        queued += queued_cost(command);
        if (queued > QUEUED_BYTES_MOST) return fail(Input::Kind::Backlog);
        queue.push_back(std::move(command));
        if (!writing) write_front();
    }

private:
    void write_front() {
        writing = true;
        const auto n = ++writes;
        write_limit.expires_after(write_within);
        write_limit.async_wait([weak = this->weak_from_this(), n](const error_code& ec) {
            auto self = weak.lock();
            if (!ec && self && self->writing && self->writes == n) self->fail(Input::Kind::Backlog);
        });
        auto done = [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); };
        auto& front = queue.front().value;
        if (auto* t = std::get_if<protocol::RelayCommand::Text>(&front)) {
            ws.text(true);
            ws.async_write(asio::buffer(t->text), std::move(done));
        } else {
            ws.binary(true);
            ws.async_write(asio::buffer(std::get<protocol::RelayCommand::Binary>(front).bytes), std::move(done));
        }
    }
    void written(const error_code& ec) {
        writing = false;
        queued -= queued_cost(queue.front());
        queue.pop_front();
        if (ec) return fail(Input::Kind::WriteFailed);
        if (!queue.empty() && !broken) return write_front();
        write_limit.cancel();
    }
    void fail(Input::Kind kind) {
        if (broken) return;
        broken = true;
        if (live) pump.send(Input{kind, epoch, {}});
    }
};

// The reader of one connection: what the host wants goes straight to its sink; a pong, a stop or
// the end go to the serve loop, and the reader ends after the last two.
template <class Ws>
rt::Task<void> read_frames(std::shared_ptr<Connection<Ws>> c) {
    // Room for the longest message kept and one more piece: a message is read straight into it a
    // piece at a time (Beast reads a dynamic buffer 1,536 bytes at a time), and the pieces of an
    // overlong one overwrite each other.
    std::vector<char> msg(MESSAGE_BYTES_MOST + kReadPiece);
    for (;;) {
        // The next message, whole when it is at most MESSAGE_BYTES_MOST long; the bytes of a longer
        // one are dropped piece by piece as they arrive, and only its length is kept.
        error_code ec;
        std::uint64_t n = 0;
        std::size_t used = 0;
        bool too_long = false;
        do {
            auto [pec, got] = co_await c->ws.async_read_some(asio::buffer(msg.data() + used, msg.size() - used), use_tuple);
            ec = pec;
            n += got;
            used += got;
            if (n > MESSAGE_BYTES_MOST) {
                too_long = true;
                used = 0;
            }
        } while (!ec && !c->ws.is_message_done());
        Incoming in;
        if (ec == websocket::error::closed) {
            in.kind = Incoming::Kind::Close;
            auto code = c->ws.reason().code;
            in.close_code = code == websocket::close_code::none ? 1006 : code;
        } else if (!ec && too_long) {
            in.kind = Incoming::Kind::TooLong;
            in.length = n;
        } else if (!ec) {
            const char* p = msg.data();
            if (c->ws.got_text()) {
                in.kind = Incoming::Kind::Text;
                in.text.assign(p, used);
            } else {
                in.kind = Incoming::Kind::Binary;
                in.bytes.assign(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + used);
            }
        }
        auto r = react(in);
        if (!r.note.empty()) rt::log_line(r.note_kind, std::move(r.note));
        if (!c->live) co_return;
        if (r.kind == Reaction::Kind::Post) {
            c->emit(std::move(*r.event));
        } else if (r.kind != Reaction::Kind::Ignore) {
            const bool last = r.kind != Reaction::Kind::Pong;
            c->pump.send(Input{Input::Kind::Reaction, c->epoch, std::move(r)});
            if (last) co_return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The task's state across connections

// What one connection attempt came to.
enum class Outcome { Failed, Lost, ChannelClosed, Stopped };

// Where the command forwarder hands commands: the current connection's write queue while online,
// nowhere (the command is dropped) otherwise.
struct Route {
    std::function<void(protocol::RelayCommand)> to;
};

struct Ctx {
    std::string address;
    std::string protocols;
    EventSink emit;
    std::string roots_pem;
    RelayTimings timings;
    std::optional<WsAddress> parsed;
    std::shared_ptr<rt::Receiver<protocol::RelayCommand>> commands;
    std::shared_ptr<Route> route = std::make_shared<Route>();
    rt::Sender<Input> pump_tx;
    rt::Receiver<Input> pump_rx;
    std::shared_ptr<asio::cancellation_signal> forwarder_stop = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<ssl::context> tls;  // the program's context for the roots, at the first wss attempt
    bool tls_tried = false;
    bool commands_closed = false;
    std::uint64_t epoch = 0;
    std::uint32_t attempt = 0;
    std::uint16_t stop_code = 0;

    Ctx() {
        auto [tx, rx] = rt::channel<Input>();
        pump_tx = std::move(tx);
        pump_rx = std::move(rx);
    }
    // Runs on the strand when the task ends, however it ends: the forwarder goes and drops the
    // receiving end of the command channel. (The connection, if any, went with its session.)
    ~Ctx() { forwarder_stop->emit(asio::cancellation_type::terminal); }
    void status(LinkStatus s, std::uint16_t code = 0) const { emit(RelayEvent{RelayEvent::Status{s, code}}); }
};

rt::Task<void> forward_commands(std::shared_ptr<rt::Receiver<protocol::RelayCommand>> commands,
                                std::shared_ptr<Route> route, rt::Sender<Input> pump) {
    for (;;) {
        auto c = co_await commands->receive();
        if (!c) {
            pump.send(Input{Input::Kind::CommandsClosed, 0, {}});
            co_return;
        }
        if (route->to) route->to(std::move(*c));
    }
}

// Drops every command queued so far (in the command channel and already on its way), and every
// input of an earlier epoch.
rt::Task<void> discard_queued(Ctx& ctx) {
    auto drain = [&ctx] {
        while (ctx.commands->try_receive()) {
        }
        while (auto in = ctx.pump_rx.try_receive())
            if (in->kind == Input::Kind::CommandsClosed) ctx.commands_closed = true;
    };
    drain();
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);  // lets a command already on its way arrive
    drain();
}

// ---------------------------------------------------------------------------------------------
// Connecting

// The time limit of one connection attempt: when it passes, the name lookup is cancelled and the
// socket closed, which ends the pending step with an error.
template <class Ws>
class AttemptLimit {
public:
    AttemptLimit(rt::Executor ex, std::chrono::milliseconds within, std::weak_ptr<Connection<Ws>> c)
        : resolver(ex), timer_(ex) {
        timer_.expires_after(within);
        timer_.async_wait([st = state_, this, c](const error_code& ec) {
            if (ec || st->done) return;
            st->expired = true;
            resolver.cancel();
            if (auto conn = c.lock()) conn->close();
        });
    }
    ~AttemptLimit() {
        state_->done = true;
        timer_.cancel();
    }
    bool expired() const { return state_->expired; }
    tcp::resolver resolver;

private:
    struct State {
        bool done = false, expired = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer timer_;
};

template <class Ws>
std::shared_ptr<Connection<Ws>> make_connection(rt::Executor ex, Ctx& ctx) {
    const std::uint64_t epoch = ++ctx.epoch;
    if constexpr (std::is_same_v<Ws, TlsWs>)
        return std::make_shared<Connection<Ws>>(epoch, ctx.pump_tx, ctx.emit, ctx.timings.pong_within, ex, *ctx.tls);
    else
        return std::make_shared<Connection<Ws>>(epoch, ctx.pump_tx, ctx.emit, ctx.timings.pong_within, ex);
}

// Tries each address in turn on a close-on-exec socket, and sends without Nagle's delay: every
// command is a small frame of its own that should leave at once.
template <class Ws>
rt::Task<error_code> connect_tcp(Ws& ws, const tcp::resolver::results_type& endpoints) {
    auto& stream = beast::get_lowest_layer(ws);
    error_code ec = co_await net::connect_cloexec(stream, endpoints);
    if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
    co_return ec;
}

template <class Ws>
rt::Task<error_code> tls_handshake(Ws& ws, const std::string& host) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        if (!net::set_peer_name(ws.next_layer().native_handle(), host)) co_return asio::error::invalid_argument;
        auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        co_return ec;
    } else {
        co_return error_code{};
    }
}

// The upgrade, offering `protocols`; an answer that does not name one offered token refuses it.
template <class Ws>
rt::Task<error_code> upgrade(Ws& ws, const std::string& protocols, const WsAddress& a) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, protocols);
        req.set(http::field::user_agent, "velmor-host");
    }));
    // An overlong message is dropped piece by piece by the reader, with the connection kept.
    ws.read_message_max(0);
    ws.auto_fragment(false);
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, a.host_header, a.target, use_tuple);
    if (ec) co_return ec;
    std::vector<std::string> tokens;
    for (const auto& field : answer)
        if (field.name() == http::field::sec_websocket_protocol) tokens.emplace_back(field.value());
    if (!answer_accepts(protocols, tokens)) co_return websocket::error::upgrade_declined;
    co_return error_code{};
}

// One connection attempt: a connection through its upgrade, or why there is none.
template <class Ws>
rt::Task<std::expected<std::shared_ptr<Connection<Ws>>, error_code>> connect(Ctx& ctx) {
    auto ex = co_await asio::this_coro::executor;
    const WsAddress& a = *ctx.parsed;
    auto c = make_connection<Ws>(ex, ctx);
    AttemptLimit<Ws> limit(ex, ctx.timings.connect_within, c);
    auto [ec, endpoints] = co_await limit.resolver.async_resolve(a.host, a.port, use_tuple);
    if (!ec) ec = co_await connect_tcp(c->ws, endpoints);
    if (!ec) ec = co_await tls_handshake(c->ws, a.host);
    if (!ec) ec = co_await upgrade(c->ws, ctx.protocols, a);
    if (limit.expired()) ec = asio::error::timed_out;
    if (!ec) co_return c;
    c->close();
    co_return std::unexpected(ec);
}

// ---------------------------------------------------------------------------------------------
// The heartbeat

// The text heartbeat of one connection: a "ping" every ping_every from the connection's start, and
// a pong deadline that counts from the first unanswered ping. Its timers post PingTick and
// PongDue; the serve loop calls back here when they arrive.
class Heartbeat {
public:
    Heartbeat(rt::Executor ex, const RelayTimings& t, rt::Sender<Input> pump, std::uint64_t epoch)
        : t_(t), pump_(std::move(pump)), epoch_(epoch), ping_(ex), pong_(ex) {}

    void start() {
        next_ping_ = Clock::now() + t_.ping_every;
        arm(ping_, next_ping_, pump_, Input::Kind::PingTick, epoch_);
    }
    // A "ping" went out: the pong deadline unless one is set, and the next tick.
    void pinged() {
        auto now = Clock::now();
        if (!pong_deadline_) {
            pong_deadline_ = now + t_.pong_within;
            arm(pong_, *pong_deadline_, pump_, Input::Kind::PongDue, epoch_);
        }
        next_ping_ += t_.ping_every;
        if (next_ping_ <= now) next_ping_ = now + t_.ping_every;
        arm(ping_, next_ping_, pump_, Input::Kind::PingTick, epoch_);
    }
    void ponged() {
        pong_deadline_.reset();
        pong_.cancel();
    }
    // The pong timer fired: whether the deadline has passed (a pong may have moved it meanwhile).
    bool overdue() {
        if (!pong_deadline_) return false;
        if (Clock::now() >= *pong_deadline_) return true;
        arm(pong_, *pong_deadline_, pump_, Input::Kind::PongDue, epoch_);
        return false;
    }
    void stop() {
        pong_deadline_.reset();
        ping_.cancel();
        pong_.cancel();
    }

private:
    const RelayTimings t_;
    const rt::Sender<Input> pump_;
    const std::uint64_t epoch_;
    asio::steady_timer ping_, pong_;
    Clock::time_point next_ping_{};
    std::optional<Clock::time_point> pong_deadline_;
};

// ---------------------------------------------------------------------------------------------
// Serving one connection

using Step = std::optional<Outcome>;  // nothing: the connection goes on

template <class Ws>
class Session {
public:
    Session(rt::Executor ex, Ctx& ctx, std::shared_ptr<Connection<Ws>> c)
        : ctx_(ctx), c_(std::move(c)), heart_(ex, ctx.timings, ctx.pump_tx, c_->epoch), reader_due_(ex) {}
    // However the session ends, commands stop going to its connection, and the connection goes.
    ~Session() {
        ctx_.route->to = nullptr;
        c_->close();
    }

    void begin(rt::Executor ex) {
        ctx_.attempt = 0;
        ctx_.status(LinkStatus::Online);
        ctx_.route->to = [weak = std::weak_ptr<Connection<Ws>>(c_)](protocol::RelayCommand command) {
            if (auto c = weak.lock()) c->write(std::move(command));
        };
        asio::co_spawn(ex, read_frames<Ws>(c_), [](std::exception_ptr) {});
        heart_.start();
    }
    Step on_ping_tick() {
        if (c_->broken) return {};
        c_->write(protocol::RelayCommand::text(std::string(protocol::PING)));
        heart_.pinged();
        return {};
    }
    Step on_pong_due() {
        if (heart_.overdue()) return Outcome::Lost;
        return {};
    }
    Step on_reaction(const Reaction& r) {
        switch (r.kind) {
        case Reaction::Kind::Pong:
            heart_.ponged();
            return {};
        case Reaction::Kind::Stop:
            ctx_.stop_code = r.code;
            return Outcome::Stopped;
        default:
            return Outcome::Lost;
        }
    }
    // Nothing more is sent; the reader gets a moment to tell how the connection ended.
    Step on_write_failed() {
        heart_.stop();
        arm(reader_due_, Clock::now() + kReaderGrace, ctx_.pump_tx, Input::Kind::ReaderDue, c_->epoch);
        return {};
    }

private:
    Ctx& ctx_;
    std::shared_ptr<Connection<Ws>> c_;
    Heartbeat heart_;
    asio::steady_timer reader_due_;
};

template <class Ws>
rt::Task<Outcome> serve(Ctx& ctx, const std::shared_ptr<Connection<Ws>>& c) {
    auto ex = co_await asio::this_coro::executor;
    const std::uint64_t epoch = c->epoch;
    Session<Ws> s(ex, ctx, c);
    // Connected: what was queued until now is never sent.
    co_await discard_queued(ctx);
    if (ctx.commands_closed) co_return Outcome::ChannelClosed;
    s.begin(ex);
    for (;;) {
        auto in = co_await ctx.pump_rx.receive();
        if (!in) co_return Outcome::Lost;
        if (in->kind == Input::Kind::CommandsClosed) {
            ctx.commands_closed = true;
            co_return Outcome::ChannelClosed;
        }
        if (in->epoch != epoch) continue;
        Step step;
        switch (in->kind) {
        case Input::Kind::PingTick: step = s.on_ping_tick(); break;
        case Input::Kind::PongDue: step = s.on_pong_due(); break;
        case Input::Kind::Reaction: step = s.on_reaction(in->reaction); break;
        case Input::Kind::WriteFailed: step = s.on_write_failed(); break;
        case Input::Kind::Backlog: step = Outcome::Lost; break;
        case Input::Kind::ReaderDue: step = Outcome::Lost; break;
        case Input::Kind::CommandsClosed:
        case Input::Kind::Wake: break;
        }
        if (step) co_return *step;
    }
}

template <class Ws>
rt::Task<Outcome> connect_and_serve(Ctx& ctx) {
    auto c = co_await connect<Ws>(ctx);
    if (co_await aborted()) throw boost::system::system_error(asio::error::operation_aborted);
    if (!c) co_return Outcome::Failed;
    co_return co_await serve<Ws>(ctx, *c);
}

rt::Task<Outcome> attempt_once(Ctx& ctx) {
    if (!ctx.parsed || !text::valid_header_value(ctx.protocols)) co_return Outcome::Failed;
    if (!ctx.parsed->tls) co_return co_await connect_and_serve<PlainWs>(ctx);
    if (!ctx.tls_tried) {
        ctx.tls_tried = true;
        auto op = net::client_context(ctx.roots_pem);
        auto made = co_await std::move(op);
        if (made) ctx.tls = std::move(*made);
    }
    if (!ctx.tls) co_return Outcome::Failed;
    co_return co_await connect_and_serve<TlsWs>(ctx);
}

// The back-off wait: commands meanwhile are dropped (by the forwarder, there being no route), late
// posts of the old connection are ignored. False when the command channel closed.
rt::Task<bool> back_off(Ctx& ctx, std::chrono::milliseconds delay) {
    asio::steady_timer wake(co_await asio::this_coro::executor);
    const std::uint64_t epoch = ++ctx.epoch;
    arm(wake, Clock::now() + delay, ctx.pump_tx, Input::Kind::Wake, epoch);
    for (;;) {
        auto in = co_await ctx.pump_rx.receive();
        if (!in || in->kind == Input::Kind::CommandsClosed) co_return false;
        if (in->kind == Input::Kind::Wake && in->epoch == epoch) co_return true;
    }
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
    asio::co_spawn(ex, forward_commands(ctx.commands, ctx.route, ctx.pump_tx),
                   asio::bind_cancellation_slot(ctx.forwarder_stop->slot(),
                                                [keep = ctx.forwarder_stop](std::exception_ptr) {}));
    std::mt19937_64 rng{std::random_device{}()};

    ctx.status(LinkStatus::Connecting);
    for (;;) {
        auto outcome = co_await attempt_once(ctx);
        if (outcome == Outcome::Stopped) {
            ctx.status(stop_status(ctx.stop_code), ctx.stop_code);
            co_return;
        }
        ctx.status(LinkStatus::Offline);
        auto delay = backoff_delay(ctx.timings, ctx.attempt, rng());
        if (ctx.attempt < UINT32_MAX) ++ctx.attempt;
        if (ctx.commands_closed || !co_await back_off(ctx, delay)) co_return;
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
