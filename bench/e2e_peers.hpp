#pragma once
// The two ends of the change benchmarks, each on a thread of its own, in the benchmark's process:
// a WebSocket relay on 127.0.0.1 that sends change frames (and anything else it is told to), and
// answers any other HTTP request (a room creation) as it is told to, and a
// UDP desk that answers like the test desk and books the arrival of every change write to bus 1.
// Change `i` writes strip i % 8's send to bus 1 at level (i / 8) % 161; the ledger holds when
// each change was sent and when it arrived.
#include "osc/osc.hpp"
#include "protocol/protocol.hpp"
#include "simulator/simulator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---------------------------------------------------------------------------------------------
// What the changes are, and where they stand

// Change `i` writes strip i % 8's send to bus 1 at level (i / 8) % 161: consecutive changes never
// repeat a (strip, level) pair within 1,288 changes.
inline constexpr int STRIPS = 8;
inline constexpr int LEVELS = 161;
inline int key_of(int strip, int level) { return strip * LEVELS + level; }
inline int key_of_change(std::size_t i) { return key_of(static_cast<int>(i % STRIPS), static_cast<int>((i / STRIPS) % LEVELS)); }

struct Ledger {
    std::mutex m;
    std::vector<Clock::time_point> planned;  // by change number
    std::vector<Clock::time_point> arrived;  // zero until it arrives
    std::map<int, std::deque<std::size_t>> outstanding;  // by key, oldest first
    std::size_t unexpected = 0;

    void reset(std::size_t n) {
        std::lock_guard lk(m);
        planned.assign(n, {});
        arrived.assign(n, {});
        outstanding.clear();
        unexpected = 0;
    }
    void sent(std::size_t i, Clock::time_point t) {
        std::lock_guard lk(m);
        planned[i] = t;
        outstanding[key_of_change(i)].push_back(i);
    }
    void arrive(int key, Clock::time_point t) {
        std::lock_guard lk(m);
        auto it = outstanding.find(key);
        if (it == outstanding.end() || it->second.empty()) {
            ++unexpected;
            return;
        }
        arrived[it->second.front()] = t;
        it->second.pop_front();
    }
};

// ---------------------------------------------------------------------------------------------
// The desk: answers like the test desk, records the change writes to bus 1

class Desk {
public:
    Desk(const std::string& address, Ledger& ledger, bool gated) : ledger_(ledger), open_(!gated) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(asio::ip::make_address_v4(address), 0));
        state_.values = simulator::seeded_values();
        thread_ = std::thread([this] { run(); });
    }
    ~Desk() {
        stop_ = true;
        open(true);
        boost::system::error_code ec;
        udp::socket poke(io_, udp::v4());
        poke.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    void open(bool on) {
        std::lock_guard lk(m_);
        open_ = on;
        cv_.notify_all();
    }
    Clock::time_point last_answer() const { return Clock::time_point(Clock::duration(last_answer_.load())); }
    // Datagrams with arguments that are not change writes to bus 1: other writes from the program.
    std::atomic<std::uint64_t> other_writes{0};

private:
    void run() {
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return open_; });
        }
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            udp::endpoint from;
            boost::system::error_code ec;
            auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            const auto now = Clock::now();
            if (ec || stop_) continue;
            auto m = osc::decode(std::span<const std::uint8_t>(buf.data(), n));
            if (!m) continue;
            // "/ch/NN/mix/01/level" with a float: a change.
            const auto& a = m->address;
            if (a.size() == 19 && a.compare(0, 4, "/ch/") == 0 && a.compare(6, 13, "/mix/01/level") == 0 &&
                m->args.size() == 1 && m->args[0].as_float()) {
                const int strip = (a[4] - '0') * 10 + (a[5] - '0') - 1;
                const int level = static_cast<int>(std::lround(*m->args[0].as_float() * 160.0f));
                ledger_.arrive(key_of(strip, level), now);
                continue;
            }
            if (!m->args.empty()) ++other_writes;
            simulator::Outbox out;
            {
                std::lock_guard lk(state_.mutex);
                simulator::TestDesk::handle(state_, *m, from, now, 10s, out);
            }
            for (auto& [to, bytes] : out) socket_.send_to(asio::buffer(bytes), to, 0, ec);
            if (!out.empty()) last_answer_ = Clock::now().time_since_epoch().count();
        }
    }
    Ledger& ledger_;
    asio::io_context io_;
    udp::socket socket_{io_};
    simulator::TestDeskState state_;
    std::mutex m_;
    std::condition_variable cv_;
    bool open_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_answer_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The relay: one WebSocket session at a time, on its own thread

class Relay {
public:
    Relay() {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Relay() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Waits for a session (and, with `topology`, for its first topology).
    bool wait_session(bool topology, std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return session_ && (!topology || topology_at_); });
    }
    std::optional<Clock::time_point> topology_at() {
        std::lock_guard lk(m_);
        return topology_at_;
    }
    void on_session(std::function<void()> f) {
        std::lock_guard lk(m_);
        on_session_ = std::move(f);
    }
    void send_text(std::string text) {
        asio::post(io_, [this, t = std::move(text)]() mutable { queue(std::move(t), true); });
    }
    void send_binary(std::string bytes) {
        asio::post(io_, [this, b = std::move(bytes)]() mutable { queue(std::move(b), false); });
    }
    // What a request other than the WebSocket upgrade gets from now on: the whole raw answer.
    void answer_others(std::string raw) {
        std::lock_guard lk(m_);
        others_ = std::move(raw);
    }

    // Sends `count` changes from `start` on, one every `period`, on the relay's thread; each
    // change is booked in `ledger` at its planned time before it is written.
    void run_schedule(Ledger& ledger, Clock::time_point start, Clock::duration period, std::size_t count) {
        run_schedule_async(ledger, start, period, count, nullptr).wait();
    }
    // The same without waiting; the schedule also ends once `stop` is set, and its future gives the
    // number of changes sent.
    std::future<std::size_t> run_schedule_async(Ledger& ledger, Clock::time_point start, Clock::duration period,
                                                std::size_t count, const std::atomic<bool>* stop) {
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto f = done->get_future();
        auto sent = std::make_shared<std::size_t>(0);
        asio::co_spawn(io_, schedule(ledger, start, period, count, stop, sent),
                       [done, sent](std::exception_ptr) { done->set_value(*sent); });
        return f;
    }

private:
    using Ws = websocket::stream<tcp::socket>;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, session(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket s) {
        s.set_option(tcp::no_delay(true));  // as a relay would: small frames leave at once
        beast::flat_buffer head;
        beast::http::request<beast::http::string_body> req;
        auto [rec, rn] = co_await beast::http::async_read(s, head, req, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        if (!websocket::is_upgrade(req)) {
            std::string answer;
            {
                std::lock_guard lk(m_);
                answer = others_;
            }
            co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            s.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        auto ws = std::make_shared<Ws>(std::move(s));
        ws->auto_fragment(false);  // each message one frame, however long, as relays send them
        ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::sec_websocket_protocol, "quintavel.v1");
        }));
        auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        {
            std::lock_guard lk(m_);
            ws_ = ws;
            session_ = true;
            topology_at_.reset();
            writes_.clear();
            writing_ = false;
        }
        std::function<void()> hook;
        {
            std::lock_guard lk(m_);
            hook = on_session_;
        }
        cv_.notify_all();
        if (hook) hook();
        beast::flat_buffer buf;
        for (;;) {
            buf.clear();
            auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (!ws->got_text()) continue;
            auto text = beast::buffers_to_string(buf.data());
            if (text == protocol::PING) {
                queue(std::string(protocol::PONG), true);
            } else if (text.find("\"t\":\"topology\"") != std::string::npos) {
                const auto now = Clock::now();
                std::lock_guard lk(m_);
                if (!topology_at_) topology_at_ = now;
                cv_.notify_all();
            }
        }
        std::lock_guard lk(m_);
        if (ws_ == ws) {
            ws_.reset();
            session_ = false;
        }
    }

    // On the relay's thread.
    void queue(std::string frame, bool text) {
        if (!ws_) return;
        writes_.push_back({std::move(frame), text});
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(io_, write_loop(ws_), asio::detached);
    }
    asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws) {
        while (!writes_.empty() && ws == ws_) {
            auto& [frame, text] = writes_.front();
            ws->text(text);
            auto [ec, n] = co_await ws->async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            writes_.pop_front();
        }
        writing_ = false;
    }

    asio::awaitable<void> schedule(Ledger& ledger, Clock::time_point start, Clock::duration period,
                                   std::size_t count, const std::atomic<bool>* stop,
                                   std::shared_ptr<std::size_t> sent) {
        asio::steady_timer timer(io_);
        for (std::size_t i = 0; i < count && !(stop && *stop); ++i, ++*sent) {
            const auto at = start + period * static_cast<long>(i);
            if (Clock::now() < at) {
                timer.expires_at(at);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            const protocol::BusChange change{static_cast<std::uint8_t>(i % STRIPS), 0,
                                             static_cast<std::uint16_t>((i / STRIPS) % LEVELS)};
            auto bytes = protocol::encode_changes(1, std::span(&change, 1));
            ledger.sent(i, Clock::now());
            queue(std::string(bytes.begin(), bytes.end()), false);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<Ws> ws_;
    bool session_ = false;
    std::optional<Clock::time_point> topology_at_;
    std::deque<std::pair<std::string, bool>> writes_;
    bool writing_ = false;
    std::function<void()> on_session_;
    std::string others_ = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
};


}  // namespace e2e
