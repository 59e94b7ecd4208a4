// tsan
// The relay task against the relay stand-in on 127.0.0.1 (plain and TLS), with the heartbeat and
// back-off periods scaled down.
#include "relay/relay.hpp"
#include "relay/standin.hpp"
#include "rt/log.hpp"
#include "support/stderr_pipe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // in the sanitizer's runtime
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;
using relay::LinkStatus;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Ping every 400 ms, pong within 250 ms, back-off 80 ms doubling up to 640 ms.
const relay::RelayTimings kFast{400ms, 250ms, 80ms, 640ms};
// Upper margins for timings measured on a loaded machine (lower bounds are exact).
constexpr auto kSlack = 300ms;

// Bytes the program holds on its heap now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// This process's TCP sockets connected to 127.0.0.1:port.
std::vector<int> sockets_to(std::uint16_t port) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            out.push_back(fd);
    }
    return out;
}

// A peer on 127.0.0.1 that takes TCP connections and then misbehaves. `Stall` reads what comes
// (a TLS hello, an upgrade request) and never answers; `Deaf` answers the WebSocket upgrade with
// the offered "quintavel.v1" and then never reads again, so that the client's writes block once
// the socket buffers are full (its receive buffer is kept small). On a given port it binds with
// SO_REUSEADDR, so that it can listen on a port a standin::PortHold keeps.
class HostilePeer {
public:
    enum class Mode { Stall, Deaf };
    explicit HostilePeer(Mode mode, std::uint16_t port = 0) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 << 10;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        int on = 1;
        if (port != 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("hostile peer: cannot listen");
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("hostile peer: pipe failed");
        thread_ = std::thread([this] { run(); });
    }
    ~HostilePeer() { stop(); }
    std::uint16_t port() const { return port_; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }
    // Closes the listener and every connection; the port is free again afterwards (unless held).
    void stop() {
        if (!thread_.joinable()) return;
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    struct Peer {
        int fd;
        std::string got;
        bool reading = true;
    };
    void run() {
        std::vector<Peer> peers;
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (auto& p : peers) fds.push_back({p.fd, static_cast<short>(p.reading ? POLLIN : 0), 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    peers.push_back({fd, {}, true});
                    ++accepted_;
                }
            }
            for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
                auto& p = peers[i];
                if (!p.reading || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n <= 0) {
                    p.reading = false;  // the client went; the fd stays until stop()
                    continue;
                }
                if (mode_ == Mode::Stall) continue;
                p.got.append(buf, static_cast<std::size_t>(n));
                if (p.got.find("\r\n\r\n") == std::string::npos) continue;
                std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: " + accept_value(p.got) +
                                     "\r\nSec-WebSocket-Protocol: quintavel.v1\r\n\r\n";
                (void)!::write(p.fd, answer.data(), answer.size());
                p.reading = false;  // deaf from now on
            }
        }
        for (auto& p : peers) ::close(p.fd);
        ::close(listener_);
    }
    // The Sec-WebSocket-Accept value for the request's key.
    static std::string accept_value(const std::string& request) {
        const std::string name = "Sec-WebSocket-Key: ";
        auto at = request.find(name);
        std::string key = at == std::string::npos ? "" : request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
        key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    Mode mode_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

struct Stamped {
    relay::RelayEvent event;
    Clock::time_point at;
};

std::optional<LinkStatus> status_of(const relay::RelayEvent& e) {
    if (auto* s = std::get_if<relay::RelayEvent::Status>(&e.value)) return s->status;
    return std::nullopt;
}

struct RelayTask : ::testing::Test {
    rt::Runtime runtime{4};
    std::unique_ptr<standin::StandIn> relay = standin::StandIn::start();
    std::string room = "room1";
    std::string secret = "s3cr3t-host-key";
    rt::Sender<Stamped> events_tx;
    rt::Receiver<Stamped> events_rx;
    std::optional<relay::RelayLink> link;

    RelayTask() {
        auto [tx, rx] = rt::channel<Stamped>();
        events_tx = std::move(tx);
        events_rx = std::move(rx);
        relay->ok({{"cmd", "room"}, {"roomId", room}, {"hostSecret", secret}});
    }
    ~RelayTask() override {
        drop_link();
        runtime.stop();
    }
    // Drops the link and waits until its task has ended.
    void drop_link() {
        if (!link) return;
        rt::TaskHandle h = link->task.handle();
        link.reset();
        EXPECT_TRUE(h.wait_for(5s)) << "the relay task did not end";
    }

    void start(std::string url = {}, std::string roots = {}, relay::RelayTimings t = kFast) {
        if (url.empty()) url = relay->http_url();
        auto tx = events_tx;
        link = relay::start_relay_link(
            runtime.executor(), url, room, secret, std::move(roots),
            [tx](relay::RelayEvent e) { tx.send(Stamped{std::move(e), Clock::now()}); }, t);
    }

    std::optional<Stamped> next(std::chrono::milliseconds within = 5000ms) { return events_rx.receive_blocking(within); }

    // The next event, which must be this status.
    Clock::time_point expect_status(LinkStatus s, std::chrono::milliseconds within = 5000ms) {
        auto e = next(within);
        if (!e) {
            ADD_FAILURE() << "no event; wanted status " << static_cast<int>(s);
            return Clock::now();
        }
        EXPECT_EQ(status_of(e->event), s);
        return e->at;
    }
    // No event at all for a while.
    void expect_quiet(std::chrono::milliseconds d) {
        auto e = next(d);
        EXPECT_FALSE(e) << "unexpected event, status " << (e ? static_cast<int>(status_of(e->event).value_or(LinkStatus{})) : -1);
    }

    json log() { return relay->ok({{"cmd", "log"}, {"room", room}}); }
    void wait_counter(const std::string& counter, int at_least, int ms = 5000) {
        relay->ok({{"cmd", "wait"}, {"counter", counter}, {"room", room}, {"atLeast", at_least}, {"timeoutMs", ms}});
    }
    void send(protocol::RelayCommand c) { ASSERT_TRUE(link->send(std::move(c))); }
    Clock::time_point online() {
        expect_status(LinkStatus::Connecting);
        return expect_status(LinkStatus::Online);
    }
    // Offline for every failed attempt, then online; gives the times of the offline events.
    std::vector<Clock::time_point> offline_until_online() {
        std::vector<Clock::time_point> offline;
        for (;;) {
            auto e = next();
            if (!e) {
                ADD_FAILURE() << "not online again";
                return offline;
            }
            if (status_of(e->event) == LinkStatus::Online) return offline;
            EXPECT_EQ(status_of(e->event), LinkStatus::Offline);
            offline.push_back(e->at);
        }
    }
    // A stand-in with this test's room, on the held port.
    void restart_relay(const standin::PortHold& hold) {
        relay = standin::StandIn::start({"--port", std::to_string(hold.port()), "--room", room + ":" + secret});
    }
};

TEST_F(RelayTask, OffersBothSubprotocolsAndCarriesFramesBothWays) {
    start();
    online();
    auto hs = log()["handshakes"];
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0]["protocolHeaders"], json::array({"quintavel.v1, host." + secret}));

    send(protocol::RelayCommand::text(R"({"t":"desk","online":true})"));
    send(protocol::RelayCommand::binary({1, 3, 255, 0, 2, 255}));
    send(protocol::RelayCommand::text("second"));
    wait_counter("texts", 2);
    auto frames = log()["frames"];
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]["type"], "text");
    EXPECT_EQ(frames[0]["data"], R"({"t":"desk","online":true})");
    EXPECT_EQ(frames[1]["type"], "binary");
    EXPECT_EQ(frames[1]["hex"], "0103ff0002ff");
    EXPECT_LE(frames[0]["at"].get<double>(), frames[1]["at"].get<double>());
    EXPECT_EQ(frames[2]["data"], "second");

    // What the relay sends: a watch, a snap, change frames (with and without entries), other frame
    // types, and things that are ignored without dropping the connection.
    for (json c : {json{{"text", "not json"}}, json{{"text", R"({"t":"Watch","buses":[],"meters":false,"clients":0})"}},
                   json{{"text", "pong "}}, json{{"hex", "07"}}, json{{"hex", "0705"}}, json{{"hex", "0103ff00"}},
                   json{{"text", R"({"t":"watch","buses":[3,1,3],"meters":true,"clients":2})"}},
                   json{{"text", R"({"t":"snap","bus":4})"}}, json{{"hex", "0105"}}, json{{"hex", "0102000100a0"}},
                   json{{"hex", "0205"}}}) {
        c["cmd"] = "send";
        c["room"] = room;
        relay->ok(c);
    }
    using E = relay::RelayEvent;
    using P = protocol::RelayToHost;
    std::vector<E> want = {
        E{E::Message{P{P::Watch{{3, 1, 3}, true, 2}}}},
        E{E::Message{P{P::Snap{4}}}},
        E{E::Binary{5, std::vector<protocol::BusChange>{}}},
        E{E::Binary{2, std::vector<protocol::BusChange>{{0, 1, 160}}}},
        E{E::Binary{5, std::nullopt}},
    };
    for (auto& w : want) {
        auto e = next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->event, w);
    }
    // A protocol ping is answered by the client itself.
    relay->ok({{"cmd", "wsping"}, {"room", room}});
    wait_counter("protoPongs", 1);
    EXPECT_EQ(log()["counters"]["connections"], 1);
}

TEST_F(RelayTask, TheSocketIsCloseOnExecAndSendsWithoutDelay) {
    start();
    online();
    auto fds = sockets_to(relay->port());
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << "a child process would inherit the relay socket";
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

TEST_F(RelayTask, AnswerWithoutAnOfferedTokenFailsTheAttempt) {
    for (json answer : {json{{"protocol", "other"}}, json{{"protocol", nullptr}}, json{{"protocol", "quintavel.v1, x"}}})
        relay->ok({{"cmd", "script"}, {"route", "ws"}, {"answer", answer}});
    start();
    expect_status(LinkStatus::Connecting);
    for (int i = 0; i < 3; ++i) expect_status(LinkStatus::Offline);
    expect_status(LinkStatus::Online);
    EXPECT_EQ(log()["counters"]["attempts"], 4);
}

TEST_F(RelayTask, OverlongMessagesAndOverfullFramesAreRefusedWithTheConnectionKept) {
    // No heartbeat during the test: on a loaded machine a late pong would end the connection
    // that the refusals must keep.
    auto t = kFast;
    t.ping_every = 10min;
    start({}, {}, t);
    online();
    auto send_relay = [&](json c) {
        c["cmd"] = "send";
        c["room"] = room;
        relay->ok(c);
    };
    auto frame_hex = [](std::size_t entries) {
        std::string h = "0101";
        for (std::size_t i = 0; i < entries; ++i) h += "00000001";
        return h;
    };
    std::string watch = R"({"t":"watch","meters":false,"clients":1,"buses":[)";
    for (int i = 0; i < 100000; ++i) watch += "1,";
    watch += "2]}";
    ::testing::internal::CaptureStderr();
    send_relay({{"text", watch}});                                        // 200 KB, read in pieces
    send_relay({{"hex", frame_hex(30000)}});                              // 120 KB
    send_relay({{"hex", frame_hex(protocol::CHANGE_ENTRIES_MOST + 1)}});  // short, but more than a bus holds
    send_relay({{"hex", frame_hex(protocol::CHANGE_ENTRIES_MOST)}});
    send_relay({{"text", R"({"t":"snap","bus":3})"}});
    auto frame = next();
    ASSERT_TRUE(frame);
    auto* b = std::get_if<relay::RelayEvent::Binary>(&frame->event.value);
    ASSERT_TRUE(b) << "the connection stays up and the next frames arrive (got status "
                   << static_cast<int>(status_of(frame->event).value_or(LinkStatus{})) << ")";
    EXPECT_EQ(b->changes->size(), protocol::CHANGE_ENTRIES_MOST);
    auto snap = next();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->event, (relay::RelayEvent{relay::RelayEvent::Message{protocol::RelayToHost{protocol::RelayToHost::Snap{3}}}}));
    ASSERT_TRUE(rt::flush_log());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("relay: a message of " + std::to_string(watch.size()) + " bytes was refused (at most 16384)\n"),
              std::string::npos) << err;
    // The second overlong message is told once: counted when it came within the same second as
    // the first (the log's period for one kind), else on a line of its own.
    const bool own_line = err.find("relay: a message of 120002 bytes was refused (at most 16384)\n") != std::string::npos;
    const bool counted = err.find("relay: a refused message (1 more)\n") != std::string::npos;
    EXPECT_NE(own_line, counted) << err;
    EXPECT_NE(err.find("relay: a change frame of 147 entries for bus 1 was refused"), std::string::npos) << err;
    expect_quiet(200ms);
}

TEST_F(RelayTask, AStandardErrorThatTakesNothingHoldsUpNoFrame) {
    start();
    online();
    std::string refused = "0101";
    for (std::size_t i = 0; i <= protocol::CHANGE_ENTRIES_MOST; ++i) refused += "00000001";
    std::optional<Stamped> snap;
    {
        // Each refusal is worth a line on standard error, which nobody reads.
        testing_support::StderrPipe blocked(testing_support::StderrPipe::Mode::Blocked);
        for (int i = 0; i < 20; ++i) relay->ok({{"cmd", "send"}, {"room", room}, {"hex", refused}});
        relay->ok({{"cmd", "send"}, {"room", room}, {"text", R"({"t":"snap","bus":3})"}});
        snap = next();
        blocked.unblock();
        rt::flush_log();
    }
    ASSERT_TRUE(snap) << "the relay task waited for standard error";
    EXPECT_EQ(snap->event, (relay::RelayEvent{relay::RelayEvent::Message{protocol::RelayToHost{protocol::RelayToHost::Snap{3}}}}));
}

TEST_F(RelayTask, HeartbeatKeepsAnAnsweringRelayAndDropsASilentOne) {
    relay->ok({{"cmd", "pong"}, {"delayMs", 80}});  // late, but within the deadline
    start();
    online();
    expect_quiet(1400ms);  // three pings, each answered
    EXPECT_GE(log()["counters"]["pings"].get<int>(), 3);

    relay->ok({{"cmd", "pong"}, {"on", false}, {"delayMs", 0}});
    relay->ok({{"cmd", "clear"}});
    auto offline = expect_status(LinkStatus::Offline, 3000ms);
    // Silent: the next ping (at most one period away) plus the deadline.
    EXPECT_EQ(log()["counters"]["pings"], 1);
    auto on_again = expect_status(LinkStatus::Online);  // reconnected after the back-off
    auto gap = on_again - offline;
    EXPECT_GE(gap, kFast.backoff_first * 3 / 4);
    EXPECT_EQ(log()["counters"]["connections"], 1);

    // From the new connection: ping after one period, dropped one deadline later.
    auto dropped = expect_status(LinkStatus::Offline, 3000ms);
    auto lived = dropped - on_again;
    EXPECT_GE(lived, kFast.ping_every + kFast.pong_within - 10ms);
    EXPECT_LE(lived, kFast.ping_every + kFast.pong_within + kSlack);
}

TEST_F(RelayTask, BackoffFollowsTheTableAndResetsAfterAGoodConnection) {
    relay->ok({{"cmd", "script"}, {"route", "ws"}, {"answer", {{"status", 503}}}, {"count", 6}});
    start();
    expect_status(LinkStatus::Connecting);
    std::vector<Clock::time_point> offline;
    for (int i = 0; i < 6; ++i) offline.push_back(expect_status(LinkStatus::Offline));
    auto on = expect_status(LinkStatus::Online);
    offline.push_back(on);
    for (std::uint32_t a = 0; a < 6; ++a) {
        auto base = relay::backoff_base(kFast, a);
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(offline[a + 1] - offline[a]);
        EXPECT_GE(gap, base * 3 / 4) << "attempt " << a;
        EXPECT_LE(gap, base * 5 / 4 + kSlack) << "attempt " << a;
    }
    // A good connection starts the table again.
    relay->ok({{"cmd", "drop"}, {"room", room}});
    auto lost = expect_status(LinkStatus::Offline);
    auto back = expect_status(LinkStatus::Online);
    EXPECT_GE(back - lost, kFast.backoff_first * 3 / 4);
    EXPECT_LE(back - lost, kFast.backoff_first * 5 / 4 + kSlack);
}

TEST_F(RelayTask, AStalledUpgradeFailsTheAttemptWithinTheLimit) {
    // The relay takes the upgrade request and holds its answer for a minute; the next time it
    // answers at once.
    relay->ok({{"cmd", "script"}, {"route", "ws"}, {"answer", {{"delayMs", 60000}}}});
    auto t = kFast;
    t.connect_within = 500ms;
    auto started = Clock::now();
    start({}, {}, t);
    expect_status(LinkStatus::Connecting);
    auto offline = expect_status(LinkStatus::Offline);
    EXPECT_GE(offline - started, t.connect_within);
    EXPECT_LE(offline - started, t.connect_within + kSlack);
    auto on = expect_status(LinkStatus::Online);
    EXPECT_GE(on - offline, t.backoff_first * 3 / 4);
    EXPECT_EQ(log()["counters"]["attempts"], 2);
}

TEST_F(RelayTask, ARelayThatStopsReadingIsDroppedWithItsQueueBounded) {
    struct Case {
        const char* what;
        relay::RelayTimings timings;
        std::chrono::milliseconds every;  // between two 64 KB commands
    };
    const Case cases[] = {
        // A write blocked for longer than the pong window ends the connection.
        {"blocked write", {25000ms, 250ms}, 8ms},
        // Commands come faster than the relay takes them: the queue's bound ends the connection
        // long before the (default) pong window.
        {"queue bound", {}, 1ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = c.timings;
        t.backoff_first = kFast.backoff_first;
        t.backoff_most = kFast.backoff_most;
        standin::PortHold hold;  // the relay that reads again comes on the same address
        HostilePeer deaf(HostilePeer::Mode::Deaf, hold.port());
        start(deaf.http_url(), {}, t);
        auto on = online();
        const std::size_t before = heap_in_use();
        std::atomic<std::size_t> peak{before};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const std::string chunk(64 << 10, 'x');
            for (int i = 0; i < 1000 && !stop; ++i) {  // 64 MB at most
                link->send(protocol::RelayCommand::text(chunk));
                peak = std::max(peak.load(), heap_in_use());
                std::this_thread::sleep_for(c.every);
            }
        });
        auto off = expect_status(LinkStatus::Offline, 20s);
        stop = true;
        writer.join();
        EXPECT_LT(off - on, t.ping_every) << "ended before a heartbeat could have ended it";
        EXPECT_LT(peak - before, std::size_t{16} << 20) << "bytes held while the relay did not read";

        // A relay that reads again on the same port: online again.
        deaf.stop();
        restart_relay(hold);
        // The link may have come back to the deaf peer before it stopped (online, then offline
        // again). A frame from the new relay comes after the status of the connection it came by.
        wait_counter("connections", 1);
        relay->ok({{"cmd", "send"}, {"room", room}, {"text", R"({"t":"snap","bus":4})"}});
        std::optional<LinkStatus> last;
        for (;;) {
            auto e = next();
            ASSERT_TRUE(e) << "no frame from the new relay";
            if (auto st = status_of(e->event)) last = st;
            else break;
        }
        EXPECT_EQ(last, LinkStatus::Online);
        send(protocol::RelayCommand::text("read at last"));
        wait_counter("texts", 1);
        drop_link();
        while (next(0ms)) {
        }  // the ended link's last reports, if any: the next case starts with a link of its own
    }
}

TEST_F(RelayTask, StopCodesEndTheTaskOtherClosesReconnect) {
    struct Case {
        json cmd;
        std::optional<LinkStatus> ends;  // nothing: reconnects
    };
    const Case cases[] = {
        {{{"cmd", "close"}, {"code", 4409}}, LinkStatus::Replaced},
        {{{"cmd", "close"}, {"code", 4401}}, LinkStatus::Rejected},
        {{{"cmd", "close"}, {"code", 4404}}, LinkStatus::Rejected},
        {{{"cmd", "bye"}, {"code", 4409}}, LinkStatus::Replaced},
        {{{"cmd", "bye"}, {"code", 1000}}, LinkStatus::Rejected},
        // The connection is lost and the next one is closed with 4404 by the stand-in.
        {{{"cmd", "forget"}, {"drop", true}}, LinkStatus::Rejected},
        {{{"cmd", "close"}, {"code", 1000}}, std::nullopt},
        {{{"cmd", "close"}}, std::nullopt},  // no code
        {{{"cmd", "close"}, {"code", 4400}}, std::nullopt},
        {{{"cmd", "drop"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd.dump());
        relay->ok({{"cmd", "room"}, {"roomId", room}, {"hostSecret", secret}});
        relay->ok({{"cmd", "clear"}});
        start();
        online();
        json cmd = c.cmd;
        cmd["room"] = room;
        relay->ok(cmd);
        if (c.ends) {
            if (c.cmd["cmd"] == "forget") {  // the stand-in accepts the upgrade, then closes it
                expect_status(LinkStatus::Offline);
                expect_status(LinkStatus::Online);
            }
            expect_status(*c.ends);
            expect_quiet(300ms);
            // The task has ended: its end of the command channel is gone.
            for (int i = 0; i < 100 && link->send(protocol::RelayCommand::text("x")); ++i) std::this_thread::sleep_for(5ms);
            EXPECT_FALSE(link->send(protocol::RelayCommand::text("x")));
        } else {
            expect_status(LinkStatus::Offline);
            expect_status(LinkStatus::Online);
        }
        drop_link();
    }
}

TEST_F(RelayTask, AStopCodeWinsOverTheWriteItMadeFail) {
    // The relay closes while frames keep going out: a write then fails, and the close code the
    // reader got still decides (no reconnect to a room the relay has dropped).
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        relay->ok({{"cmd", "clear"}});
        start();
        online();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop && link->send(protocol::RelayCommand::text(std::string(512, 'x'))))
                std::this_thread::sleep_for(100us);
        });
        wait_counter("texts", 5);
        relay->ok({{"cmd", "close"}, {"room", room}, {"code", 4404}});
        expect_status(LinkStatus::Rejected);
        stop = true;
        writer.join();
        drop_link();
    }
}

TEST_F(RelayTask, CommandsQueuedWhileDownNeverReachTheRelay) {
    // First attempt refused, second answered late: commands sent meanwhile are dropped.
    relay->ok({{"cmd", "script"}, {"route", "ws"}, {"answer", {{"status", 503}}}});
    relay->ok({{"cmd", "script"}, {"route", "ws"}, {"answer", {{"delayMs", 400}}}});
    start();
    expect_status(LinkStatus::Connecting);
    send(protocol::RelayCommand::text("while connecting"));
    expect_status(LinkStatus::Offline);
    send(protocol::RelayCommand::text("while waiting"));
    wait_counter("attempts", 2);
    send(protocol::RelayCommand::text("during the handshake"));
    expect_status(LinkStatus::Online);
    send(protocol::RelayCommand::text("after online"));
    wait_counter("texts", 1);

    relay->ok({{"cmd", "drop"}, {"room", room}});
    expect_status(LinkStatus::Offline);
    send(protocol::RelayCommand::text("after the loss"));
    expect_status(LinkStatus::Online);
    send(protocol::RelayCommand::text("again online"));
    wait_counter("texts", 2);
    auto frames = log()["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["data"], "after online");
    EXPECT_EQ(frames[1]["data"], "again online");
}

TEST_F(RelayTask, ComesBackWhenTheRelayIsRestarted) {
    auto rooms_file = std::filesystem::temp_directory_path() / ("relay-rooms-" + std::to_string(::getpid()) + ".json");
    standin::PortHold hold;  // the link knows one address: the relay comes back on it
    const std::string port = std::to_string(hold.port());
    relay = standin::StandIn::start({"--port", port, "--rooms-file", rooms_file.string(), "--room", room + ":" + secret});
    start();
    online();
    relay->kill();
    auto lost = expect_status(LinkStatus::Offline);
    // Two attempts fail while nobody listens, each after its back-off.
    for (int i = 0; i < 2; ++i) {
        auto at = expect_status(LinkStatus::Offline);
        EXPECT_GE(at - lost, kFast.backoff_first * 3 / 4);
        lost = at;
    }
    relay = standin::StandIn::start({"--port", port, "--rooms-file", rooms_file.string()});
    // Offline again for every failed attempt, then online once it is back.
    for (auto at : offline_until_online()) {
        EXPECT_GE(at - lost, kFast.backoff_first * 3 / 4);
        lost = at;
    }
    send(protocol::RelayCommand::text("after the restart"));
    wait_counter("texts", 1);
    std::filesystem::remove(rooms_file);
}

TEST_F(RelayTask, DroppingTheLinkEndsTheTask) {
    start();
    online();
    drop_link();  // waits until the task has ended: no attempt can follow
    wait_counter("closes", 1);
    EXPECT_EQ(log()["counters"]["attempts"], 1);
}

TEST_F(RelayTask, UnusableAddressRetriesWithBackoff) {
    start("ftp://127.0.0.1:1");
    expect_status(LinkStatus::Connecting);
    expect_status(LinkStatus::Offline);
    expect_status(LinkStatus::Offline);
    // A secret that cannot stand in a header never reaches the relay either.
    drop_link();
    secret = "bad\r\nX: y";
    start();
    expect_status(LinkStatus::Connecting);
    expect_status(LinkStatus::Offline);
    EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["upgrades"], 0);
}

// ------------------------------------------------------------------------------------------------
// TLS with a test CA made here

struct TestPki {
    std::filesystem::path dir;
    bool ok = false;

    TestPki() {
        dir = std::filesystem::temp_directory_path() / ("relay-pki-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ostringstream sh;
        sh << "cd '" << dir.string() << "' && {"
           << " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=velmor-test-ca"
           << " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca"
           << " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
           << " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
           << " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
           << " -extfile ext.cnf; } >/dev/null 2>&1";
        ok = std::system(sh.str().c_str()) == 0;
    }
    ~TestPki() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string read(const char* name) const {
        std::ifstream f(dir / name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

struct RelayTaskTls : RelayTask {
    static inline std::unique_ptr<TestPki> shared_pki;
    static void SetUpTestSuite() { shared_pki = std::make_unique<TestPki>(); }
    static void TearDownTestSuite() { shared_pki.reset(); }
    TestPki& pki = *shared_pki;
    RelayTaskTls() {
        relay.reset();
        if (!pki.ok) return;
        relay = standin::StandIn::start({"--cert", (pki.dir / "server.pem").string(), "--key", (pki.dir / "server.key").string()});
        relay->ok({{"cmd", "room"}, {"roomId", room}, {"hostSecret", secret}});
    }
    std::string https(const char* host) { return std::string("https://") + host + ":" + std::to_string(relay->port()); }
};

TEST_F(RelayTaskTls, ConnectsWithTheTestCa) {
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    start(https("127.0.0.1"), pki.read("ca.pem"));
    online();
    send(protocol::RelayCommand::text("over tls"));
    wait_counter("texts", 1);
    EXPECT_EQ(log()["frames"][0]["data"], "over tls");
    EXPECT_EQ(log()["handshakes"][0]["protocolHeaders"], json::array({"quintavel.v1, host." + secret}));
    relay->ok({{"cmd", "close"}, {"room", room}, {"code", 4409}});
    expect_status(LinkStatus::Replaced);
}

TEST_F(RelayTaskTls, AStalledTlsHandshakeFailsTheAttemptWithinTheLimit) {
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    HostilePeer peer(HostilePeer::Mode::Stall);  // takes the TLS hello and never answers
    auto t = kFast;
    t.connect_within = 500ms;
    auto started = Clock::now();
    start("https://127.0.0.1:" + std::to_string(peer.port()), pki.read("ca.pem"), t);
    expect_status(LinkStatus::Connecting);
    auto first = expect_status(LinkStatus::Offline);
    EXPECT_GE(first - started, t.connect_within);
    EXPECT_LE(first - started, t.connect_within + kSlack);
    auto second = expect_status(LinkStatus::Offline);  // the retry stalls the same way
    EXPECT_GE(second - first, t.backoff_first * 3 / 4 + t.connect_within);
    EXPECT_GE(peer.accepted(), 2);
}

TEST_F(RelayTaskTls, UnknownCaOrWrongNameFailsBeforeTheSecretIsSent) {
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    struct Case {
        const char* what;
        std::string url, roots;
    };
    const Case cases[] = {
        {"unknown CA", https("127.0.0.1"), pki.read("other.pem")},
        {"wrong host name", https("localhost"), pki.read("ca.pem")},
        {"built-in roots only", https("127.0.0.1"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay->ok({{"cmd", "clear"}});
        start(c.url, c.roots);
        expect_status(LinkStatus::Connecting);
        expect_status(LinkStatus::Offline);
        expect_status(LinkStatus::Offline);
        drop_link();
        auto st = relay->ok({{"cmd", "status"}});
        EXPECT_GE(st["counters"]["tlsErrors"].get<int>(), 1);
        EXPECT_EQ(st["counters"]["upgrades"], 0);  // no handshake request, so no secret, ever left
        EXPECT_EQ(st["counters"]["requests"], 0);
    }
}

}  // namespace
