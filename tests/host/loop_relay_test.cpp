// End to end on 127.0.0.1: the host loop with the test desk and the relay stand-in, the room's
// WebSocket run by the real relay task, musicians played through the stand-in.
#include "host/loop_support.hpp"
#include "relay/standin.hpp"

#include <gtest/gtest.h>

namespace {

using namespace loop;
using host::RelayStatus;
using nlohmann::json;

struct EndToEnd : ::testing::Test {
    HostRig rig;
    std::unique_ptr<standin::StandIn> relay;
    std::optional<simulator::TestDesk> desk;
    std::unique_ptr<OscClient> client;
    std::string room;

    void SetUp() override {
        relay = standin::StandIn::start();
        auto d = simulator::TestDesk::start(rig.ex);
        ASSERT_TRUE(d);
        desk.emplace(std::move(*d));
        client = std::make_unique<OscClient>(desk->port());
    }

    host::HostSetup setup(host::Saved saved = {}) {
        auto s = rig.setup(std::move(saved));
        s.relay_url = relay->http_url();
        s.reach.start_relay = nullptr;  // the real relay task
        s.reach.desk_port = desk->port();
        s.timings.room_retry = 300ms;
        return s;
    }
    // Host on the test desk (channels 1, 2, 3, 11, 12 and 21 on buses 1 and 5-6; 11-12 linked),
    // the room created and online.
    void start_shared() {
        host::Saved s;
        s.config = host::HostConfig{{1, 5}, {0, 1, 2, 10}};
        s.configured = true;
        rig.start(setup(std::move(s)));
        auto st = rig.states.wait([](auto& st) { return st.room && st.host.relay.status == RelayStatus::Online; });
        ASSERT_TRUE(st);
        room = st->room->roomId;
        client->send("/config/buslink/5-6", {osc::OscArg::integer(1)});
        ASSERT_TRUE(rig.act(host::Action::ConnectDesk{"127.0.0.1"}));
        ASSERT_TRUE(wait_frame([](const json& f) {
            return f["type"] == "text" && f["data"].get<std::string>().find("\"stereo\":true") != std::string::npos;
        }));
    }

    json log() { return relay->ok({{"cmd", "log"}, {"room", room}}); }
    // Waits for a frame the host sent that `pred` accepts; gives its index in the log.
    template <class P>
    std::optional<std::size_t> wait_frame(P pred, rt::Duration d = 5s, std::size_t from = 0) {
        auto until = rt::Clock::now() + d;
        while (rt::Clock::now() < until) {
            auto frames = log()["frames"];
            for (std::size_t i = from; i < frames.size(); ++i)
                if (pred(frames[i])) return i;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::size_t frame_count() { return log()["frames"].size(); }
    static auto binary(std::string h) {
        return [h](const json& f) { return f["type"] == "binary" && f["hex"] == h; };
    }
    static auto binary_prefix(std::string h) {
        return [h](const json& f) {
            return f["type"] == "binary" && f["hex"].get<std::string>().rfind(h, 0) == 0;
        };
    }
    void musician_text(json j) { relay->ok({{"cmd", "send"}, {"room", room}, {"text", j.dump()}}); }
    void musician_hex(std::string h) { relay->ok({{"cmd", "send"}, {"room", room}, {"hex", h}}); }
    void watch(std::vector<int> buses, bool meters = false) {
        musician_text({{"t", "watch"}, {"buses", buses}, {"meters", meters}, {"clients", 1}});
    }
    float desk_value(const std::string& address) {
        auto m = client->query(address);
        EXPECT_TRUE(m);
        if (!m || m->args.empty() || !m->args[0].as_float()) return -1.0f;
        return *m->args[0].as_float();
    }
};

TEST_F(EndToEnd, TheRoomIsCreatedAndItsWebSocketOffersBothSubprotocols) {
    start_shared();
    auto st = rig.state();
    ASSERT_TRUE(st.room);
    EXPECT_EQ(st.room->joinUrl, std::string(HostRig::WEB) + "/r/" + room);
    auto status = relay->ok({{"cmd", "status"}});
    EXPECT_EQ(status["counters"]["creations"], 1);
    auto hs = log()["handshakes"];
    ASSERT_GE(hs.size(), 1u);
    auto offered = hs[0]["offered"];
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0], "quintavel.v1");
    EXPECT_EQ(offered[1].get<std::string>().rfind("host.", 0), 0u);
    // The saved file holds the room with its secret sealed.
    auto file = rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, room);
    EXPECT_EQ(file.room->secret.rfind("gcm:", 0), 0u);
    EXPECT_EQ(offered[1].get<std::string>(), "host." + seal::unseal(key(), file.room->secret)->str());
}

TEST_F(EndToEnd, AWatchingMusicianGetsTheTopologySnapshotsAndDeskChanges) {
    start_shared();
    watch({1});
    musician_text({{"t", "snap"}, {"bus", 1}});
    ASSERT_TRUE(wait_frame(binary_prefix("0201")));
    auto from = frame_count();
    client->send("/ch/01/mix/01/level", {osc::OscArg::real(0.75f)});
    EXPECT_TRUE(wait_frame(binary("010100000078"), 2s, from)) << log()["frames"].dump();
}

TEST_F(EndToEnd, MusiciansChangesReachTheDeskWithinTheSharedPartAndTheResolution) {
    start_shared();
    watch({1});
    musician_text({{"t", "snap"}, {"bus", 1}});
    ASSERT_TRUE(wait_frame(binary_prefix("0201")));

    const float unshared_before = desk_value("/ch/21/mix/01/level");
    // Channel 1 level 80 (shared), channel 21 level 80 (not shared), channel 2 level 4095 (limited).
    musician_hex("0101" "00000050" "14000050" "01000fff");
    auto until = rt::Clock::now() + 2s;
    while (rt::Clock::now() < until && desk_value("/ch/01/mix/01/level") != 0.5f) std::this_thread::sleep_for(20ms);
    EXPECT_FLOAT_EQ(desk_value("/ch/01/mix/01/level"), 0.5f);
    EXPECT_FLOAT_EQ(desk_value("/ch/02/mix/01/level"), 1.0f);
    EXPECT_FLOAT_EQ(desk_value("/ch/21/mix/01/level"), unshared_before);
    // The musician's own entries are not sent back, nor the desk's echo of them.
    auto from = frame_count();
    EXPECT_FALSE(wait_frame(binary_prefix("0101"), 200ms, from));
}

TEST_F(EndToEnd, AChangeOnOneStripOfALinkedPairMovesItsPartnerAndIsReportedBack) {
    start_shared();
    watch({5});
    musician_text({{"t", "snap"}, {"bus", 5}});
    ASSERT_TRUE(wait_frame(binary_prefix("0205")));
    auto from = frame_count();
    musician_hex("0105" "0a000028");  // channel 11 level 40 on the stereo bus 5-6
    EXPECT_TRUE(wait_frame(binary("01050b000028"), 2s, from)) << "channel 12 follows, and the relay hears it";
    EXPECT_FLOAT_EQ(desk_value("/ch/11/mix/05/level"), 0.25f);
    EXPECT_FLOAT_EQ(desk_value("/ch/12/mix/05/level"), 0.25f);
    EXPECT_FLOAT_EQ(desk_value("/ch/12/mix/06/level"), 0.25f);
}

TEST_F(EndToEnd, MeterFramesComeAtMostEvery80MsWhileWantedAndStopAfterwards) {
    start_shared();
    watch({1}, /*meters=*/true);
    ASSERT_TRUE(wait_frame(binary_prefix("03")));
    auto first = frame_count();
    std::this_thread::sleep_for(1000ms);
    std::size_t meters = 0;
    auto frames = log()["frames"];
    for (std::size_t i = first; i < frames.size(); ++i)
        if (binary_prefix("03")(frames[i])) ++meters;
    EXPECT_GE(meters, 1u);
    EXPECT_LE(meters, 14u) << "1000 ms / 80 ms, plus one";

    watch({1}, /*meters=*/false);
    std::this_thread::sleep_for(200ms);
    auto quiet_from = frame_count();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(wait_frame(binary_prefix("03"), 10ms, quiet_from));
}

TEST_F(EndToEnd, ARefusedCreationIsRetriedUntilItWorks) {
    relay->ok({{"cmd", "script"}, {"route", "create"}, {"answer", {{"status", 503}}}, {"count", 2}});
    rig.start(setup());
    auto err = rig.states.wait([](auto& st) { return st.error.has_value(); });
    auto t0 = rt::Clock::now();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err->error, "Cannot reach the relay at " + relay->http_url() + ". Retrying. (relay refused to create a room (503))");
    auto st = rig.states.wait([](auto& st) { return st.room && st.host.relay.status == RelayStatus::Online; });
    ASSERT_TRUE(st);
    EXPECT_GE(rt::Clock::now() - t0, 550ms) << "each retry waits its period (scaled down here)";
    EXPECT_FALSE(st->error);
    EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["creations"], 3) << "two refused, then one made";
}

TEST_F(EndToEnd, AnotherHostTakingTheRoomIsReplacedAndARejectedRoomIsMadeAgainOnce) {
    start_shared();
    const std::string first_room = room;
    relay->ok({{"cmd", "close"}, {"room", room}, {"code", 4409}});
    auto st = rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Replaced; });
    ASSERT_TRUE(st);
    EXPECT_EQ(*st->error, "Another copy of this app has taken over the room. Close it, then restart this one.");
    EXPECT_EQ(st->room->roomId, first_room) << "the room stays; no new one";

    // The user makes a new link; when the relay later rejects that room, the host makes exactly
    // one new room by itself.
    ASSERT_TRUE(rig.act(host::Action::NewRoom{}));
    st = rig.states.wait([&](auto& st) {
        return st.room && st.room->roomId != first_room && st.host.relay.status == RelayStatus::Online;
    });
    ASSERT_TRUE(st);
    room = st->room->roomId;
    auto creations = relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>();
    relay->ok({{"cmd", "close"}, {"room", room}, {"code", 4404}});
    st = rig.states.wait([&](auto& st) {
        return st.room && st.room->roomId != room && st.host.relay.status == RelayStatus::Online;
    });
    ASSERT_TRUE(st);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>(), creations + 1);
}

TEST_F(EndToEnd, AfterALostConnectionTheWholeViewIsSentAgain) {
    start_shared();
    auto from = frame_count();
    relay->ok({{"cmd", "drop"}, {"room", room}});
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Offline; }));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; }));
    auto desk_at = wait_frame([](const json& f) { return f["type"] == "text" && f["data"] == R"({"t":"desk","online":true})"; },
                              5s, from);
    ASSERT_TRUE(desk_at);
    auto topo_at = wait_frame(
        [](const json& f) {
            return f["type"] == "text" && f["data"].get<std::string>().rfind(R"({"t":"topology")", 0) == 0;
        },
        5s, *desk_at);
    EXPECT_TRUE(topo_at) << "the desk status first, then the topology";
}

}  // namespace
