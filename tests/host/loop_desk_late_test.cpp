// tsan
// The host loop with the test desk reached through a shim on 127.0.0.1: a desk switched on after
// the program, a desk whose answers come after the queries gave up, a desk that loses answers.
#include "host/loop_support.hpp"
#include "support/desk_shim.hpp"
#include "support/fake_desk.hpp"

#include <gtest/gtest.h>

namespace {

using namespace loop;
using host::RelayStatus;
using testing_support::DeskShim;
using x32::DeskStatus;

struct LateDesk : ::testing::Test {
    HostRig rig;
    std::optional<DeskShim> shim;
    std::optional<simulator::TestDesk> desk;

    // The test desk, switched on.
    std::uint16_t switch_on() {
        auto d = simulator::TestDesk::start(rig.ex);
        if (!d) throw std::runtime_error(d.error());
        desk.emplace(std::move(*d));
        shim->attach(desk->port());
        return desk->port();
    }
    // A host that connects the saved address through the shim, with the relay online. Buses 1 and
    // 7 (linked with 8 on the test desk) and channels 1 and 11 (linked with 12) are shared.
    host::HostSetup setup() {
        host::Saved s;
        s.room = HostRig::room();
        s.deskHost = "127.0.0.1";
        s.config = host::HostConfig{{1, 7}, {0, 10}};
        s.configured = true;
        auto setup = rig.setup(std::move(s));
        setup.reach.desk_port = shim->port();
        // A musician's change right after a snapshot is told back (loop_desk_flood_test); here
        // the pages are told only what the desk reports.
        setup.timings.snapshot_round_trip = 0ms;
        return setup;
    }
    void start(host::HostSetup s) {
        rig.start(std::move(s));
        ASSERT_TRUE(rig.relay.wait_started());
        rig.relay.status(RelayStatus::Online);
    }
    // The next topology the relay gets that `pred` accepts.
    template <class P>
    std::optional<nlohmann::json> topology_where(P pred, rt::Duration d = 10s) {
        auto c = rig.relay.next_where([&](auto& c) { return is_topology(c) && pred(json_of(c)["topology"]); }, d);
        if (!c) return std::nullopt;
        return json_of(*c)["topology"];
    }
    // The topology of a desk read out exactly: channel 1 named, channels 11-12 and buses 7-8 linked.
    static bool exact(const nlohmann::json& t) {
        return t["strips"].size() == 3 && t["strips"][0]["name"] == "Kick" && t["strips"][1]["name"] == "Keys L" &&
               t["strips"][1].value("pair", -1) == 11 && t["buses"].size() == 2 && t["buses"][1]["id"] == 7 &&
               t["buses"][1]["stereo"] == true && t["buses"][1]["name"] == "Keys IEM";
    }
    // Waits until the link has sent `address` at least `n` times through the shim.
    bool asked(const std::string& address, int n, rt::Duration d = 10s) {
        const auto until = rt::Clock::now() + d;
        while (shim->from_link(address) < n && rt::Clock::now() < until) std::this_thread::sleep_for(2ms);
        return shim->from_link(address) >= n;
    }
    // The changes of bus 1 the musicians' pages are told, in order, collected until one of them is
    // `wanted`.
    std::vector<protocol::BusChange> told;
    bool tell_until(const protocol::BusChange& wanted, rt::Duration d = 10s) {
        return rig.relay
            .next_where(
                [&](const protocol::RelayCommand& c) {
                    if (!is_frame(c, 1)) return false;
                    auto frame = protocol::decode_changes(*bytes_of(c));
                    if (!frame || frame->bus != 1) return false;
                    told.insert(told.end(), frame->changes.begin(), frame->changes.end());
                    return std::find(frame->changes.begin(), frame->changes.end(), wanted) != frame->changes.end();
                },
                d)
            .has_value();
    }
    // What the pages were told for channel 1's send level into bus 1.
    std::vector<std::uint16_t> told_send() const {
        std::vector<std::uint16_t> out;
        for (const auto& c : told)
            if (c.channel == 0 && c.control == 0) out.push_back(c.value);
        return out;
    }
    // A move of bus 1's fader on the desk, behind every answer still on its way, tells when they
    // have come; then a move of the send on the desk reaches the musicians again. Gives what the
    // pages were told of the send meanwhile.
    std::vector<std::uint16_t> send_told_behind_a_desk_marker(OscClient& console, const std::string& send) {
        console.send("/bus/01/mix/fader", {osc::OscArg::real(0.5f)});
        if (!tell_until({255, 0, 512})) {
            ADD_FAILURE() << "the move of bus 1's fader never reached the musicians";
            return {};
        }
        console.send(send, {osc::OscArg::real(0.25f)});
        if (!tell_until({0, 0, 40})) {
            ADD_FAILURE() << "the desk's move of the send never reached the musicians";
            return {};
        }
        return told_send();
    }
    // A host on a desk read out exactly, the relay online.
    void start_read_out(host::HostSetup s) {
        start(std::move(s));
        ASSERT_TRUE(rig.states.wait(exact_inventory, 20s)) << rig.state().serialize();
        ASSERT_TRUE(topology_where(exact, 20s));
    }
    // Waits until the desk plays `value` at `address` (asked directly, past the shim).
    static bool desk_plays(OscClient& console, const std::string& address, float value, rt::Duration d = 10s) {
        const auto until = rt::Clock::now() + d;
        while (rt::Clock::now() < until) {
            auto m = console.query(address, 200ms);
            if (m && !m->args.empty() && m->args[0].as_float() && *m->args[0].as_float() == value) return true;
        }
        return false;
    }
    // The background reads and the answers' limit of these tests: each set only where a test
    // needs it, so that the others see no background queries.
    static host::HostSetup quiet(host::HostSetup s) {
        s.timings.recheck = 1h;
        s.timings.recheck_step = 1h;
        return s;
    }
    static bool exact_inventory(const host::HostState& st) {
        if (!st.host.inventory) return false;
        const auto& inv = *st.host.inventory;
        return inv.strips[0].name == "Kick" && inv.strips[10].pair == 11 && inv.buses[0].name == "Drums" &&
               inv.buses[6].pair == 8;
    }
};

TEST_F(LateDesk, ADeskSwitchedOnAfterTheProgramIsFollowedAtOnce) {
    shim.emplace();
    auto s = setup();
    s.reach.link_timings.renew = 1h;  // only the link's answer to the desk's first datagram subscribes
    start(std::move(s));
    // The connect datagrams, "/xremote" among them, went to a desk that was off.
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.desk.status == DeskStatus::Connecting; }));
    const auto until = rt::Clock::now() + 5s;
    while (shim->from_link("/xremote") < 1 && rt::Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(shim->from_link("/xremote"), 1);
    const auto port = switch_on();
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.inventory.has_value(); }));

    rig.relay.watch({1});
    rig.relay.snap(1);
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == 1; }));
    // A change made on the desk reaches the musicians.
    OscClient console(port);
    console.send("/ch/01/mix/01/level", {osc::OscArg::real(0.75f)});
    auto frame = rig.relay.next_where([](auto& c) { return is_frame(c, 1); }, 5s);
    ASSERT_TRUE(frame) << "the desk was never told to report its changes";
    EXPECT_EQ(*bytes_of(*frame), (protocol::Bytes{1, 1, 0, 0, 0, 120}));
}

TEST_F(LateDesk, ADeskThatAnswersAfterTheQueriesGaveUpIsReadOutExactly) {
    // Every answer comes 100 ms after its request, well after the link's 40 ms query time-out.
    shim.emplace(100ms);
    switch_on();
    start(setup());
    auto st = rig.states.wait(exact_inventory, 15s);
    ASSERT_TRUE(st) << rig.state().serialize();
    EXPECT_EQ(st->host.inventory->strips[11].name, "Keys R");
    ASSERT_TRUE(topology_where(exact)) << "the relay gets the desk's names and links";
}

TEST_F(LateDesk, AnAnswerThatComesAfterItsReadEndedNeverUndoesAMusiciansChange) {
    // Every answer comes 600 ms after its request: each query of a bus read (40 ms, three passes)
    // gives up long before, and the answers come after the read has ended.
    shim.emplace(600ms);
    const auto port = switch_on();
    start(setup());
    ASSERT_TRUE(rig.states.wait(exact_inventory, 20s)) << rig.state().serialize();
    ASSERT_TRUE(topology_where(exact, 20s));

    const std::string send = "/ch/01/mix/01/level";  // the desk has 78 there
    const int passes = static_cast<int>(x32::QUERY_PASSES);
    // The desk's answers to the read's queries of that send, all 78, are held back in the shim
    // until the musician's change has been written to the desk.
    shim->hold_answers(send, passes);
    rig.relay.watch({1});
    ASSERT_TRUE(asked(send, passes));
    EXPECT_EQ(shim->from_link(send), passes);
    const auto until = rt::Clock::now() + 10s;
    while (shim->held() < passes && rt::Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(shim->held(), passes);
    rig.relay.change(1, {{0, 0, 120}});
    ASSERT_TRUE(asked(send, passes + 1)) << "the musician's change is written to the desk";
    shim->release();

    // A move on the desk behind those answers tells when they have all come.
    OscClient console(port);
    console.send("/bus/01/mix/fader", {osc::OscArg::real(0.5f)});
    const protocol::BusChange master{255, 0, 512};
    std::vector<protocol::BusChange> told;  // what the musicians' pages were told, in order
    auto tell_until = [&](const protocol::BusChange& wanted) {
        return rig.relay.next_where(
            [&](const protocol::RelayCommand& c) {
                if (!is_frame(c, 1)) return false;
                auto frame = protocol::decode_changes(*bytes_of(c));
                if (!frame || frame->bus != 1) return false;
                told.insert(told.end(), frame->changes.begin(), frame->changes.end());
                return std::find(frame->changes.begin(), frame->changes.end(), wanted) != frame->changes.end();
            },
            10s);
    };
    ASSERT_TRUE(tell_until(master));
    for (const auto& c : told)
        EXPECT_FALSE(c.channel == 0 && c.control == 0) << "the pages were told " << c.value << " after the musician's 120";

    // Once those answers are in, the desk's own moves of that send reach the musicians again.
    console.send(send, {osc::OscArg::real(0.25f)});
    EXPECT_TRUE(tell_until(protocol::BusChange{0, 0, 40}));
}

TEST_F(LateDesk, WhatTheReadOutDidNotGetIsAskedAgainAfterIt) {
    shim.emplace();
    // Lost every time the read-out asks (once in each of its passes).
    shim->drop_answers("/ch/01/config/name", 3);
    shim->drop_answers("/config/chlink/11-12", 3);
    shim->drop_answers("/config/buslink/7-8", 3);
    switch_on();
    start(setup());
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.inventory.has_value(); }));
    EXPECT_TRUE(rig.states.wait(exact_inventory, 10s)) << rig.state().serialize();
    EXPECT_EQ(shim->dropped(), 9);
    EXPECT_GE(shim->from_link("/ch/01/config/name"), 4) << "three passes, then asked again until answered";
    ASSERT_TRUE(topology_where(exact)) << "the relay gets the healed names and links";
}

TEST_F(LateDesk, ABusValueTheDeskDidNotAnswerIsAskedAgainAndReachesTheMusiciansAsAChange) {
    shim.emplace();
    const auto port = switch_on();
    // Bus 1's master is off on the desk (the snapshot's default is on); channel 1 sends 78 to it.
    OscClient console(port);
    console.send("/bus/01/mix/on", {osc::OscArg::integer(0)});
    auto off = console.query("/bus/01/mix/on");
    ASSERT_TRUE(off && !off->args.empty() && off->args[0].as_int() == 0);
    start_read_out(setup());

    // Lost every time the bus read asks (once in each of its passes).
    const std::string send = "/ch/01/mix/01/level";
    shim->drop_answers(send, 3);
    shim->drop_answers("/bus/01/mix/on", 3);
    rig.relay.watch({1});
    rig.relay.snap(1);
    const protocol::BusChange level{0, 0, 78}, master_off{255, 2, 0};
    ASSERT_TRUE(tell_until(level)) << "the desk's value of the send never reached the musicians";
    if (std::find(told.begin(), told.end(), master_off) == told.end()) {
        ASSERT_TRUE(tell_until(master_off)) << "the desk's master switch never reached the musicians";
    }
    EXPECT_EQ(shim->dropped(), 6);
    EXPECT_GE(shim->from_link(send), 4) << "three passes, then asked again";
}

TEST_F(LateDesk, OverlappingReadsOfABusHoldAMusiciansValueUntilTheAnswersOfBothHaveCome) {
    // Every answer comes 600 ms after its request: both reads end long before their answers come.
    shim.emplace(600ms);
    const auto port = switch_on();
    start_read_out(setup());
    const std::string send = "/ch/01/mix/01/level";  // the desk has 78 there
    rig.relay.watch({1});
    ASSERT_TRUE(asked(send, 3));
    // A strip more to share voids the bus values: a second read of bus 1 asks everything again
    // while the first read's answers are still on their way.
    ASSERT_TRUE(rig.act(host::Action::SetConfig{host::HostConfig{{1, 7}, {0, 10, 2}}}));
    // Both reads have asked three times each; all six answers (78) are still to come.
    ASSERT_TRUE(asked(send, 6));
    rig.relay.change(1, {{0, 0, 120}});

    OscClient console(port);
    EXPECT_EQ(send_told_behind_a_desk_marker(console, send), std::vector<std::uint16_t>{40})
        << "the pages were told the desk's older value";
}

TEST_F(LateDesk, ADeskMoveAmongTheReadsAnswersDoesNotReleaseAMusiciansValueEarly) {
    shim.emplace(600ms);
    const auto port = switch_on();
    start_read_out(setup());
    const std::string send = "/ch/01/mix/01/level";  // the desk has 78 there
    OscClient console(port);
    rig.relay.watch({1});
    ASSERT_TRUE(asked(send, 1));
    // Moved on the desk while the read's queries of that send are out: its report comes among
    // their answers, one datagram more than the read asked for.
    console.send(send, {osc::OscArg::real(0.5f)});
    ASSERT_TRUE(asked(send, 3));
    rig.relay.change(1, {{0, 0, 120}});

    EXPECT_EQ(send_told_behind_a_desk_marker(console, send), std::vector<std::uint16_t>{40})
        << "the pages were told a value from before the musician's";
}

TEST_F(LateDesk, AChangeMadeAfterTheReadEndedIsHeldWhileItsLateAnswersStillCome) {
    shim.emplace(600ms);
    const auto port = switch_on();
    start_read_out(setup());
    const std::string send = "/ch/01/mix/01/level";  // the desk has 78 there
    rig.relay.watch({1});
    rig.relay.snap(1);
    // The snapshot goes out once the read has ended; its answers are all still on their way.
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == 1; }));
    ASSERT_GE(shim->from_link(send), static_cast<int>(x32::QUERY_PASSES));
    rig.relay.change(1, {{0, 0, 120}});

    OscClient console(port);
    EXPECT_EQ(send_told_behind_a_desk_marker(console, send), std::vector<std::uint16_t>{40})
        << "a late answer undid the musician's 120";
}

TEST_F(LateDesk, ADeskWhoseDescriptionComesAfterTheReadOutGaveUpIsNamedFromALaterAnswer) {
    // Every answer comes 1.2 s after its request: after the read-out's second for "/xinfo". The
    // link's own periods: no keep-alive answer comes within that second either.
    shim.emplace(1200ms);
    shim->drop_answers("/xinfo", 1);  // the answer to the link's first "/xinfo"
    const auto port = switch_on();
    auto s = setup();
    s.reach.link_timings = x32::LinkTimings{};
    s.reach.link_timings.query_timeout = 40ms;
    start(std::move(s));
    // The desk's first datagram that reaches the link is a move reported under "/xremote": the
    // read-out starts then, and its "/xinfo" is answered only after it has given up.
    ASSERT_TRUE(asked("/xremote", 1));
    const auto until = rt::Clock::now() + 10s;
    while (shim->dropped() < 1 && rt::Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(shim->dropped(), 1);
    OscClient console(port);
    console.send("/ch/05/mix/09/level", {osc::OscArg::real(0.5f)});
    auto named = topology_where([](const nlohmann::json& t) { return exact(t) && t["desk"].is_object(); }, 20s);
    ASSERT_TRUE(named) << rig.state().serialize();
    EXPECT_EQ((*named)["desk"], (nlohmann::json{{"model", "X32"}, {"name", "Test desk"}}));
    auto st = rig.states.wait([](const host::HostState& st) { return st.host.desk.info.has_value(); });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->host.desk.info->name, "Test desk");
}

// ---------------------------------------------------------------------------------------------
// What the phones are told is checked against the desk

TEST_F(LateDesk, AMusiciansWriteLostOnItsWayToTheDeskIsWrittenAgain) {
    shim.emplace();
    const auto port = switch_on();
    start_read_out(quiet(setup()));
    rig.relay.watch({1});
    rig.relay.snap(1);
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == 1; }));
    const std::string send = "/ch/01/mix/01/level";  // the desk has 78 there
    shim->lose_writes(send, 1);
    rig.relay.change(1, {{0, 0, 120}});
    OscClient console(port);
    EXPECT_TRUE(desk_plays(console, send, 0.75f)) << "the musician's 120 never reached the desk";
    EXPECT_EQ(shim->writes_lost(), 1);
    // Whatever the pages were told of the send meanwhile, the desk's next move reaches them.
    EXPECT_EQ(send_told_behind_a_desk_marker(console, send), std::vector<std::uint16_t>{40});
}

TEST_F(LateDesk, AWriteLostToOneHalfOfALinkedBusPairIsWrittenAgain) {
    // A desk that keeps what it is given and answers reads, and does not copy a send to the other
    // bus of a linked pair itself: buses 1 and 2 linked, channel 1 sending 0.5 to both.
    shim.emplace();
    std::mutex m;
    std::map<std::string, osc::OscArg> table{
        {"/config/buslink/1-2", osc::OscArg::integer(1)},  {"/bus/01/mix/fader", osc::OscArg::real(0.75f)},
        {"/bus/01/mix/on", osc::OscArg::integer(1)},       {"/ch/01/mix/01/level", osc::OscArg::real(0.5f)},
        {"/ch/01/mix/02/level", osc::OscArg::real(0.5f)},  {"/ch/01/mix/01/on", osc::OscArg::integer(1)},
        {"/ch/01/mix/02/on", osc::OscArg::integer(1)},     {"/ch/01/mix/01/pan", osc::OscArg::real(0.5f)},
    };
    testing_support::FakeDesk table_desk;  // its thread ends before the table goes
    table_desk.serve([&](const osc::OscMessage& msg) {
        std::unique_lock lk(m);
        if (msg.address == "/xinfo") {
            lk.unlock();
            table_desk.send_bytes(testing_support::xinfo({"127.0.0.1", "Table", "X32", "4.06"}));
            return;
        }
        auto it = table.find(msg.address);
        if (it == table.end()) return;
        if (!msg.args.empty()) {
            it->second = msg.args[0];
            return;
        }
        auto arg = it->second;
        lk.unlock();
        table_desk.send(msg.address, {arg});
    });
    shim->attach(table_desk.port());
    host::Saved saved;
    saved.room = HostRig::room();
    saved.deskHost = "127.0.0.1";
    saved.config = host::HostConfig{{1}, {0}};
    saved.configured = true;
    auto s = quiet(rig.setup(std::move(saved)));
    s.reach.desk_port = shim->port();
    start(std::move(s));
    ASSERT_TRUE(topology_where([](const nlohmann::json& t) { return t["buses"].size() == 1 && t["buses"][0]["stereo"] == true; }, 20s));
    rig.relay.watch({1});
    rig.relay.snap(1);
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == 1; }));

    shim->lose_writes("/ch/01/mix/02/level", 1);
    rig.relay.change(1, {{0, 0, 120}});
    const auto until = rt::Clock::now() + 10s;
    auto level = [&](const std::string& a) {
        std::lock_guard lk(m);
        return table.at(a).as_float().value_or(-1.0f);
    };
    while ((level("/ch/01/mix/01/level") != 0.75f || level("/ch/01/mix/02/level") != 0.75f) && rt::Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(shim->writes_lost(), 1);
    EXPECT_EQ(level("/ch/01/mix/01/level"), 0.75f);
    EXPECT_EQ(level("/ch/01/mix/02/level"), 0.75f) << "the second bus of the pair kept the older send";
}

TEST_F(LateDesk, ADeskMoveWhoseReportIsLostReachesTheMusiciansByTheBackgroundRead) {
    shim.emplace();
    const auto port = switch_on();
    auto s = setup();
    s.timings.recheck = 500ms;
    s.timings.recheck_step = 50ms;
    start_read_out(std::move(s));
    rig.relay.watch({1});
    rig.relay.snap(1);
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == 1; }));
    const std::string send = "/ch/01/mix/01/level";
    shim->drop_answers(send, 1);  // the desk's report of the move
    OscClient console(port);
    console.send(send, {osc::OscArg::real(0.25f)});
    const auto until = rt::Clock::now() + 10s;
    while (shim->dropped() < 1 && rt::Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(shim->dropped(), 1);
    EXPECT_TRUE(tell_until({0, 0, 40})) << "the desk's move never reached the musicians";
}

TEST_F(LateDesk, AMusiciansChangeThatCrossesADeskMoveEndsOnWhatTheDeskPlays) {
    // The desk's reports come 300 ms late: its report of a move made just before the musician's
    // write reached it comes after that write.
    shim.emplace(300ms);
    const auto port = switch_on();
    start_read_out(quiet(setup()));
    rig.relay.watch({1});
    rig.relay.snap(1);
    ASSERT_TRUE(rig.relay.next_where([](auto& c) { return is_frame(c, 2) && (*bytes_of(c))[1] == 1; }));
    OscClient console(port);
    // Every answer of the read and of its asking again has come once a desk move behind them
    // has: the asking again ends once the first answers are in, which a first move tells.
    console.send("/bus/01/mix/fader", {osc::OscArg::real(0.25f)});
    ASSERT_TRUE(tell_until({255, 0, 256}));
    console.send("/bus/01/mix/fader", {osc::OscArg::real(0.125f)});
    ASSERT_TRUE(tell_until({255, 0, 128}));
    told.clear();

    const std::string send = "/ch/01/mix/01/level";
    console.send(send, {osc::OscArg::real(0.5f)});  // 80
    auto moved = console.query(send);
    ASSERT_TRUE(moved && moved->args[0].as_float() == 0.5f);
    const int before = shim->from_link(send);
    rig.relay.change(1, {{0, 0, 120}});
    ASSERT_TRUE(asked(send, before + 1)) << "the musician's change is written to the desk";
    EXPECT_TRUE(desk_plays(console, send, 0.75f));
    EXPECT_EQ(send_told_behind_a_desk_marker(console, send), std::vector<std::uint16_t>{40})
        << "the pages were told the desk's move from before the musician's write";
}

TEST_F(LateDesk, TwoLostAnswersDoNotSwallowALaterDeskMove) {
    shim.emplace(600ms);
    const auto port = switch_on();
    auto s = quiet(setup());
    s.timings.answer_limit = 1s;
    start_read_out(std::move(s));
    const std::string send = "/ch/01/mix/01/level";  // the desk has 78 there
    shim->drop_answers(send, 2);  // of the read's three queries of it
    rig.relay.watch({1});
    ASSERT_TRUE(asked(send, 3));
    // The musician's value, while the read's answers are due.
    const int before = shim->from_link(send);
    rig.relay.change(1, {{0, 0, 120}});
    ASSERT_TRUE(asked(send, before + 1)) << "the musician's change is written to the desk";
    OscClient console(port);
    ASSERT_TRUE(desk_plays(console, send, 0.75f));
    console.send(send, {osc::OscArg::real(0.25f)});  // the desk's later move: 40
    EXPECT_TRUE(tell_until({0, 0, 40})) << "the desk's move was taken for a lost answer";
    EXPECT_EQ(shim->dropped(), 2);
}

TEST_F(LateDesk, AReadOutAnswerLostInEveryPassAndTheAskingAgainComesInTheEnd) {
    shim.emplace();
    // Lost every time the read-out asks (once in each of its passes), and every time the first
    // asking again after it asks (as many passes).
    const int twice = 2 * static_cast<int>(x32::QUERY_PASSES);
    shim->drop_answers("/ch/01/config/name", twice);
    shim->drop_answers("/config/chlink/11-12", twice);
    shim->drop_answers("/config/buslink/7-8", twice + 1);
    shim->drop_answers("/ch/02/config/color", twice);
    switch_on();
    start(quiet(setup()));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.inventory.has_value(); }));
    auto st = rig.states.wait(
        [](const host::HostState& st) { return exact_inventory(st) && st.host.inventory->strips[1].color != 0; }, 15s);
    EXPECT_TRUE(st) << rig.state().serialize();
    EXPECT_EQ(shim->dropped(), 4 * twice + 1);
    ASSERT_TRUE(topology_where(exact)) << "the relay gets the healed names and links";
}

}  // namespace
