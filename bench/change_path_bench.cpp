// The path a musician's change takes: from the relay task handing a change frame to the host loop,
// through the loop (checks, limits, linked partners) and the desk link, to the test desk over
// loopback. The time is taken when the test desk's change notice reaches a second client that
// subscribed with "/xremote", so it also holds the test desk's own handling and one more loopback
// hop: an upper bound of the host's share. 1,000 changes a second; median and 99th percentile in
// microseconds are reported as counters.
//
// A second run puts a bare UDP socket of the benchmark's own in the desk's place (it answers
// "/xinfo" and nothing else) and takes the time when the datagram itself arrives: the host's and
// the desk link's share alone.
#include "host/loop_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using namespace loop;

void BM_MusicianChangeToDesk(benchmark::State& state) {
    HostRig rig;
    auto desk = simulator::TestDesk::start(rig.ex);
    if (!desk) {
        state.SkipWithError("the test desk did not start");
        return;
    }
    host::Saved saved;
    saved.room = HostRig::room();
    saved.config = host::HostConfig{{1}, {0}};
    saved.configured = true;
    auto setup = rig.setup(std::move(saved));
    setup.reach.desk_port = desk->port();
    rig.start(std::move(setup));
    rig.relay.wait_started();
    rig.relay.status(host::RelayStatus::Online);
    rig.act(host::Action::ConnectDesk{"127.0.0.1"});
    if (!rig.states.wait([](auto& st) { return st.host.inventory.has_value(); })) {
        state.SkipWithError("no read-out");
        return;
    }

    // The listening client: subscribed to the desk's change notices.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sock(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), desk->port());
    auto xremote = osc::encode("/xremote", {});
    sock.send_to(boost::asio::buffer(xremote), to);
    sock.non_blocking(true);
    std::vector<std::uint8_t> buf(65536);

    // Waits for the notice of `address` carrying `value` (as the desk's float) and gives the time.
    auto wait_notice = [&](const std::string& address, float value) -> std::optional<rt::Clock::time_point> {
        auto until = rt::Clock::now() + 1s;
        while (rt::Clock::now() < until) {
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            auto n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (ec) continue;  // busy wait: the timing is what this measures
            auto m = osc::decode(std::span(buf.data(), n));
            if (m && m->address == address && !m->args.empty() && m->args[0].as_float() == value)
                return rt::Clock::now();
        }
        return std::nullopt;
    };

    std::vector<double> micros;
    std::uint16_t level = 0;
    for (auto _ : state) {
        auto next = rt::Clock::now();
        for (int i = 0; i < 2000; ++i) {
            next += 1ms;
            level = static_cast<std::uint16_t>(1 + (level % 159));  // never 0: each change is new
            auto t0 = rt::Clock::now();
            rig.relay.change(1, {protocol::BusChange{0, 0, level}});
            auto t1 = wait_notice("/ch/01/mix/01/level", static_cast<float>(level) / 160.0f);
            if (!t1) {
                state.SkipWithError("a change did not reach the desk");
                return;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
            std::this_thread::sleep_until(next);
        }
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["p90_us"] = micros[micros.size() * 90 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["changes"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_MusicianChangeToDesk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MusicianChangeToDatagram(benchmark::State& state) {
    HostRig rig;
    boost::asio::io_context io;
    boost::asio::ip::udp::socket desk(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    desk.non_blocking(true);
    std::vector<std::uint8_t> buf(65536);
    auto xinfo = osc::encode("/xinfo", {osc::OscArg::string("127.0.0.1"), osc::OscArg::string("Bench"),
                                        osc::OscArg::string("X32"), osc::OscArg::string("4.06")});
    // Takes one datagram if there is one: answers "/xinfo", gives the others.
    auto pump = [&]() -> std::optional<osc::OscMessage> {
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        auto n = desk.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) return std::nullopt;
        auto m = osc::decode(std::span(buf.data(), n));
        if (m && m->address == "/xinfo") desk.send_to(boost::asio::buffer(xinfo), from, 0, ec);
        return m;
    };

    host::Saved saved;
    saved.room = HostRig::room();
    saved.config = host::HostConfig{{1}, {0}};
    saved.configured = true;
    saved.deskHost = "127.0.0.1";
    auto setup = rig.setup(std::move(saved));
    setup.reach.desk_port = desk.local_endpoint().port();
    rig.start(std::move(setup));
    rig.relay.wait_started();
    rig.relay.status(host::RelayStatus::Online);
    auto until = rt::Clock::now() + 10s;
    while (!rig.states.wait([](auto& st) { return st.host.inventory.has_value(); }, 1ms)) {
        pump();
        if (rt::Clock::now() > until) {
            state.SkipWithError("no read-out");
            return;
        }
    }

    std::vector<double> micros;
    std::uint16_t level = 0;
    for (auto _ : state) {
        auto next = rt::Clock::now();
        for (int i = 0; i < 2000; ++i) {
            next += 1ms;
            level = static_cast<std::uint16_t>(1 + (level % 159));
            const float want = static_cast<float>(level) / 160.0f;
            auto t0 = rt::Clock::now();
            rig.relay.change(1, {protocol::BusChange{0, 0, level}});
            std::optional<rt::Clock::time_point> t1;
            while (!t1 && rt::Clock::now() - t0 < 1s) {
                auto m = pump();
                if (m && m->address == "/ch/01/mix/01/level" && !m->args.empty() && m->args[0].as_float() == want)
                    t1 = rt::Clock::now();
            }
            if (!t1) {
                state.SkipWithError("a change did not reach the desk");
                return;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
            while (rt::Clock::now() < next) pump();
        }
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 90 / 100];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["max_us"] = micros.back();
    state.counters["changes"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_MusicianChangeToDatagram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
