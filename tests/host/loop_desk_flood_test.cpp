// tsan
// The host loop with the test desk behind a shim on 127.0.0.1, under floods that a page or a relay
// can send (new topologies, watches that toggle meters) while a musician moves a fader, and a
// musician's change that crosses a snapshot on its way to the relay.
#include "host/loop_support.hpp"
#include "support/desk_shim.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace loop;
using host::RelayStatus;
using testing_support::DeskShim;

// A musician moving bus 7's master fader on a schedule of its own (open loop: a change that is due
// goes at once, however late), each value the step's number modulo 1024.
class Fader {
public:
    Fader(FakeRelay& relay, rt::Duration every) : relay_(relay) {
        thread_ = std::thread([this, every] {
            const auto t0 = rt::Clock::now();
            for (std::size_t i = 0; !stop_; ++i) {
                std::this_thread::sleep_until(t0 + i * every);
                move();
            }
        });
    }
    ~Fader() { stop(); }
    // Stops the schedule; `move` may go on from the caller's thread.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void move() {
        const auto value = static_cast<std::uint16_t>(sent_.size() % 1024);
        sent_.push_back(rt::Clock::now());
        relay_.change(7, {{255, 0, value}});
    }

    struct Result {
        std::size_t sent = 0, lost = 0;
        rt::Duration worst{};
        rt::Clock::time_point last_arrival{};
    };
    // Waits until the desk has got every change (or 30 s have passed) and matches what came, in
    // order, to what was sent. Only after `stop`.
    Result result(DeskShim& shim) {
        const auto until = rt::Clock::now() + 30s;
        while (shim.arrivals().size() < sent_.size() && rt::Clock::now() < until) std::this_thread::sleep_for(5ms);
        const auto came = shim.arrivals();
        Result r;
        r.sent = sent_.size();
        std::size_t j = 0;
        for (std::size_t i = 0; i < sent_.size(); ++i) {
            // A change that was lost is not looked for further than a few arrivals on.
            const auto k = j, end = std::min(came.size(), j + 256);
            while (j < end && std::lround(came[j].second * 1023.0) != static_cast<long>(i % 1024)) ++j;
            if (j == end) {
                ++r.lost;
                j = k;
                continue;
            }
            r.worst = std::max(r.worst, came[j].first - sent_[i]);
            r.last_arrival = came[j].first;
            ++j;
        }
        return r;
    }

private:
    FakeRelay& relay_;
    std::vector<rt::Clock::time_point> sent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double ms(rt::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Flood : ::testing::Test {
    HostRig rig;
    DeskShim shim;
    std::optional<simulator::TestDesk> desk;
    std::uint16_t desk_port = 0;

    void SetUp() override {
        auto d = simulator::TestDesk::start(rig.ex);
        ASSERT_TRUE(d) << d.error();
        desk.emplace(std::move(*d));
        desk_port = desk->port();
        shim.attach(desk_port);
    }
    // Buses 1 and 7 (linked with 8 on the test desk) and channels 1 and 11 (linked with 12) shared.
    host::HostSetup setup() {
        host::Saved s;
        s.room = HostRig::room();
        s.deskHost = "127.0.0.1";
        s.config = host::HostConfig{{1, 7}, {0, 10}};
        s.configured = true;
        auto setup = rig.setup(std::move(s));
        setup.reach.desk_port = shim.port();
        return setup;
    }
    // The host on the desk read out, the relay online, a musician watching bus 1 with its
    // snapshot sent.
    void start(host::HostSetup s) {
        rig.start(std::move(s));
        ASSERT_TRUE(rig.relay.wait_started());
        rig.relay.status(RelayStatus::Online);
        ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.inventory && st.host.inventory->buses[6].pair == 8; }, 20s));
        rig.relay.watch({1});
        rig.relay.snap(1);
        ASSERT_TRUE(snapshot(1, 3));
    }
    // The next snapshot of `bus` that the relay gets with `strips` strips.
    bool snapshot(std::uint8_t bus, std::size_t strips, rt::Duration d = 20s) {
        return rig.relay
            .next_where(
                [&](const protocol::RelayCommand& c) {
                    return is_frame(c, 2) && (*bytes_of(c))[1] == bus && bytes_of(c)->size() == 5 + 5 * strips;
                },
                d)
            .has_value();
    }
    // Waits until the link has sent `address` at least `n` times through the shim.
    bool asked(const std::string& address, int n, rt::Duration d = 10s) {
        const auto until = rt::Clock::now() + d;
        while (shim.from_link(address) < n && rt::Clock::now() < until) std::this_thread::sleep_for(2ms);
        return shim.from_link(address) >= n;
    }
    // Collects the changes of `bus` the musicians' pages are told until one of them is `wanted`.
    bool told(std::uint8_t bus, const protocol::BusChange& wanted, rt::Duration d = 10s) {
        return rig.relay
            .next_where(
                [&](const protocol::RelayCommand& c) {
                    if (!is_frame(c, 1)) return false;
                    auto frame = protocol::decode_changes(*bytes_of(c));
                    return frame && frame->bus == bus &&
                           std::find(frame->changes.begin(), frame->changes.end(), wanted) != frame->changes.end();
                },
                d)
            .has_value();
    }
};

// The most bus reads that ran at once while it lived (it looks every 100 µs).
class ReadPeak {
public:
    ReadPeak() {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), host::bus_reads_running());
                std::this_thread::sleep_for(100us);
            }
        });
    }
    ~ReadPeak() { stop(); }
    int stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<int> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Flood, ABurstOfNewTopologiesReadsABusOnceAtATimeAndLosesNoChange) {
    ASSERT_NO_FATAL_FAILURE(start(setup()));
    shim.note_arrivals("/bus/07/mix/fader");
    const int datagrams_before = shim.from_link();
    const int reads_before = shim.from_link("/bus/01/mix/fader");
    ReadPeak peak;
    Fader fader(rig.relay, 2ms);
    // The page alternates two strip choices, each a new shape of the topology that voids the
    // watched bus's values.
    const auto t0 = rt::Clock::now();
    bool acted = true;
    for (int i = 0; i < 1000 && acted; ++i) {
        auto strips = i % 2 ? std::vector<std::uint8_t>{0, 10} : std::vector<std::uint8_t>{0, 10, 2};
        acted = static_cast<bool>(rig.act(host::Action::SetConfig{host::HostConfig{{1, 7}, strips}}));
    }
    const auto burst = rt::Clock::now() - t0;
    ASSERT_TRUE(acted);
    // A last shape of its own: its snapshot comes from a read of that shape.
    ASSERT_TRUE(rig.act(host::Action::SetConfig{host::HostConfig{{1, 7}, {0, 10, 2, 3}}}));
    fader.stop();
    fader.move();
    const auto r = fader.result(shim);
    EXPECT_TRUE(snapshot(1, 5)) << "the last shape's snapshot";
    const int most = peak.stop();
    const auto until = rt::Clock::now() + 10s;
    while (host::bus_reads_running() > 0 && rt::Clock::now() < until) std::this_thread::sleep_for(5ms);
    std::printf("1,000 setConfig in %.0f ms: bus reads at once at most %d, %d left; reads started %d; desk "
                "datagrams %d; changes %zu, lost %zu, worst delay %.1f ms\n",
                ms(burst), most, host::bus_reads_running(), shim.from_link("/bus/01/mix/fader") - reads_before,
                shim.from_link() - datagrams_before, r.sent, r.lost, ms(r.worst));
    EXPECT_LE(most, 1) << "reads of bus 1 at once";
    EXPECT_EQ(host::bus_reads_running(), 0);
    EXPECT_EQ(r.lost, 0u) << "of " << r.sent << " changes";
}

TEST_F(Flood, AFloodOfWatchesTogglingMetersAsksTheDeskForMetersOncePerPeriod) {
    auto s = setup();
    s.reach.link_timings.renew = 1h;  // no renewals: every "/meters" is one the watches asked for
    ASSERT_NO_FATAL_FAILURE(start(std::move(s)));
    rig.relay.watch({1}, /*meters=*/true);
    ASSERT_TRUE(asked("/meters", 1));
    const int requests_before = shim.from_link("/meters");
    const int datagrams_before = shim.from_link();
    shim.note_arrivals("/bus/07/mix/fader");
    // A broken relay: watches that turn meters off and on, spread evenly over 4 s (open loop),
    // among the musician's changes.
    int watches = 40000;
    if (const char* n = std::getenv("VELMOR_FLOOD_WATCHES")) watches = std::atoi(n);
    Fader fader(rig.relay, 1333us);
    const auto t0 = rt::Clock::now();
    const auto spread = 4s;
    for (int i = 0; i < watches; ++i) {
        const auto due = t0 + spread * i / watches;
        if (rt::Clock::now() < due) std::this_thread::sleep_until(due);
        rig.relay.watch({1}, /*meters=*/i % 2 == 1);
    }
    const auto flood = rt::Clock::now() - t0;
    fader.stop();
    fader.move();  // behind every watch: once it has reached the desk, the host has taken them all
    const auto r = fader.result(shim);
    const int requests = shim.from_link("/meters") - requests_before;
    const auto span = r.last_arrival - t0;
    std::printf("%d watches in %.0f ms, handled within %.0f ms: \"/meters\" requests %d; desk datagrams %d; "
                "changes %zu, lost %zu, worst delay %.1f ms\n",
                watches, ms(flood), ms(span), requests, shim.from_link() - datagrams_before, r.sent, r.lost,
                ms(r.worst));
    EXPECT_EQ(r.lost, 0u) << "of " << r.sent << " changes";
    const auto periods = std::chrono::duration_cast<std::chrono::seconds>(span).count() + 1;
    EXPECT_LE(requests, periods + 1) << "one request a second over " << ms(span) << " ms";
}

TEST_F(Flood, AChangeThatCrossesASnapshotOnItsWayToTheRelayIsToldBackAsPlayed) {
    ASSERT_NO_FATAL_FAILURE(start(setup()));
    OscClient console(desk_port);
    // The relay is 60 ms away. The desk links and unlinks channels 1 and 2 (a strip more or less,
    // so a fresh snapshot of bus 1 each time); a musician's change of channel 1 had reached the
    // relay before that snapshot did, so the relay hands the snapshot's older value to the pages
    // after the change, and the change reaches the host after the snapshot left: as the snapshot
    // left (the relay forwarded the change 60 ms before the snapshot got there), halfway through
    // the round trip, and near its end.
    struct Case {
        bool linked;
        rt::Duration after_snapshot;
        std::uint16_t value;
    } cases[] = {{true, 0ms, 120}, {false, 60ms, 100}, {true, 110ms, 80}};
    for (const auto& c : cases) {
        console.send("/config/chlink/1-2", {osc::OscArg::integer(c.linked ? 1 : 0)});
        ASSERT_TRUE(snapshot(1, c.linked ? 4 : 3)) << "linked " << c.linked;
        std::this_thread::sleep_for(c.after_snapshot);  // the way from the relay, not an order
        rig.relay.change(1, {{0, 0, c.value}});
        EXPECT_TRUE(told(1, {0, 0, c.value})) << "the pages keep the snapshot's older value, the desk plays "
                                               << c.value;
    }
}

}  // namespace
