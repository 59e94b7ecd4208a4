// tsan
// The host loop with the real test desk (or a scripted desk of the test's own) and a relay link
// held by the test.
#include "host/loop_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>

namespace {

using namespace loop;
using host::RelayStatus;
using x32::DeskStatus;

bool desk_is(const host::HostState& s, DeskStatus st) { return s.host.desk.status == st; }
bool has_inventory(const host::HostState& s) { return s.host.inventory.has_value(); }

// The change entries (bus, entry) the host sends the relay up to a move made on the desk. `move`
// makes it: a value the desk did not have, of a watched bus and a channel and control that the
// steps before leave alone, which the relay hears as (`bus`, `channel`, `control`). The desk
// reports it after everything it reported before, and the host sends every frame of a flush before
// it takes its next event: once the move's entry has come and a state asked for after it has been
// answered, every entry the host made before the move is here. Nothing when the move never comes.
using Told = std::vector<std::pair<std::uint8_t, protocol::BusChange>>;
template <class Move>
std::optional<Told> told_until(HostRig& rig, Move move, std::uint8_t bus, std::uint8_t channel, std::uint8_t control) {
    move();
    Told told;
    bool moved = false;
    auto take = [&](const protocol::RelayCommand& c) {
        auto f = is_frame(c, 1) ? protocol::decode_changes(*bytes_of(c)) : std::nullopt;
        if (!f) return;
        for (const auto& e : f->changes) {
            if (f->bus == bus && e.channel == channel && e.control == control) moved = true;
            else told.emplace_back(f->bus, e);
        }
    };
    if (!rig.relay.next_where([&](auto& c) { take(c); return moved; }, 10s)) return std::nullopt;
    rig.state();
    for (const auto& c : rig.relay.drain(0ms)) take(c);
    return told;
}

struct DeskLoop : ::testing::Test {
    HostRig rig;

    host::Saved saved_with_room() {
        host::Saved s;
        s.room = HostRig::room();
        return s;
    }
    // A host on the test desk, its read-out applied, relay online (commands up to then drained).
    void start_on_test_desk(host::Saved s, bool relay_online = true) {
        s.testDesk = true;
        if (!s.room) s.room = HostRig::room();
        rig.start(std::move(s));
        ASSERT_TRUE(rig.relay.wait_started());
        if (relay_online) rig.relay.status(RelayStatus::Online);
        ASSERT_TRUE(rig.states.wait([](auto& st) { return has_inventory(st) && st.testDesk; }));
    }
    std::uint16_t port_ = 0;
};

TEST_F(DeskLoop, StartUpWithTheTestDeskChosenConnectsItAndNotTheSavedAddress) {
    host::Saved s = saved_with_room();
    s.testDesk = true;
    s.deskHost = "127.0.0.3";  // a loopback address, in case it were connected
    s.config.buses = {1, 2};
    rig.start(std::move(s));
    auto st = rig.states.wait([](auto& st) { return has_inventory(st) && desk_is(st, DeskStatus::Online); });
    ASSERT_TRUE(st) << rig.state().serialize();
    EXPECT_TRUE(st->testDesk);
    EXPECT_EQ(st->host.desk.host, "127.0.0.1");
    EXPECT_EQ(st->deskHost, "127.0.0.3") << "the saved address stays";
    ASSERT_TRUE(st->host.desk.info);
    EXPECT_EQ(st->host.inventory->strips[0].name, "Kick");
    // The first configuration shares every strip the desk named and keeps the buses.
    std::vector<std::uint8_t> named;
    for (std::uint8_t i = 0; i < 16; ++i) named.push_back(i);
    named.push_back(32);
    named.push_back(33);
    EXPECT_EQ(st->host.config.strips, named);
    EXPECT_EQ(st->host.config.buses, (std::vector<std::uint8_t>{1, 2}));
    auto file = rig.saved_file();
    EXPECT_TRUE(file.configured);
    EXPECT_EQ(file.config.strips, named);
}

TEST_F(DeskLoop, StartUpWithoutADeskPublishesOneStateAndDoesNothingElse) {
    rig.start(saved_with_room());
    ASSERT_TRUE(rig.states.wait([](auto&) { return true; }));
    // A change of the test's own is published after anything the start-up would still publish.
    ASSERT_TRUE(rig.act(host::Action::SetOpenAtLogin{true}));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.openAtLogin; }));
    EXPECT_EQ(rig.states.count(), 2u) << "the start-up's state and the test's change, nothing else";
    auto st = rig.state();
    EXPECT_TRUE(desk_is(st, DeskStatus::Closed));
    EXPECT_FALSE(st.host.desk.host);
    EXPECT_FALSE(st.testDesk);
    EXPECT_EQ(st.host.relay.status, RelayStatus::Connecting) << "the saved room is reconnected";
    rig.settle();
    EXPECT_FALSE(fs::exists(rig.dir / "host.json")) << "nothing to save";
}

TEST_F(DeskLoop, OfTwoQuickConnectionsOnlyTheSecondCounts) {
    auto desk = simulator::TestDesk::start(rig.ex);
    ASSERT_TRUE(desk);
    auto s = rig.setup(saved_with_room());
    s.reach.desk_port = desk->port();
    rig.start(std::move(s));
    ASSERT_TRUE(rig.states.wait([](auto&) { return true; }));

    // Keep the loop busy inside a publication while both requests are queued, so that the second
    // arrives before the first connection reports.
    rig.states.hold(true);
    auto busy = std::async(std::launch::async, [&] { return rig.act(host::Action::SetOpenAtLogin{true}); });
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.openAtLogin; }));  // the held publication
    auto [tx1, rx1] = rt::oneshot<host::ActionResult>();
    auto [tx2, rx2] = rt::oneshot<host::ActionResult>();
    rig.handle.events().post(host::Event(host::Event::Action{host::Action::ConnectDesk{"127.0.0.2"}, std::move(tx1)}));
    rig.handle.events().post(host::Event(host::Event::Action{host::Action::ConnectDesk{"127.0.0.1"}, std::move(tx2)}));
    rig.states.hold(false);
    EXPECT_TRUE(busy.get());

    bool timed_out = true;
    EXPECT_FALSE(rx1.wait_for(5s, &timed_out)) << "the superseded request is left unanswered";
    EXPECT_FALSE(timed_out);
    auto second = rx2.wait_for(5s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
    auto st = rig.states.wait([](auto& st) { return has_inventory(st); });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->host.desk.host, "127.0.0.1");
    EXPECT_EQ(st->deskHost, "127.0.0.1");
    EXPECT_FALSE(st->error);
}

TEST_F(DeskLoop, AFailedConnectionIsASuccessWithAnErrorTextThatTheNextConnectionClears) {
    auto desk = simulator::TestDesk::start(rig.ex);
    ASSERT_TRUE(desk);
    auto s = rig.setup(saved_with_room());
    s.reach.desk_port = desk->port();
    rig.start(std::move(s));

    // An IPv6 literal is taken without a lookup and has no IPv4 address (no name server is asked).
    EXPECT_TRUE(rig.act(host::Action::ConnectDesk{"  ::1 "}));
    auto st = rig.state();
    ASSERT_TRUE(st.error);
    EXPECT_EQ(*st.error, "Could not open a connection to ::1: no IPv4 address");
    EXPECT_TRUE(desk_is(st, DeskStatus::Closed));
    EXPECT_EQ(st.host.desk.host, "::1");
    EXPECT_EQ(rig.saved_file().deskHost, "::1") << "the trimmed address is saved";

    EXPECT_TRUE(rig.act(host::Action::ConnectDesk{"127.0.0.1"}));
    EXPECT_FALSE(rig.state().error);
}

TEST_F(DeskLoop, WithTheRelayOnlineAReadOutSendsTheTopologyAndThenTheDeskStatus) {
    host::Saved s;
    s.config = host::HostConfig{{1, 2}, {0, 1}};
    s.configured = true;
    start_on_test_desk(std::move(s));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; }));
    // Both published: what the read-out and the relay's status sent is queued already.
    rig.relay.drain(0ms);
    // A new test desk: the old desk goes offline for the relay, then the read-out sends the
    // topology and then the desk status.
    ASSERT_TRUE(rig.act(host::Action::ConnectTestDesk{}));
    std::vector<protocol::RelayCommand> cmds;
    ASSERT_TRUE(rig.relay.next_where([&](auto& c) {
        cmds.push_back(c);
        return is_desk(c, true);
    }, 15s)) << cmds.size() << " commands before the new desk's status";
    EXPECT_TRUE(is_desk(cmds.front(), false));
    auto topo = std::find_if(cmds.begin(), cmds.end(), is_topology);
    ASSERT_NE(topo, cmds.end());
    auto online = std::find_if(cmds.begin(), cmds.end(), [](auto& c) { return is_desk(c, true); });
    ASSERT_NE(online, cmds.end());
    EXPECT_LT(topo - cmds.begin(), online - cmds.begin());
    auto j = json_of(*topo)["topology"];
    EXPECT_GT(j["rev"].get<std::uint64_t>(), 1000u);
    EXPECT_EQ(j["strips"].size(), 2u);
    EXPECT_EQ(j["strips"][0]["name"], "Kick");
    EXPECT_EQ(j["buses"].size(), 2u);
    EXPECT_EQ(j["desk"]["model"], rig.state().host.desk.info->model);
}

TEST_F(DeskLoop, WithTheRelayNotOnlineNothingIsQueued) {
    host::Saved s;
    s.config = host::HostConfig{{1}, {0}};
    s.configured = true;
    start_on_test_desk(std::move(s), /*relay_online=*/false);
    rig.relay.status(RelayStatus::Offline);
    // Online at last: the first commands are the ones that going online sends.
    rig.relay.status(RelayStatus::Online);
    auto first = rig.relay.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_desk(*first, true)) << "nothing queued before: " << json_of(*first).dump();
    auto second = rig.relay.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_topology(*second));
}

struct WatchedDesk : DeskLoop {
    std::unique_ptr<OscClient> client;
    void SetUp() override {
        auto desk = simulator::TestDesk::start(rig.ex);
        ASSERT_TRUE(desk);
        port_ = desk->port();
        desk_.emplace(std::move(*desk));
        host::Saved s = saved_with_room();
        s.config = host::HostConfig{{1, 3}, {0, 1, 2}};
        s.configured = true;
        auto setup = rig.setup(std::move(s));
        setup.reach.desk_port = port_;
        setup.timings.topology = 1s;  // a test's burst of renames falls within one period on a slow machine
        // A musician's change right after a snapshot is told back (loop_desk_flood_test); here
        // the pages are told only what differs from what was sent.
        setup.timings.snapshot_round_trip = 0ms;
        rig.start(std::move(setup));
        ASSERT_TRUE(rig.relay.wait_started());
        rig.relay.status(RelayStatus::Online);
        ASSERT_TRUE(rig.act(host::Action::ConnectDesk{"127.0.0.1"}));
        ASSERT_TRUE(rig.states.wait(has_inventory));
        // The read-out's last command: the desk is online.
        ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_desk(c, true); }));
        client = std::make_unique<OscClient>(port_);
    }
    void watch(std::vector<std::uint8_t> buses) {
        rig.relay.watch(buses);
        // The bus reads finish within the link's query time-outs; a snap proves it for each bus.
        for (auto b : buses) {
            rig.relay.snap(b);
            ASSERT_TRUE(rig.relay.next_where([&](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == b; }));
        }
    }
    // A move of channel 3's send to `bus` on the desk, each to a level of its own.
    std::optional<Told> told_until_move(std::uint8_t bus) {
        char address[32];
        std::snprintf(address, sizeof address, "/ch/03/mix/%02d/level", static_cast<int>(bus));
        const float level = 0.2f + 0.05f * static_cast<float>(moves_++);
        return told_until(rig, [&] { client->send(address, {osc::OscArg::real(level)}); }, bus, 2, 0);
    }
    std::optional<simulator::TestDesk> desk_;
    int moves_ = 0;
};

TEST_F(WatchedDesk, ADeskChangeOfAWatchedBusBecomesOneChangeFrameWithinAFewMilliseconds) {
    watch({1});
    auto t0 = rt::Clock::now();
    client->send("/ch/01/mix/01/level", {osc::OscArg::real(0.75f)});
    auto frame = rig.relay.next_where([](auto& c) { return is_frame(c, 1); }, 2s);
    auto took = rt::Clock::now() - t0;
    ASSERT_TRUE(frame);
    EXPECT_EQ(*bytes_of(*frame), (protocol::Bytes{1, 1, 0, 0, 0, 120}));
    EXPECT_LT(took, 500ms) << "coalesced for about 20 ms";

    // Several moves inside one flush period give one entry holding the last value.
    client->send("/bus/01/mix/fader", {osc::OscArg::real(0.1f)});
    client->send("/bus/01/mix/fader", {osc::OscArg::real(0.75f)});
    auto told = told_until_move(1);
    ASSERT_TRUE(told);
    ASSERT_FALSE(told->empty());
    EXPECT_EQ(told->back(), (std::pair<std::uint8_t, protocol::BusChange>{1, {255, 0, 767}}));

    // A bus that nobody watches stays quiet.
    client->send("/ch/01/mix/03/level", {osc::OscArg::real(0.5f)});
    told = told_until_move(1);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, Told{});
}

TEST_F(WatchedDesk, ASnapshotCarriesTheReadValuesAndTheDefaultsForWhatIsNotRead) {
    client->send("/ch/02/mix/01/level", {osc::OscArg::real(0.5f)});
    ASSERT_TRUE(client->query("/ch/02/mix/01/level"));  // answered after the desk took the level
    watch({1});  // consumes the snapshot of bus 1
    rig.relay.snap(1);
    auto frame = rig.relay.next_where([](auto& c) { return is_frame(c, 2); });
    ASSERT_TRUE(frame);
    const auto& b = *bytes_of(*frame);
    ASSERT_EQ(b.size(), 5u + 5 * 3);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(b[6] * 256 + b[7], 78) << "channel 1 to bus 1, seeded 78/160";
    EXPECT_EQ(b[8], 50) << "a mono bus reads no pan: the default";
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(b[11] * 256 + b[12], 80) << "the value written by the other client";
}

TEST_F(WatchedDesk, TenRenamesWithinTheTopologyPeriodGiveOneNewTopology) {
    for (int i = 0; i < 10; ++i) {
        client->send("/ch/01/config/name", {osc::OscArg::string("Kick " + std::to_string(i))});
        std::this_thread::sleep_for(5ms);
    }
    // Every topology up to the one with the last name.
    std::vector<nlohmann::json> topologies;
    ASSERT_TRUE(rig.relay.next_where([&](auto& c) {
        if (is_topology(c)) topologies.push_back(json_of(c)["topology"]);
        return !topologies.empty() && topologies.back()["strips"][0]["name"] == "Kick 9";
    }));
    ASSERT_EQ(topologies.size(), 1u);
    EXPECT_EQ(topologies[0]["strips"][0]["name"], "Kick 9");
    EXPECT_EQ(rig.state().host.inventory->strips[0].name, "Kick 9");
}

TEST_F(WatchedDesk, ALinkedBusPairCountsAsItsOddBus) {
    client->send("/config/buslink/3-4", {osc::OscArg::integer(1)});
    ASSERT_TRUE(rig.relay.next_where([](auto& c) {
        return is_topology(c) && json_of(c)["topology"]["buses"][1]["stereo"] == true;
    }));
    watch({3});
    client->send("/ch/01/mix/04/pan", {osc::OscArg::real(0.2f)});  // a pan of the even bus: dropped
    client->send("/ch/01/mix/04/level", {osc::OscArg::real(0.25f)});
    auto told = told_until_move(3);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, (Told{{3, {0, 0, 40}}}));
}

TEST_F(WatchedDesk, OnlyAStatusOfTheCurrentDeskConnectionCounts) {
    // A second connection: the first one's generation (1) is stale from now on.
    ASSERT_TRUE(rig.act(host::Action::ConnectDesk{"127.0.0.1"}));
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_desk(c, true); }));
    auto before = rig.state();
    rig.handle.events().post(host::Event(
        host::Event::Desk{x32::DeskEvent(x32::DeskEvent::Status{DeskStatus::Offline}), /*generation=*/1}));
    rig.handle.events().post(host::Event(host::Event::DeskRead{{}, std::nullopt, /*generation=*/1}));
    // The relay's status comes after both: its desk status is the first command since.
    rig.relay.status(RelayStatus::Online);
    auto next = rig.relay.next();
    ASSERT_TRUE(next);
    EXPECT_TRUE(is_desk(*next, true)) << "the stale events sent " << json_of(*next).dump();
    EXPECT_EQ(rig.state().host.inventory, before.host.inventory);
    EXPECT_TRUE(desk_is(rig.state(), DeskStatus::Online));
}

TEST_F(WatchedDesk, ALinkedPartnersCopyCarriesTheValueTheDeskGot) {
    client->send("/config/chlink/1-2", {osc::OscArg::integer(1)});
    ASSERT_TRUE(rig.relay.next_where([](auto& c) {
        return is_topology(c) && json_of(c)["topology"]["strips"][0].value("pair", -1) == 1;
    }));
    watch({1});
    // Beyond the resolution: a level of 200 (at most 160) and an on of 7 (at most 1) for channel 1.
    rig.relay.change(1, {{0, 0, 200}, {0, 2, 7}});
    std::map<std::uint16_t, std::uint16_t> copies;
    const auto until = rt::Clock::now() + 5s;
    while (copies.size() < 4 && rt::Clock::now() < until)
        if (auto c = rig.relay.next(100ms); c && is_frame(*c, 1))
            if (auto f = protocol::decode_changes(*bytes_of(*c)); f && f->bus == 1)
                for (const auto& e : f->changes) copies[host::value_key(e.channel, e.control)] = e.value;
    EXPECT_EQ(copies, (std::map<std::uint16_t, std::uint16_t>{{host::value_key(1, 0), 160},
                                                              {host::value_key(1, 2), 1},
                                                              {host::value_key(0, 0), 160},
                                                              {host::value_key(0, 2), 1}}))
        << "channel 2 follows with what the desk was given, and channel 1 is told what it plays";
    auto level = client->query("/ch/02/mix/01/level");
    ASSERT_TRUE(level && level->args.size() == 1 && level->args[0].as_float());
    EXPECT_FLOAT_EQ(*level->args[0].as_float(), 1.0f);
}

TEST_F(DeskLoop, OnlyTheInjectedLoginItemIsUsed) {
    // Where the platform's own login item would go, were the host to reach for it.
    const fs::path home = rig.dir / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto s = rig.setup({});
    s.login_item = {};
    rig.start(std::move(s));
    auto r = rig.act(host::Action::SetOpenAtLogin{true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Open at login is not available.");
    EXPECT_FALSE(rig.state().openAtLogin);
    EXPECT_TRUE(fs::is_empty(home)) << "nothing written outside the injected login item";
}

TEST_F(DeskLoop, AFloodOfWatchMessagesCostsOneStatePerPeriodAndEndsOnTheLast) {
    start_on_test_desk(saved_with_room());
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.clients == 0; }));
    const auto before = rig.states.count();
    const auto started = rt::Clock::now();
    // One message a millisecond, each with a new count: no two are ever waiting together.
    for (std::uint32_t clients = 1; clients <= 300; ++clients) {
        rig.relay.watch({1}, false, clients);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.clients == 300; }))
        << "the last count is published once the period is over";
    const auto spent = rt::Clock::now() - started;
    const auto published = rig.states.count() - before;
    EXPECT_LE(published, static_cast<std::size_t>(spent / host::Timings{}.publish) + 2)
        << published << " states in " << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
    // Nothing older is published after the last: once a newer count is out, every state between
    // the two has been published.
    rig.relay.watch({1}, false, 301);
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.clients == 301; }));
    const auto all = rig.states.all();
    auto it = std::find_if(all.begin(), all.end(), [](auto& st) { return st.host.relay.clients == 300; });
    for (; it != all.end() && it->host.relay.clients != 301; ++it)
        EXPECT_EQ(it->host.relay.clients, 300u) << "nothing older is published after the last";
}

TEST_F(DeskLoop, WatchedBusesAreTheDistinctValidOnes) {
    start_on_test_desk(saved_with_room());
    rig.relay.watch({3, 3, 0, 17, 255, 1, 3, 16}, false, 2);
    auto st = rig.states.wait([](auto& st) { return st.host.relay.clients == 2; });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->host.relay.watching, (std::vector<std::uint8_t>{1, 3, 16}));

    // A watch naming nearly two million buses is kept as the few that exist.
    std::vector<std::uint8_t> many(1'900'000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i % 256);
    rig.relay.watch(std::move(many), false, 5);
    st = rig.states.wait([](auto& st) { return st.host.relay.clients == 5; });
    ASSERT_TRUE(st);
    std::vector<std::uint8_t> all;
    for (std::uint8_t b = 1; b <= 16; ++b) all.push_back(b);
    EXPECT_EQ(st->host.relay.watching, all);
}

// A desk of the test's own on 127.0.0.1: answers only while `answering` is set.
class ScriptedDesk {
public:
    ScriptedDesk()
        : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          thread_([this] { serve(); }) {}
    ~ScriptedDesk() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    std::atomic<bool> answering{false};
    // While set, the desk falls silent (clears `answering`) at the read-out's first query, on its
    // own thread: the read-out gets nothing and outlasts the link's silence, however late the
    // test's thread runs.
    std::atomic<bool> silent_at_read_out{false};
    std::atomic<float> fader{0.5f};
    // Further answers by address; filled before `answering` is first set, not changed after.
    std::map<std::string, std::vector<osc::OscArg>> values;
    // Sends a message to the link, as a move made on the desk.
    void send(const std::string& address, std::vector<osc::OscArg> args) {
        boost::asio::ip::udp::endpoint to;
        {
            std::lock_guard lk(m_);
            to = link_;
        }
        boost::system::error_code ec;
        socket_.send_to(boost::asio::buffer(osc::encode(address, args)), to, 0, ec);
    }
    // How often `address` has been sent to the desk, answered or not.
    int asked(const std::string& address) {
        std::lock_guard lk(m_);
        auto it = asked_.find(address);
        return it == asked_.end() ? 0 : it->second;
    }
    // Waits until `address` has been sent at least `times` times.
    bool wait_asked(const std::string& address, int times, rt::Duration d = 10s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, d, [&] { return asked_[address] >= times; });
    }

private:
    void serve() {
        socket_.non_blocking(true);
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            boost::asio::ip::udp::endpoint from;
            boost::system::error_code ec;
            auto n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (ec) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            auto m = osc::decode(std::span(buf.data(), n));
            if (!m) continue;
            {
                std::lock_guard lk(m_);
                ++asked_[m->address];
                link_ = from;
                cv_.notify_all();
            }
            if (silent_at_read_out && m->address == x32::read_out_paths().front()) answering = false;
            if (!answering) continue;
            std::optional<osc::Bytes> out;
            if (m->address == "/xinfo")
                out = osc::encode("/xinfo", {osc::OscArg::string("127.0.0.1"), osc::OscArg::string("Scripted"),
                                             osc::OscArg::string("X32"), osc::OscArg::string("4.06")});
            else if (m->address == "/ch/01/config/name")
                out = osc::encode(m->address, {osc::OscArg::string("Kick")});
            else if (m->address == "/bus/01/mix/fader")
                out = osc::encode(m->address, {osc::OscArg::real(fader.load())});
            else if (auto v = values.find(m->address); v != values.end() && m->args.empty())
                out = osc::encode(m->address, v->second);
            if (out) socket_.send_to(boost::asio::buffer(*out), from, 0, ec);
        }
    }
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, int> asked_;
    boost::asio::ip::udp::endpoint link_;
    std::thread thread_;
};

TEST_F(DeskLoop, ADeskBackFromOfflineIsReadOutAgainAndItsOldValuesAreForgotten) {
    ScriptedDesk desk;
    host::Saved s = saved_with_room();
    s.config = host::HostConfig{{1}, {0}};
    s.configured = true;
    s.deskHost = "127.0.0.1";
    auto setup = rig.setup(std::move(s));
    setup.reach.desk_port = desk.port();
    rig.start(std::move(setup));
    ASSERT_TRUE(rig.relay.wait_started());
    rig.relay.status(RelayStatus::Online);

    // Online, then silent before the read-out (which waits for its many unanswered queries) ends:
    // the read-out arrives while the link is offline and is dropped.
    desk.silent_at_read_out = true;
    const auto before = rig.states.count();
    desk.answering = true;
    // Online and then offline may both be published before this thread looks: read them all.
    auto offline_after_online = [&] {
        const auto seen = rig.states.all();
        bool online = false;
        for (std::size_t i = before; i < seen.size(); ++i) {
            online = online || desk_is(seen[i], DeskStatus::Online);
            if (online && desk_is(seen[i], DeskStatus::Offline)) return true;
        }
        return false;
    };
    const auto until = rt::Clock::now() + 10s;
    while (!offline_after_online() && rt::Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(offline_after_online()) << rig.state().serialize();
    // The read-out ends once the queries of its last pass have timed out: its last address has
    // been asked for the last time, and the link's keep-alive has since ticked well past the
    // query time-out (four ticks of 50 ms against 40 ms). A state asked for then comes after the
    // read-out's result in the host's queue.
    ASSERT_TRUE(desk.wait_asked(x32::read_out_paths().back(), static_cast<int>(x32::QUERY_PASSES)));
    ASSERT_TRUE(desk.wait_asked("/xinfo", desk.asked("/xinfo") + 4));
    EXPECT_FALSE(rig.state().host.inventory) << "the read-out that came while offline was dropped";

    // Back online: a new read-out, applied.
    desk.silent_at_read_out = false;
    desk.answering = true;
    auto st = rig.states.wait(has_inventory, 15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->host.inventory->strips[0].name, "Kick");
    EXPECT_EQ(st->host.desk.info->name, "Scripted");

    rig.relay.watch({1});
    rig.relay.snap(1);
    auto first = rig.relay.next_where([](auto& c) { return is_frame(c, 2); }, 15s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*bytes_of(*first))[2] * 256 + (*bytes_of(*first))[3], 512);

    // Offline and back: the values known before are forgotten and read again.
    desk.fader = 0.25f;
    desk.answering = false;
    ASSERT_TRUE(rig.states.wait([](auto& st) { return desk_is(st, DeskStatus::Offline); }));
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_desk(c, false); }));
    desk.answering = true;
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_desk(c, true); }, 15s));
    // The forced topology voids the values; the watched bus gets a snapshot of a fresh read.
    auto again = rig.relay.next_where([](auto& c) { return is_frame(c, 2); }, 15s);
    ASSERT_TRUE(again);
    EXPECT_EQ((*bytes_of(*again))[2] * 256 + (*bytes_of(*again))[3], 256);
}

TEST_F(DeskLoop, DeskValuesBeyondTheFullScaleReachTheMusiciansAtTheFullScale) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    ScriptedDesk desk;
    // Buses 1-2 linked (a stereo mix with pans); the desk reads out of range for some values.
    desk.values = {{"/config/buslink/1-2", {osc::OscArg::integer(1)}},
                   {"/bus/01/mix/on", {osc::OscArg::integer(1)}},
                   {"/ch/01/mix/01/level", {osc::OscArg::real(2.0f)}},
                   {"/ch/01/mix/01/pan", {osc::OscArg::real(1.5f)}},
                   {"/ch/01/mix/01/on", {osc::OscArg::integer(1)}},
                   {"/ch/02/mix/01/level", {osc::OscArg::real(0.5f)}},
                   {"/ch/02/mix/01/pan", {osc::OscArg::real(-0.5f)}},
                   {"/ch/02/mix/01/on", {osc::OscArg::integer(0)}}};
    desk.fader = 3.0f;
    host::Saved s = saved_with_room();
    s.config = host::HostConfig{{1}, {0, 1}};
    s.configured = true;
    s.deskHost = "127.0.0.1";
    auto setup = rig.setup(std::move(s));
    setup.reach.desk_port = desk.port();
    desk.answering = true;
    rig.start(std::move(setup));
    ASSERT_TRUE(rig.relay.wait_started());
    rig.relay.status(RelayStatus::Online);
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_desk(c, true); }, 15s));

    rig.relay.watch({1});
    rig.relay.snap(1);
    auto snap = rig.relay.next_where([](auto& c) { return is_frame(c, 2); }, 15s);
    ASSERT_TRUE(snap);
    EXPECT_EQ(*bytes_of(*snap), protocol::encode_snapshot(1, 1023, true,
                                                          std::vector<protocol::SnapshotStrip>{{0, 160, 100, true},
                                                                                               {1, 80, 0, false}}))
        << "a master of 3.0, a send of 2.0, pans of 1.5 and -0.5";

    // Moves on the desk itself.
    struct Case {
        const char* address;
        osc::OscArg number;
        protocol::BusChange told;
    } cases[] = {
        {"/ch/02/mix/01/level", osc::OscArg::real(inf), {1, 0, 160}},
        {"/ch/02/mix/01/pan", osc::OscArg::real(4.0f), {1, 1, 100}},
        {"/bus/01/mix/fader", osc::OscArg::real(-1.0f), {255, 0, 0}},
        {"/ch/01/mix/01/level", osc::OscArg::real(nan), {0, 0, 0}},
        {"/ch/01/mix/01/pan", osc::OscArg::real(-inf), {0, 1, 0}},
        {"/ch/02/mix/01/on", osc::OscArg::integer(5), {1, 2, 1}},
    };
    for (const auto& c : cases) {
        desk.send(c.address, {c.number});
        auto frame = rig.relay.next_where([](auto& f) { return is_frame(f, 1); }, 5s);
        ASSERT_TRUE(frame) << c.address;
        auto changes = protocol::decode_changes(*bytes_of(*frame));
        ASSERT_TRUE(changes) << c.address;
        EXPECT_EQ(changes->changes, std::vector<protocol::BusChange>{c.told}) << c.address;
    }
    // Beyond the full scale, again: the musicians already have the full scale.
    desk.send("/bus/01/mix/fader", {osc::OscArg::real(inf)});
    auto top = rig.relay.next_where([](auto& f) { return is_frame(f, 1); }, 5s);
    ASSERT_TRUE(top);
    EXPECT_EQ(protocol::decode_changes(*bytes_of(*top))->changes, (std::vector<protocol::BusChange>{{255, 0, 1023}}));
    desk.send("/bus/01/mix/fader", {osc::OscArg::real(9.0f)});
    auto told = told_until(rig, [&] { desk.send("/ch/02/mix/01/on", {osc::OscArg::integer(0)}); }, 1, 1, 2);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, Told{});
}

TEST_F(WatchedDesk, AMusiciansValueBeyondTheResolutionIsToldBackAsTheDeskPlaysIt) {
    client->send("/config/buslink/3-4", {osc::OscArg::integer(1)});
    ASSERT_TRUE(rig.relay.next_where([](auto& c) {
        return is_topology(c) && json_of(c)["topology"]["buses"][1]["stereo"] == true;
    }));
    watch({1, 3});
    struct Case {
        std::uint8_t bus;
        protocol::BusChange sent;
        std::optional<protocol::BusChange> told;  // none: within the resolution, nothing goes back
    } cases[] = {
        {1, {0, 0, 161}, protocol::BusChange{0, 0, 160}},      {1, {255, 0, 2000}, protocol::BusChange{255, 0, 1023}},
        {1, {2, 2, 7}, protocol::BusChange{2, 2, 1}},          {1, {1, 0, 100}, std::nullopt},
        {3, {1, 1, 101}, protocol::BusChange{1, 1, 100}},      {3, {255, 2, 300}, protocol::BusChange{255, 2, 1}},
        {3, {2, 0, 65535}, protocol::BusChange{2, 0, 160}},    {3, {0, 1, 100}, std::nullopt},
    };
    std::map<std::uint8_t, std::vector<protocol::BusChange>> sent;
    for (const auto& c : cases) sent[c.bus].push_back(c.sent);
    for (auto& [bus, entries] : sent) rig.relay.change(bus, entries);
    // The desk has taken the last write (channel 1's pan on bus 3) before the move that ends the
    // count, so an echo of any write would come before it.
    for (auto until = rt::Clock::now() + 5s; rt::Clock::now() < until; std::this_thread::sleep_for(5ms))
        if (auto pan = client->query("/ch/01/mix/03/pan"); pan && pan->args.size() == 1 && pan->args[0].as_float() &&
                                                           *pan->args[0].as_float() == 1.0f)
            break;
    auto entries = told_until_move(1);
    ASSERT_TRUE(entries);
    std::map<std::uint8_t, std::map<std::uint16_t, std::uint16_t>> told;
    for (const auto& [bus, e] : *entries) told[bus][host::value_key(e.channel, e.control)] = e.value;
    std::map<std::uint8_t, std::map<std::uint16_t, std::uint16_t>> expected;
    for (const auto& c : cases)
        if (c.told) expected[c.bus][host::value_key(c.told->channel, c.told->control)] = c.told->value;
    EXPECT_EQ(told, expected) << "the pages are told what the desk plays, and only where it differs from what was sent";
    auto level = client->query("/ch/01/mix/01/level");
    ASSERT_TRUE(level && level->args.size() == 1 && level->args[0].as_float());
    EXPECT_FLOAT_EQ(*level->args[0].as_float(), 1.0f);
}

}  // namespace
