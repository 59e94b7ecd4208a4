// tsan
// The desk link against the test desk, as the host uses them together: Online on the first
// answer, the whole read-out answered, single reads, change notices both ways, and meters.
#include "simulator/simulator.hpp"
#include "support/udp_peer.hpp"
#include "x32/address.hpp"
#include "x32/desk_link.hpp"
#include "x32/meters.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using osc::OscArg;
using osc::OscMessage;
using testing_support::UdpPeer;
using x32::DeskLink;
using x32::DeskStatus;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// What the link reported, in order.
class Events {
public:
    x32::DeskEventCallback sink() {
        return [this](x32::DeskEvent e) {
            std::lock_guard lk(m_);
            q_.push_back(std::move(e));
            cv_.notify_all();
        };
    }
    std::optional<x32::DeskEvent> next(std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
        auto e = std::move(q_.front());
        q_.pop_front();
        return e;
    }
    // The next reported message whose address is not "/meters/0" (nor "/xinfo", the keep-alive's).
    std::optional<OscMessage> next_change(std::chrono::milliseconds timeout = 2000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto e = next(left);
            if (!e) return std::nullopt;
            if (const auto* m = e->message(); m && m->address != "/meters/0" && m->address != "/xinfo") return *m;
        }
    }
    // The next "/meters/0" message.
    std::optional<OscMessage> next_meters(std::chrono::milliseconds timeout = 2000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto e = next(left);
            if (!e) return std::nullopt;
            if (const auto* m = e->message(); m && m->address == "/meters/0") return *m;
        }
    }

    void clear() {
        std::lock_guard lk(m_);
        q_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<x32::DeskEvent> q_;
};

struct TestDeskLinkTest : ::testing::Test {
    rt::Runtime runtime{4};
    rt::Executor ex = runtime.executor();
    std::optional<simulator::TestDesk> desk;
    Events events;

    template <class T>
    T run(rt::Task<T> task, std::chrono::seconds limit = 15s) {
        auto [tx, rx] = rt::oneshot<T>();
        rt::spawn(ex, [t = std::make_shared<rt::Task<T>>(std::move(task)),
                       tx = std::make_shared<rt::OneshotSender<T>>(std::move(tx))]() mutable -> rt::Task<void> {
            tx->send(co_await std::move(*t));
        });
        auto v = rx.wait_for(limit);
        if (!v) throw std::runtime_error("task did not finish");
        return std::move(*v);
    }

    // A link to a fresh test desk, Online after the desk's answer to the connect's "/xinfo".
    DeskLink online() {
        auto d = simulator::TestDesk::start(ex);
        if (!d) throw std::runtime_error(d.error());
        desk.emplace(std::move(*d));
        x32::LinkTimings t;
        t.renew = 1h;  // no renewal or keep-alive traffic during a test
        t.keep_alive = 1h;
        auto link = run(DeskLink::connect(ex, "127.0.0.1", desk->port(), events.sink(), t));
        if (!link) throw std::runtime_error(link.error());
        auto first = events.next();
        EXPECT_TRUE(first && first->status() == DeskStatus::Connecting);
        auto second = events.next();
        EXPECT_TRUE(second && second->status() == DeskStatus::Online);
        auto info = events.next();
        EXPECT_TRUE(info && info->message() && info->message()->address == "/xinfo");
        return *link;
    }
    udp::endpoint desk_endpoint() const { return {asio::ip::address_v4::loopback(), desk->port()}; }
};

TEST_F(TestDeskLinkTest, ReadOutIsAnsweredWhole) {
    auto link = online();
    auto out = run(DeskLink::read_config(link));
    ASSERT_TRUE(out.info);
    EXPECT_EQ(*out.info, (x32::DeskInfo{"127.0.0.1", "Test desk", "X32", "4.06"}));
    // every one of the 160 addresses has a seed or a default, answered with it
    const auto seeds = simulator::seeded_values();
    std::map<std::string, OscArg> got;
    for (const auto& m : out.replies) {
        ASSERT_EQ(m.args.size(), 1u) << m.address;
        got.emplace(m.address, m.args[0]);
    }
    const auto paths = x32::read_out_paths();
    EXPECT_EQ(got.size(), paths.size());
    for (const auto& p : paths) {
        auto it = got.find(p);
        ASSERT_NE(it, got.end()) << p << " was not answered";
        EXPECT_EQ(it->second, simulator::TestDesk::value(seeds, p)->to_arg()) << p;
    }
    EXPECT_EQ(got.at("/ch/13/config/name"), OscArg::string("Lead Vox"));
    EXPECT_EQ(got.at("/config/fxlink/7-8"), OscArg::integer(0));
    link.close();
}

TEST_F(TestDeskLinkTest, QueriesAndChangeNoticesBothWays) {
    auto link = online();
    auto pan = run(link.query("/ch/01/mix/03/pan", 1s));
    ASSERT_TRUE(pan);
    EXPECT_EQ(pan->args, std::vector<OscArg>{OscArg::real(0.5f)});
    EXPECT_FALSE(run(link.query("/ch/01/mix/04/pan", 300ms)));  // pans of even buses do not exist

    UdpPeer other;
    other.send(desk_endpoint(), "/xremote");
    other.send(desk_endpoint(), "/xinfo");
    ASSERT_TRUE(other.receive());  // subscribed
    events.clear();                // the answers to the queries above
    // the link's write reaches the other client for both linked buses, not the link itself
    link.send("/ch/09/mix/08/level", {OscArg::real(0.25f)});
    EXPECT_EQ(other.receive(), (OscMessage{"/ch/09/mix/08/level", {OscArg::real(0.25f)}}));
    EXPECT_EQ(other.receive(), (OscMessage{"/ch/09/mix/07/level", {OscArg::real(0.25f)}}));
    // the other client's write reaches the link (subscribed by its connect), and is its next message
    other.send(desk_endpoint(), "/bus/02/mix/fader", {OscArg::real(0.5f)});
    EXPECT_EQ(events.next_change(), (OscMessage{"/bus/02/mix/fader", {OscArg::real(0.5f)}}));
    // a write of the wrong kind changes nothing and announces nothing
    other.send(desk_endpoint(), "/bus/02/mix/fader", {OscArg::string("up")});
    auto fader = run(link.query("/bus/02/mix/fader", 1s));
    ASSERT_TRUE(fader);
    EXPECT_EQ(fader->args, std::vector<OscArg>{OscArg::real(0.5f)});
    link.close();
}

TEST_F(TestDeskLinkTest, MeterSubscriptionBringsSeventyValueBlobs) {
    auto link = online();
    link.set_meters(x32::host_meters());
    for (int i = 0; i < 3; ++i) {
        auto m = events.next_meters();
        ASSERT_TRUE(m) << "blob " << i;
        ASSERT_EQ(m->args.size(), 1u);
        ASSERT_TRUE(m->args[0].as_blob());
        auto values = x32::meter_values(*m->args[0].as_blob());
        ASSERT_TRUE(values);
        EXPECT_EQ(values->size(), simulator::METER_COUNT);
        EXPECT_EQ(x32::meter_levels(*values).size(), simulator::METER_COUNT);
    }
    link.close();
}

}  // namespace
