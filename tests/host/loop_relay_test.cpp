// End to end on 127.0.0.1: the host loop with the test desk and the relay stand-in, the room's
// WebSocket run by the real relay task, musicians played through the stand-in.
#include "host/loop_support.hpp"
#include "relay/standin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace loop;
using host::RelayStatus;
using nlohmann::json;

// A UDP relay between the host's desk link and the test desk that notes what the host sends, in
// order, and when it last passed the host a "/meters/0" message of the desk.
class DeskTap {
public:
    explicit DeskTap(std::uint16_t desk_port)
        : front_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          back_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          desk_(boost::asio::ip::address_v4::loopback(), desk_port) {
        front_.non_blocking(true);
        back_.non_blocking(true);
        thread_ = std::thread([this] { run(); });
    }
    ~DeskTap() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return front_.local_endpoint().port(); }
    int meter_requests() const { return meter_requests_.load(); }
    // What the host sent the desk so far, in order.
    std::vector<osc::OscMessage> sent() const {
        std::lock_guard lk(m_);
        return sent_;
    }
    // Waits until a meter message of the desk has been passed on to the host at `at` or later.
    bool wait_meters_passed(rt::Clock::time_point at, rt::Duration d = 10s) const {
        auto until = rt::Clock::now() + d;
        while (rt::Clock::now() < until) {
            if (rt::Clock::time_point(rt::Clock::duration(last_meters_.load())) >= at) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    using udp = boost::asio::ip::udp;
    void run() {
        std::vector<std::uint8_t> buf(65536);
        udp::endpoint host;
        while (!stop_) {
            bool moved = false;
            udp::endpoint from;
            boost::system::error_code ec;
            auto n = front_.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (!ec) {
                moved = true;
                host = from;
                auto m = osc::decode(std::span(buf.data(), n));
                if (m && m->address == "/meters") ++meter_requests_;
                if (m) {
                    std::lock_guard lk(m_);
                    sent_.push_back(*m);
                }
                back_.send_to(boost::asio::buffer(buf.data(), n), desk_, 0, ec);
            }
            n = back_.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (!ec && host.port() != 0) {
                moved = true;
                front_.send_to(boost::asio::buffer(buf.data(), n), host, 0, ec);
                auto m = osc::decode(std::span(buf.data(), n));
                if (m && m->address == "/meters/0") last_meters_ = rt::Clock::now().time_since_epoch().count();
            }
            if (!moved) std::this_thread::sleep_for(1ms);
        }
    }
    boost::asio::io_context io_;
    udp::socket front_, back_;
    udp::endpoint desk_;
    std::atomic<bool> stop_{false};
    std::atomic<int> meter_requests_{0};
    std::atomic<rt::Clock::rep> last_meters_{0};
    mutable std::mutex m_;
    std::vector<osc::OscMessage> sent_;
    std::thread thread_;
};

struct EndToEnd : ::testing::Test {
    HostRig rig;
    std::unique_ptr<standin::StandIn> relay;
    std::optional<simulator::TestDesk> desk;
    std::unique_ptr<OscClient> client;
    std::unique_ptr<DeskTap> tap;  // when set, the host reaches the desk through it
    std::string room;
    int markers = 0;  // desk_marker() calls so far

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
        s.reach.desk_port = tap ? tap->port() : desk->port();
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
    // A change made on the desk to a strip of the topology on bus 1 (0-based). The desk sends it
    // after everything it sent the host before, so once its frame has reached the relay the host
    // has handled all of that. Gives the frame's index. Each marker sets a level of its own,
    // none the desk's first one (0.75).
    std::optional<std::size_t> desk_marker(int strip) {
        char ch[32];
        std::snprintf(ch, sizeof ch, "/ch/%02d/mix/01/level", strip + 1);
        const float v = 0.2f + 0.05f * static_cast<float>(markers++);
        const auto from = frame_count();
        client->send(ch, {osc::OscArg::real(v)});
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "0101%02x00", strip);
        auto at = wait_frame(binary_prefix(prefix), 10s, from);
        if (!at) {
            auto frames = log()["frames"];
            ADD_FAILURE() << "no frame " << prefix << " for " << ch << " = " << v << "; the last frames: "
                          << json(std::vector<json>(frames.end() - std::min<std::ptrdiff_t>(5, frames.size()), frames.end())).dump();
        }
        return at;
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
    const auto before = frame_count();
    musician_hex("0101" "00000050" "14000050" "01000fff");
    auto until = rt::Clock::now() + 2s;
    while (rt::Clock::now() < until && desk_value("/ch/01/mix/01/level") != 0.5f) std::this_thread::sleep_for(20ms);
    EXPECT_FLOAT_EQ(desk_value("/ch/01/mix/01/level"), 0.5f);
    EXPECT_FLOAT_EQ(desk_value("/ch/02/mix/01/level"), 1.0f);
    EXPECT_FLOAT_EQ(desk_value("/ch/21/mix/01/level"), unshared_before);
    // Only the limited value is told back, as played; the musician's other entries are not sent
    // back, nor the desk's echo of them.
    ASSERT_TRUE(wait_frame(binary("0101010000a0"), 2s, before)) << log()["frames"].dump();
    auto from = frame_count();
    EXPECT_FALSE(wait_frame(binary_prefix("0101"), 200ms, from)) << log()["frames"].dump();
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
    // A desk that meters every 20 ms, reached through a tap that sees the host's subscriptions.
    desk.reset();
    auto d = simulator::TestDesk::start(rig.ex, simulator::TestDeskTiming{20ms, 10s});
    ASSERT_TRUE(d);
    desk.emplace(std::move(*d));
    client = std::make_unique<OscClient>(desk->port());
    tap = std::make_unique<DeskTap>(desk->port());
    start_shared();
    // The relay's times (ms) of the meter frames from index `from` on, up to `to`.
    auto meter_times = [&](std::size_t from, std::size_t to = SIZE_MAX) {
        std::vector<double> at;
        auto frames = log()["frames"];
        for (std::size_t i = from; i < frames.size() && i <= to; ++i)
            if (binary_prefix("03")(frames[i])) at.push_back(frames[i]["at"].get<double>());
        return at;
    };
    auto count_meters = [&](std::size_t from, std::size_t to = SIZE_MAX) { return meter_times(from, to).size(); };

    // Changing levels: at most one frame per 80 ms although the desk sends one every 20 ms. Twelve
    // of them, however long a loaded machine takes, span eleven periods, less one for a frame
    // held up at either end.
    watch({1}, /*meters=*/true);
    ASSERT_TRUE(wait_frame(binary_prefix("03")));
    const std::size_t want = 12;
    std::vector<double> at;
    for (auto until = rt::Clock::now() + 20s; rt::Clock::now() < until && at.size() < want;
         std::this_thread::sleep_for(50ms))
        at = meter_times(0);
    ASSERT_GE(at.size(), want);
    EXPECT_GE(at.back() - at.front(), (at.size() - 2) * 80.0) << "one per 80 ms, and one held up at each end";
    EXPECT_GE(tap->meter_requests(), 1);

    // Levels that do not change (a strip the desk does not meter, a bus switched off): the first
    // frame of the new topology, then nothing. The bus is off before the topology changes.
    client->send("/bus/01/mix/on", {osc::OscArg::integer(0)});
    ASSERT_TRUE(desk_marker(0));
    auto from = frame_count();
    ASSERT_TRUE(rig.act(host::Action::SetConfig{host::HostConfig{{1}, {20}}}));
    auto topo = wait_frame(
        [](const json& f) {
            return f["type"] == "text" && f["data"].get<std::string>().rfind(R"({"t":"topology")", 0) == 0;
        },
        5s, from);
    ASSERT_TRUE(topo);
    // The host weighs a meter message once a period has passed since the last one it took. Two
    // rounds: a meter message passed on more than a period after the round began, then a desk
    // change behind it; the host has then taken at least one meter message in each round.
    std::optional<std::size_t> handled;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(tap->wait_meters_passed(rt::Clock::now() + 100ms)) << "round " << round;
        handled = desk_marker(20);
        ASSERT_TRUE(handled) << "round " << round;
    }
    EXPECT_LE(count_meters(*topo, *handled), 1u) << "unchanged levels are not sent again";

    // Not wanted any more: no frames, and the desk subscription is no longer renewed.
    watch({1}, /*meters=*/false);
    ASSERT_TRUE(rig.states.wait([](auto& st) { return !st.host.relay.meters; }));
    auto quiet_from = desk_marker(20);
    ASSERT_TRUE(quiet_from);
    // The desk's subscription runs on for a while: meter messages still reach the host.
    ASSERT_TRUE(tap->wait_meters_passed(rt::Clock::now() + 100ms));
    auto quiet_to = desk_marker(20);
    ASSERT_TRUE(quiet_to);
    EXPECT_EQ(count_meters(*quiet_from, *quiet_to), 0u);
    // A musician's change goes to the desk after the host has taken the watch; each renewal of
    // the desk link after it sends "/xremote", and with meters wanted "/meters" right after.
    musician_hex("0101" "14000030");
    auto count = [](const std::vector<osc::OscMessage>& sent, const char* address) {
        return std::count_if(sent.begin(), sent.end(), [&](const osc::OscMessage& m) { return m.address == address; });
    };
    std::vector<osc::OscMessage> after;
    for (auto until = rt::Clock::now() + 10s; rt::Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        auto sent = tap->sent();
        auto change = std::find_if(sent.begin(), sent.end(), [](const osc::OscMessage& m) {
            return m.address == "/ch/21/mix/01/level" && !m.args.empty();
        });
        after.assign(change, sent.end());
        if (count(after, "/xremote") >= 2) break;
    }
    ASSERT_FALSE(after.empty()) << "the musician's change reaches the desk";
    EXPECT_GE(count(after, "/xremote"), 2) << "two renewals";
    EXPECT_EQ(count(after, "/meters"), 0) << "the desk is unsubscribed";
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
    // Each rejection of the room in use makes one new room, the room made after a rejection too.
    for (int n = 1; n <= 2; ++n) {
        relay->ok({{"cmd", "close"}, {"room", room}, {"code", 4404}});
        st = rig.states.wait([&](auto& st) {
            return st.room && st.room->roomId != room && st.host.relay.status == RelayStatus::Online;
        });
        ASSERT_TRUE(st) << "rejection " << n;
        room = st->room->roomId;
        EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>(), creations + n);
    }
    // A later room the user asks for is the next one made: no other creation came before it.
    ASSERT_TRUE(rig.act(host::Action::NewRoom{}));
    st = rig.states.wait([&](auto& st) {
        return st.room && st.room->roomId != room && st.host.relay.status == RelayStatus::Online;
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>(), creations + 3);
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
