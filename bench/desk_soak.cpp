// Whether what the musicians' pages show ends equal to what the desk plays, on a desk link that
// loses and jitters datagrams both ways, and what the host's checks of the desk cost.
//
// One process holds the host loop on the program's runtime, the test desk on a runtime of its own,
// a UDP shim between the two on 127.0.0.1 that loses each datagram in either direction with a
// probability that swings between --loss-low and --loss-high (one swing a minute) and delays each
// by 1 ms plus up to --jitter-ms at random (so datagrams pass each other), and the relay played
// in-process (its frames are lossless, as on a WebSocket). The pages are modelled per bus: a
// snapshot frame sets every value of its bus, a change frame its entries, and a musician's own
// change its value at once.
//
// The soak (--seconds, 600 by default): three musicians change sends, switches, pans and bus
// faders of the watched buses (now and then a drag of ten moves 20 ms apart), an engineer moves
// values on the desk itself (straight to the desk, past the shim), mixes are opened and closed
// (watch messages and snapshot requests), and strip and bus links are toggled on the desk. Then
// the traffic stops and, 10 s later, every value of every watched bus the pages show is compared
// with the desk's own value (asked past the shim). It prints how many differ.
//
// The cost (--cost-seconds, 20 by default; 0 skips it): with no traffic and no loss, the
// datagrams a second the host sends the desk with 1, 4 and 16 buses watched, with the host's
// checks as the program runs them and with its background reads switched off, side by side.
//
//   desk_soak [--seconds 600] [--quiet-seconds 10] [--loss-low 0.1] [--loss-high 0.3] [--jitter-ms 15]
//             [--cost-seconds 20] [--seed 1]
#include "host/loop_support.hpp"

#include "host/topology.hpp"
#include "simulator/simulator.hpp"

#include <poll.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>

namespace {

using namespace loop;
using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

// ---------------------------------------------------------------------------------------------
// The lossy shim: what the link sends goes to the desk, what the desk sends goes to the link, each
// datagram lost or delayed on its own.

class LossyShim {
public:
    LossyShim(std::uint16_t desk_port, double loss_low, double loss_high, int jitter_ms, unsigned seed)
        : front_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          back_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          desk_(boost::asio::ip::address_v4::loopback(), desk_port), low_(loss_low), high_(loss_high),
          jitter_(jitter_ms), rng_(seed) {
        front_.non_blocking(true);
        back_.non_blocking(true);
        for (auto* s : {&front_, &back_}) {
            int bytes = 8 << 20;
            ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        start_ = Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~LossyShim() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return front_.local_endpoint().port(); }
    void lossy(bool on) { lossy_ = on; }
    // Datagrams the link sent towards the desk so far (lost ones included).
    std::uint64_t to_desk() const { return to_desk_.load(); }
    std::uint64_t lost() const { return lost_.load(); }
    std::uint64_t passed() const { return passed_.load(); }

private:
    struct Held {
        Clock::time_point due;
        bool to_desk;
        std::vector<std::uint8_t> bytes;
        bool operator>(const Held& o) const { return due > o.due; }
    };
    double loss_now() {
        const double t = std::chrono::duration<double>(Clock::now() - start_).count();
        return low_ + (high_ - low_) * (0.5 - 0.5 * std::cos(2 * M_PI * t / 60.0));
    }
    void take(bool to_desk, const std::uint8_t* data, std::size_t n) {
        if (to_desk) ++to_desk_;
        std::uniform_real_distribution<double> u(0, 1);
        if (lossy_ && u(rng_) < loss_now()) {
            ++lost_;
            return;
        }
        std::uniform_int_distribution<int> j(0, std::max(jitter_ * 1000, 0));
        const auto delay = std::chrono::microseconds(lossy_ ? 1000 + j(rng_) : 0);
        held_.push(Held{Clock::now() + delay, to_desk, std::vector<std::uint8_t>(data, data + n)});
    }
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            int wait = 2;
            pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
            ::poll(fds, 2, held_.empty() ? wait : 1);
            boost::system::error_code ec;
            udp::endpoint from;
            for (;;) {
                auto n = front_.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (ec) break;
                link_ = from;
                take(true, buf.data(), n);
            }
            for (;;) {
                auto n = back_.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (ec) break;
                take(false, buf.data(), n);
            }
            while (!held_.empty() && held_.top().due <= Clock::now()) {
                const auto& h = held_.top();
                if (h.to_desk) back_.send_to(boost::asio::buffer(h.bytes), desk_, 0, ec);
                else if (link_.port() != 0) front_.send_to(boost::asio::buffer(h.bytes), link_, 0, ec);
                ++passed_;
                held_.pop();
            }
        }
    }

    boost::asio::io_context io_;
    udp::socket front_, back_;
    udp::endpoint desk_, link_;
    const double low_, high_;
    const int jitter_;
    std::mt19937 rng_;
    Clock::time_point start_;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
    std::atomic<bool> lossy_{true};
    std::atomic<std::uint64_t> to_desk_{0}, lost_{0}, passed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The relay's side: the topology and what the pages show of each bus

struct Pages {
    std::mutex m;
    nlohmann::json topology;
    std::map<std::uint8_t, std::map<std::uint16_t, std::uint16_t>> values;  // bus → key → value
    std::uint64_t frames = 0;

    void take(const protocol::RelayCommand& c) {
        std::lock_guard lk(m);
        if (auto* t = text_of(c)) {
            auto j = nlohmann::json::parse(*t, nullptr, false);
            if (j.is_object() && j.value("t", "") == "topology") topology = j["topology"];
            return;
        }
        auto* b = bytes_of(c);
        if (!b || b->size() < 2) return;
        ++frames;
        if ((*b)[0] == 1) {
            if (auto f = protocol::decode_changes(*b))
                for (const auto& e : f->changes) values[f->bus][host::value_key(e.channel, e.control)] = e.value;
        } else if ((*b)[0] == 2 && b->size() >= 5 && (b->size() - 5) % 5 == 0) {
            auto& v = values[(*b)[1]];
            v.clear();
            v[host::MASTER_LEVEL_KEY] = static_cast<std::uint16_t>((*b)[2] << 8 | (*b)[3]);
            v[host::MASTER_ON_KEY] = (*b)[4];
            for (std::size_t i = 5; i + 5 <= b->size(); i += 5) {
                const std::uint8_t s = (*b)[i];
                v[host::value_key(s, 0)] = static_cast<std::uint16_t>((*b)[i + 1] << 8 | (*b)[i + 2]);
                v[host::value_key(s, 1)] = (*b)[i + 3];
                v[host::value_key(s, 2)] = (*b)[i + 4];
            }
        }
    }
    // A musician's own change, as the sender's page shows it at once.
    void own(std::uint8_t bus, const protocol::BusChange& c) {
        std::lock_guard lk(m);
        values[bus][host::value_key(c.channel, c.control)] = c.value;
    }
};

struct Bus {
    std::uint8_t id = 0;
    bool stereo = false;
};
struct Shape {
    std::vector<Bus> buses;
    std::vector<std::uint8_t> strips;
    std::map<std::uint8_t, std::uint8_t> pairs;
};
Shape shape_of(const nlohmann::json& t) {
    Shape s;
    if (!t.is_object()) return s;
    for (const auto& b : t["buses"]) s.buses.push_back({b["id"].get<std::uint8_t>(), b["stereo"].get<bool>()});
    for (const auto& st : t["strips"]) {
        s.strips.push_back(st["id"].get<std::uint8_t>());
        if (st.contains("pair")) s.pairs[st["id"].get<std::uint8_t>()] = st["pair"].get<std::uint8_t>();
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// One host with the test desk behind the shim

struct Rig {
    rt::Runtime desk_runtime{1};
    std::optional<simulator::TestDesk> desk;
    std::optional<LossyShim> shim;
    rt::Runtime runtime{};  // the program's one thread
    FakeRelay relay;
    Pages pages;
    host::HostHandle handle;
    rt::TaskHandle task;
    fs::path dir;
    std::atomic<bool> draining{true};
    std::thread drain;

    Rig(double low, double high, int jitter, unsigned seed, bool checks, std::vector<std::uint8_t> shared_buses) {
        auto d = simulator::TestDesk::start(desk_runtime.executor());
        if (!d) throw std::runtime_error(d.error());
        desk.emplace(std::move(*d));
        shim.emplace(desk->port(), low, high, jitter, seed);
        dir = fs::temp_directory_path() / ("velmor-soak-" + std::to_string(::getpid()) + "-" + std::to_string(seed));
        fs::create_directories(dir);
        host::HostSetup s;
        s.saved.room = host::SavedRoom{"http://127.0.0.1:9", "soak", seal::seal(key(), "soak"), "", std::nullopt};
        s.saved.deskHost = "127.0.0.1";
        s.saved.config = host::HostConfig{std::move(shared_buses), {0, 1, 2, 3, 4, 5, 6, 7}};
        s.saved.configured = true;
        s.relay_url = "http://127.0.0.1:9";
        s.web_url = "https://app.soak.invalid";
        s.settings_path = dir / "host.json";
        s.version = "0.0.0";
        s.key = key();
        s.login_item.exists = [] { return false; };
        s.login_item.set = [](bool) -> host::ActionResult { return {}; };
        s.reach.desk_port = shim->port();
        s.reach.start_relay = [this](host::RelayStart r) { return relay.start(std::move(r)); };
        if (!checks) {
            s.timings.recheck = 24h;
            s.timings.recheck_step = 24h;
        }
        auto [tx, rx] = host::event_channel();
        task = rt::spawn(runtime.executor(), host::Host::run(runtime.executor(), tx, std::move(rx), std::move(s)));
        handle = host::HostHandle(tx);
        relay.wait_started();
        relay.status(host::RelayStatus::Online);
        drain = std::thread([this] {
            while (draining)
                if (auto c = relay.next(100ms)) pages.take(*c);
        });
    }
    ~Rig() {
        if (handle.events()) handle.shutdown();
        if (task) task.wait_for(5s);
        draining = false;
        drain.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Shape shape() {
        std::lock_guard lk(pages.m);
        return shape_of(pages.topology);
    }
    bool wait_topology(rt::Duration d) {
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            if (!shape().buses.empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// The desk's value of a key of a bus in the relay's units, asked past the shim.
std::optional<std::uint16_t> desk_value(OscClient& c, std::uint8_t bus, std::uint16_t key) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto m = c.query(host::value_path(bus, key), 300ms);
        if (!m) continue;
        const auto number = host::first_number(*m);
        if (!number) return std::nullopt;
        const auto control = static_cast<x32::Control>(key & 0xff);
        return host::desk_to_value(protocol::Resolution{}, control, (key >> 8) == protocol::MASTER_CHANNEL, *number);
    }
    return std::nullopt;
}

double arg_double(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    return fallback;
}

// ---------------------------------------------------------------------------------------------
// The soak

int soak(double seconds, double low, double high, int jitter, unsigned seed, double quiet) {
    Rig rig(low, high, jitter, seed, true, {1, 2, 3, 4, 5, 6});
    if (!rig.wait_topology(60s)) {
        std::printf("no topology within 60 s\n");
        return 1;
    }
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    OscClient engineer(rig.desk->port());
    OscClient reader(rig.desk->port());

    // The mixes open: buses 1, 2 and 3 always, 5 and 6 now and then.
    std::vector<std::uint8_t> watched{1, 2, 3};
    auto open_mixes = [&] {
        rig.relay.watch(watched, false, 3);
        for (auto b : watched) rig.relay.snap(b);
    };
    open_mixes();

    std::uint64_t changes = 0, moves = 0, mixes = 0, links = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_change = start, next_move = start, next_mix = start + 15s, next_link = start + 40s;
    bool chlink = false, buslink = false;
    const std::uint64_t desk_before = rig.shim->to_desk();
    while (Clock::now() < end) {
        const auto now = Clock::now();
        const Shape shape = rig.shape();
        auto bus_in_topology = [&](std::uint8_t id) -> std::optional<Bus> {
            for (const auto& b : shape.buses)
                if (b.id == id) return b;
            return std::nullopt;
        };
        if (now >= next_change && !shape.strips.empty()) {
            // One of three musicians: a change, or a drag of ten moves 20 ms apart.
            const std::uint8_t bus = watched[pick(0, static_cast<int>(watched.size()) - 1)];
            if (auto b = bus_in_topology(bus)) {
                const bool master = pick(0, 9) == 0;
                const std::uint8_t channel = master ? 255 : shape.strips[pick(0, static_cast<int>(shape.strips.size()) - 1)];
                int control = master ? pick(0, 1) * 2 : pick(0, b->stereo ? 2 : 1) == 2 ? 1 : pick(0, 1) * 2;
                const int drag = pick(0, 5) == 0 ? 10 : 1;
                int value = control == 2 ? pick(0, 1) : control == 1 ? pick(0, 100) : pick(0, master ? 1023 : 160);
                for (int i = 0; i < drag; ++i) {
                    if (control == 0) value = std::clamp(value + pick(-8, 8), 0, master ? 1023 : 160);
                    protocol::BusChange c{channel, static_cast<std::uint8_t>(control), static_cast<std::uint16_t>(value)};
                    rig.pages.own(bus, c);
                    // A linked partner's copy comes back from the host.
                    rig.relay.change(bus, {c});
                    ++changes;
                    if (drag > 1) std::this_thread::sleep_for(20ms);
                }
            }
            next_change = Clock::now() + std::chrono::milliseconds(pick(60, 200));
        }
        if (now >= next_move && !shape.strips.empty()) {
            // The engineer moves a send, a switch or a bus fader on the desk itself.
            const std::uint8_t bus = static_cast<std::uint8_t>(watched[pick(0, static_cast<int>(watched.size()) - 1)]);
            const int kind = pick(0, 9);
            const std::uint8_t strip = shape.strips[pick(0, static_cast<int>(shape.strips.size()) - 1)];
            if (kind == 0) engineer.send(x32::bus_mix_path(bus, x32::Control::Level), {osc::OscArg::real(pick(0, 1023) / 1023.0f)});
            else if (kind <= 2) engineer.send(x32::send_path(strip, bus, x32::Control::On), {osc::OscArg::integer(pick(0, 1))});
            else if (kind == 3) engineer.send(x32::send_path(strip, bus, x32::Control::Pan), {osc::OscArg::real(pick(0, 100) / 100.0f)});
            else engineer.send(x32::send_path(strip, bus, x32::Control::Level), {osc::OscArg::real(pick(0, 160) / 160.0f)});
            ++moves;
            next_move = now + std::chrono::milliseconds(pick(150, 600));
        }
        if (now >= next_mix) {
            // A musician opens or closes mix 5 or 6.
            const std::uint8_t b = static_cast<std::uint8_t>(pick(5, 6));
            auto it = std::find(watched.begin(), watched.end(), b);
            if (it == watched.end()) watched.push_back(b);
            else watched.erase(it);
            open_mixes();
            ++mixes;
            next_mix = now + std::chrono::seconds(pick(8, 20));
        }
        if (now >= next_link) {
            // The engineer links or unlinks channels 1-2, or buses 3-4 (a new shape: fresh reads).
            if (links % 2 == 0) engineer.send("/config/chlink/1-2", {osc::OscArg::integer((chlink = !chlink) ? 1 : 0)});
            else engineer.send("/config/buslink/3-4", {osc::OscArg::integer((buslink = !buslink) ? 1 : 0)});
            ++links;
            next_link = now + std::chrono::seconds(pick(25, 45));
        }
        std::this_thread::sleep_for(5ms);
    }
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();
    const double desk_rate = static_cast<double>(rig.shim->to_desk() - desk_before) / ran;
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quiet)));

    // What the pages show against what the desk plays, for every value of every watched bus.
    const Shape shape = rig.shape();
    std::map<std::uint8_t, std::map<std::uint16_t, std::uint16_t>> pages;
    {
        std::lock_guard lk(rig.pages.m);
        pages = rig.pages.values;
    }
    int compared = 0, differ = 0, unread = 0;
    for (std::uint8_t bus : watched) {
        std::optional<Bus> b;
        for (const auto& x : shape.buses)
            if (x.id == bus) b = x;
        if (!b) continue;  // the even bus of a linked pair: not shared
        protocol::Topology t;
        for (auto s : shape.strips) t.strips.push_back({s, x32::strip_kind(s), "", 0, std::nullopt});
        const protocol::TopologyBus tb{b->id, "", 0, b->stereo};
        for (std::size_t i = 0; i < host::bus_value_count(t, tb); ++i) {
            const std::uint16_t key = host::bus_value_key(t, tb, i);
            auto desk = desk_value(reader, bus, key);
            if (!desk) {
                ++unread;
                continue;
            }
            ++compared;
            auto page = pages[bus].find(key);
            if (page == pages[bus].end() || page->second != *desk) {
                ++differ;
                std::printf("  differs: bus %u key %u (strip %u control %u): pages %s, desk %u\n", bus, key, key >> 8,
                            key & 0xff, page == pages[bus].end() ? "none" : std::to_string(page->second).c_str(), *desk);
            }
        }
    }
    std::printf("soak: %.0f s at %.0f-%.0f %% loss both ways, jitter up to %d ms: %llu musicians' changes, %llu desk "
                "moves, %llu mixes opened or closed, %llu links toggled; %llu datagrams lost\n",
                ran, low * 100, high * 100, jitter, static_cast<unsigned long long>(changes),
                static_cast<unsigned long long>(moves), static_cast<unsigned long long>(mixes),
                static_cast<unsigned long long>(links), static_cast<unsigned long long>(rig.shim->lost()));
    std::printf("soak: desk datagrams from the host %.1f/s during the traffic\n", desk_rate);
    std::printf("soak: %.0f s after the traffic stopped, %d of %d values differ between the pages and the desk "
                "(%d not read from the desk)\n",
                quiet, differ, compared, unread);
    return differ == 0 && unread == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The cost of the checks

double quiet_rate(bool checks, int buses, double seconds) {
    std::vector<std::uint8_t> shared;
    for (int b = 1; b <= 16; ++b) shared.push_back(static_cast<std::uint8_t>(b));
    Rig rig(0, 0, 0, 7, checks, shared);
    rig.shim->lossy(false);
    if (!rig.wait_topology(60s)) return -1;
    std::vector<std::uint8_t> watched;
    for (int b = 1; b <= buses; ++b) watched.push_back(static_cast<std::uint8_t>(b));
    rig.relay.watch(watched, false, 1);
    std::this_thread::sleep_for(5s);  // the reads are done
    const auto before = rig.shim->to_desk();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    return static_cast<double>(rig.shim->to_desk() - before) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = arg_double(argc, argv, "--seconds", 600);
    const double low = arg_double(argc, argv, "--loss-low", 0.1);
    const double high = arg_double(argc, argv, "--loss-high", 0.3);
    const int jitter = static_cast<int>(arg_double(argc, argv, "--jitter-ms", 15));
    const double cost = arg_double(argc, argv, "--cost-seconds", 20);
    const auto seed = static_cast<unsigned>(arg_double(argc, argv, "--seed", 1));
    int rc = 0;
    const double quiet = arg_double(argc, argv, "--quiet-seconds", 10);
    if (seconds > 0) rc = soak(seconds, low, high, jitter, seed, quiet);
    if (cost > 0) {
        std::printf("cost: desk datagrams a second from the host, no traffic, no loss, 8 strips a bus\n");
        std::printf("  watched buses   checks on   background reads off   extra\n");
        for (int n : {1, 4, 16}) {
            const double on = quiet_rate(true, n, cost);
            const double off = quiet_rate(false, n, cost);
            std::printf("  %13d   %9.1f   %20.1f   %5.1f\n", n, on, off, on - off);
        }
    }
    return rc;
}
