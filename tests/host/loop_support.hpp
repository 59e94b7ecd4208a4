#pragma once
// Test support for the host loop: a host started on its own runtime with settings in a temporary
// folder, the published states collected, a relay link held by the test (the test reads the
// command channel and plays the relay task's events), and a second OSC client for the desk.
#include "host/host.hpp"
#include "host/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace loop {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr std::array<std::uint8_t, 32> KEY_BYTES = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline seal::Key key() { return *seal::Key::from_bytes(KEY_BYTES); }

// The relay task as a test plays it: it records each start, keeps the command channel's receiving
// end, and posts relay events through the host's sink.
class FakeRelay {
public:
    relay::RelayLink start(host::RelayStart s) {
        auto [tx, rx] = rt::channel<protocol::RelayCommand>();
        std::lock_guard lk(m_);
        emit_ = std::move(s.emit);
        commands_ = std::make_shared<rt::Receiver<protocol::RelayCommand>>(std::move(rx));
        secret_ = s.secret;
        ++starts_;
        cv_.notify_all();
        return relay::RelayLink{std::move(tx), rt::ScopedTask{}};
    }
    int starts() const {
        std::lock_guard lk(m_);
        return starts_;
    }
    bool wait_started(int n = 1, rt::Duration d = 5s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, d, [&] { return starts_ >= n; });
    }
    std::string secret() const {
        std::lock_guard lk(m_);
        return secret_;
    }
    void emit(relay::RelayEvent e) {
        relay::EventSink sink;
        {
            std::lock_guard lk(m_);
            sink = emit_;
        }
        sink(std::move(e));
    }
    // A sink that keeps the generation of the current start (to play a stale task later).
    relay::EventSink sink() const {
        std::lock_guard lk(m_);
        return emit_;
    }
    void status(host::RelayStatus s) { emit(relay::RelayEvent{relay::RelayEvent::Status{static_cast<relay::LinkStatus>(s)}}); }
    void watch(std::vector<std::uint8_t> buses, bool meters = false, std::uint32_t clients = 1) {
        emit(relay::RelayEvent{relay::RelayEvent::Message{
            protocol::RelayToHost{protocol::RelayToHost::Watch{std::move(buses), meters, clients}}}});
    }
    void snap(std::uint8_t bus) {
        emit(relay::RelayEvent{relay::RelayEvent::Message{protocol::RelayToHost{protocol::RelayToHost::Snap{bus}}}});
    }
    void change(std::uint8_t bus, std::vector<protocol::BusChange> entries) {
        emit(relay::RelayEvent{relay::RelayEvent::Binary{bus, std::move(entries)}});
    }

    // The next command within `d`, or nothing.
    std::optional<protocol::RelayCommand> next(rt::Duration d = 5s) {
        std::shared_ptr<rt::Receiver<protocol::RelayCommand>> rx;
        {
            std::lock_guard lk(m_);
            rx = commands_;
        }
        if (!rx) return std::nullopt;
        return rx->receive_blocking(d);
    }
    // Every command until the channel has been quiet for `quiet`.
    std::vector<protocol::RelayCommand> drain(rt::Duration quiet = 300ms) {
        std::vector<protocol::RelayCommand> out;
        while (auto c = next(quiet)) out.push_back(std::move(*c));
        return out;
    }
    // The next command that `pred` accepts within `d` (others are skipped).
    template <class P>
    std::optional<protocol::RelayCommand> next_where(P pred, rt::Duration d = 5s) {
        auto until = rt::Clock::now() + d;
        for (;;) {
            auto left = until - rt::Clock::now();
            if (left <= rt::Duration::zero()) return std::nullopt;
            auto c = next(left);
            if (!c) return std::nullopt;
            if (pred(*c)) return c;
        }
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    relay::EventSink emit_;
    std::shared_ptr<rt::Receiver<protocol::RelayCommand>> commands_;
    std::string secret_;
    int starts_ = 0;
};

inline const std::string* text_of(const protocol::RelayCommand& c) {
    auto* t = std::get_if<protocol::RelayCommand::Text>(&c.value);
    return t ? &t->text : nullptr;
}
inline const protocol::Bytes* bytes_of(const protocol::RelayCommand& c) {
    auto* b = std::get_if<protocol::RelayCommand::Binary>(&c.value);
    return b ? &b->bytes : nullptr;
}
inline nlohmann::json json_of(const protocol::RelayCommand& c) {
    auto* t = text_of(c);
    return t ? nlohmann::json::parse(*t, nullptr, false) : nlohmann::json();
}
inline bool is_topology(const protocol::RelayCommand& c) {
    auto j = json_of(c);
    return j.is_object() && j.value("t", "") == "topology";
}
inline bool is_desk(const protocol::RelayCommand& c, bool online) {
    auto j = json_of(c);
    return j.is_object() && j.value("t", "") == "desk" && j.value("online", !online) == online;
}
inline bool is_frame(const protocol::RelayCommand& c, std::uint8_t type) {
    auto* b = bytes_of(c);
    return b && !b->empty() && (*b)[0] == type;
}

// The published states, in order.
class StateLog {
public:
    void push(const host::HostState& s) {
        std::unique_lock lk(m_);
        states_.push_back(s);
        cv_.notify_all();
        hold_cv_.wait(lk, [&] { return !hold_; });
    }
    std::size_t count() const {
        std::lock_guard lk(m_);
        return states_.size();
    }
    std::vector<host::HostState> all() const {
        std::lock_guard lk(m_);
        return states_;
    }
    std::optional<host::HostState> last() const {
        std::lock_guard lk(m_);
        if (states_.empty()) return std::nullopt;
        return states_.back();
    }
    // The first published state from now on (or the latest one) that `pred` accepts.
    template <class P>
    std::optional<host::HostState> wait(P pred, rt::Duration d = 10s) {
        std::unique_lock lk(m_);
        std::optional<host::HostState> found;
        std::size_t i = states_.empty() ? 0 : states_.size() - 1;
        cv_.wait_for(lk, d, [&] {
            for (; i < states_.size(); ++i)
                if (pred(states_[i])) {
                    found = states_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    // While held, the next publication keeps the host loop waiting inside the listener.
    void hold(bool on) {
        std::lock_guard lk(m_);
        hold_ = on;
        hold_cv_.notify_all();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_, hold_cv_;
    std::vector<host::HostState> states_;
    bool hold_ = false;
};

// A host on its own runtime, stopped when the fixture ends.
struct HostRig {
    rt::Runtime runtime{4};
    rt::Executor ex = runtime.executor();
    fs::path dir;
    FakeRelay relay;
    StateLog states;
    std::atomic<bool> login_item{false};
    std::vector<std::string> clipboard;
    std::mutex clipboard_m;
    host::HostHandle handle;
    rt::TaskHandle task;

    HostRig() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmor-loop-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
    }
    ~HostRig() {
        stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static constexpr const char* RELAY = "http://127.0.0.1:9";
    static constexpr const char* WEB = "https://app.test";

    // A saved room on the host's relay address, sealed under the test key.
    static host::SavedRoom room(std::string name = "", std::optional<std::string> password = std::nullopt) {
        auto k = key();
        std::optional<std::string> sealed;
        if (password) sealed = seal::seal(k, *password);
        return host::SavedRoom{RELAY, "room1", seal::seal(k, "s3cret"), std::move(name), sealed};
    }

    host::HostSetup setup(host::Saved saved) {
        host::HostSetup s;
        s.saved = std::move(saved);
        s.relay_url = RELAY;
        s.web_url = WEB;
        s.settings_path = dir / "host.json";
        s.version = "9.9.9";
        s.key = key();
        s.topology_rev = 1000;
        s.state_listener = [this](const host::HostState& st) { states.push(st); };
        s.clipboard = [this](const std::string& text) -> host::ActionResult {
            std::lock_guard lk(clipboard_m);
            clipboard.push_back(text);
            return {};
        };
        s.login_item.exists = [this] { return login_item.load(); };
        s.login_item.set = [this](bool on) -> host::ActionResult {
            login_item = on;
            return {};
        };
        s.reach.start_relay = [this](host::RelayStart r) { return relay.start(std::move(r)); };
        s.reach.discover = [](rt::Duration) -> rt::Task<std::vector<x32::DeskInfo>> {
            co_return std::vector<x32::DeskInfo>{x32::DeskInfo{"10.0.0.9", "Stage", "X32", "4.06"}};
        };
        // Fast desk link and test desk periods; the host's own periods stay the program's.
        s.reach.link_timings.renew = 400ms;
        s.reach.link_timings.keep_alive = 50ms;
        s.reach.link_timings.silence = 300ms;
        s.reach.link_timings.receive_error_pause = 50ms;
        s.reach.link_timings.query_timeout = 40ms;
        s.reach.link_timings.xinfo_timeout = 100ms;
        return s;
    }

    void start(host::HostSetup s) {
        auto [tx, rx] = host::event_channel();
        task = rt::spawn(ex, host::Host::run(ex, tx, std::move(rx), std::move(s)));
        handle = host::HostHandle(tx);
    }
    void start(host::Saved saved) { start(setup(std::move(saved))); }

    void stop() {
        states.hold(false);
        if (handle.events()) handle.shutdown();
        if (task) task.wait_for(5s);
    }

    host::ActionResult act(host::Action a) { return handle.act_blocking(std::move(a)); }
    host::HostState state() { return *handle.snapshot_blocking(); }
    // Returns once every save the host has started has been written (or the loop is gone).
    void settle() {
        auto [tx, rx] = rt::oneshot<host::Ack>();
        if (handle.events() && handle.events().post(host::Event(host::Event::SettingsSettled{std::move(tx)})))
            rx.wait_for(10s);
    }
    // host.json as the host wrote it, read as it is: not with load_settings, whose clean-up of
    // temporary files would remove the one a save of the running host may be writing.
    host::Saved saved_file() {
        settle();
        std::ifstream in(dir / "host.json", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return host::read_settings(bytes).value_or(host::Saved{});
    }
};

// A second OSC client on the loopback interface, as another console or editor on the network.
class OscClient {
public:
    explicit OscClient(std::uint16_t port)
        : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          desk_(boost::asio::ip::address_v4::loopback(), port) {}
    void send(const std::string& address, std::vector<osc::OscArg> args = {}) {
        auto bytes = osc::encode(address, args);
        socket_.send_to(boost::asio::buffer(bytes), desk_);
    }
    // Reads the desk's answer to a query (blocking, at most `d`).
    std::optional<osc::OscMessage> query(const std::string& address, rt::Duration d = 2s) {
        send(address);
        socket_.non_blocking(true);
        auto until = rt::Clock::now() + d;
        std::vector<std::uint8_t> buf(65536);
        while (rt::Clock::now() < until) {
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            auto n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (ec == boost::asio::error::would_block) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (ec) break;
            auto m = osc::decode(std::span(buf.data(), n));
            if (m && m->address == address) return m;
        }
        return std::nullopt;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint desk_;
};

}  // namespace loop
