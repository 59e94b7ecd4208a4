// tsan
#include "x32/desk_link.hpp"

#include "x32/address.hpp"
#include "support/fake_desk.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

using namespace std::chrono_literals;
using osc::OscArg;
using testing_support::FakeDesk;
using x32::DeskLink;
using x32::DeskStatus;

namespace {

// Everything the link reported, in order; an optional probe runs in the callback itself when a
// message is reported (to see what the link had sent by then).
class Events {
public:
    x32::DeskEventCallback sink() {
        return [this](x32::DeskEvent e) {
            std::function<void(const osc::OscMessage&)> probe;
            if (e.message()) {
                {
                    std::lock_guard lk(m_);
                    probe = std::move(probe_);
                    probe_ = nullptr;
                }
                if (probe) probe(*e.message());
            }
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
    std::optional<DeskStatus> next_status(std::chrono::milliseconds timeout = 3000ms) {
        auto e = next(timeout);
        return e ? e->status() : std::nullopt;
    }
    std::optional<osc::OscMessage> next_message(std::chrono::milliseconds timeout = 3000ms) {
        auto e = next(timeout);
        if (!e || !e->message()) return std::nullopt;
        return *e->message();
    }
    // The address of the next event if it is a message, else "<none>".
    std::string next_address(std::chrono::milliseconds timeout = 3000ms) {
        auto m = next_message(timeout);
        return m ? m->address : "<none>";
    }
    // Runs `probe` inside the callback at the next reported message.
    void on_next_message(std::function<void(const osc::OscMessage&)> probe) {
        std::lock_guard lk(m_);
        probe_ = std::move(probe);
    }
    std::size_t pending() {
        std::lock_guard lk(m_);
        return q_.size();
    }
    std::vector<x32::DeskEvent> drain() {
        std::lock_guard lk(m_);
        std::vector<x32::DeskEvent> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
        q_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<x32::DeskEvent> q_;
    std::function<void(const osc::OscMessage&)> probe_;
};

// Periods short enough for tests, with the same proportions as the real ones where they matter.
x32::LinkTimings fast_timings() {
    x32::LinkTimings t;
    t.renew = 400ms;
    t.keep_alive = 100ms;
    t.silence = 260ms;
    t.receive_error_pause = 50ms;
    t.query_timeout = 80ms;
    t.xinfo_timeout = 200ms;
    return t;
}
// Periods so long that no tick happens during a test.
x32::LinkTimings quiet_timings() {
    x32::LinkTimings t;
    t.renew = 1h;
    t.keep_alive = 1h;
    t.query_timeout = 150ms;
    t.xinfo_timeout = 300ms;
    return t;
}

std::vector<OscArg> xinfo_args() {
    return {OscArg::string("127.0.0.1"), OscArg::string("fake"), OscArg::string("X32"), OscArg::string("4.06")};
}

struct DeskLinkTest : ::testing::Test {
    // The runtime goes first, with the link's tasks: a receive loop that took a datagram just as
    // the link was closed (or a link left open by a failed assertion) may still call the sink.
    Events events;
    FakeDesk desk;
    rt::Runtime runtime{4};
    rt::Executor ex = runtime.executor();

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

    std::expected<DeskLink, std::string> connect(std::string host, x32::LinkTimings t) {
        return run(DeskLink::connect(ex, std::move(host), desk.port(), events.sink(), t));
    }
    // A link to the fake desk that has seen its connect datagrams.
    DeskLink connected(x32::LinkTimings t) {
        auto link = connect("127.0.0.1", t);
        if (!link) throw std::runtime_error(link.error());
        EXPECT_EQ(events.next_status(), DeskStatus::Connecting);
        EXPECT_TRUE(desk.expect("/xinfo").has_value());
        return *link;
    }
    // A link that the desk has answered once: Online. The receive loop reports a message before
    // it answers the queries waiting for its address, so a query registered just after the report
    // could still be answered by this "/xinfo" (a silent desk would then seem to describe itself).
    // A second datagram is taken only when the first is done with: once it is reported, no later
    // query can see the first.
    DeskLink online(x32::LinkTimings t) {
        auto link = connected(t);
        desk.send("/xinfo", xinfo_args());
        EXPECT_EQ(events.next_status(), DeskStatus::Online);
        EXPECT_EQ(events.next_address(), "/xinfo");
        desk.send("/-sync");
        EXPECT_EQ(events.next_address(), "/-sync");
        return link;
    }
    // Starts a task now and gives a way to wait for its value.
    template <class T>
    rt::OneshotReceiver<T> start(rt::Task<T> task) {
        auto [tx, rx] = rt::oneshot<T>();
        rt::spawn(ex, [t = std::make_shared<rt::Task<T>>(std::move(task)),
                       tx = std::make_shared<rt::OneshotSender<T>>(std::move(tx))]() mutable -> rt::Task<void> {
            tx->send(co_await std::move(*t));
        });
        return std::move(rx);
    }
};

// Waits until the desk's thread has counted `n` datagrams to each of `addresses`: on a loaded
// machine the last ones the link sent may still be on their way to its socket when the link is
// done. Call it before stop_answering(), which ends the counting.
void wait_counted(FakeDesk& desk, const std::vector<std::string>& addresses, std::size_t n) {
    auto counted = [&] {
        for (const auto& a : addresses)
            if (desk.count(a) < n) return false;
        return true;
    };
    for (auto until = rt::Clock::now() + 20s; rt::Clock::now() < until && !counted();)
        std::this_thread::sleep_for(10ms);
}

std::size_t count(const std::vector<osc::OscMessage>& msgs, std::string_view address) {
    std::size_t n = 0;
    for (const auto& m : msgs) n += m.address == address;
    return n;
}

TEST_F(DeskLinkTest, ConnectReportsConnectingThenSendsXremoteAndXinfo) {
    auto link = connect("127.0.0.1", quiet_timings());
    ASSERT_TRUE(link.has_value()) << link.error();
    // The report was made before the link was handed back.
    ASSERT_EQ(events.pending(), 1u);
    EXPECT_EQ(events.next_status(), DeskStatus::Connecting);
    EXPECT_EQ(link->status(), DeskStatus::Connecting);
    EXPECT_EQ(link->host(), "127.0.0.1");
    auto first = desk.receive();
    auto second = desk.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (osc::OscMessage{"/xremote", {}}));
    EXPECT_EQ(*second, (osc::OscMessage{"/xinfo", {}}));
    link->close();
}

TEST_F(DeskLinkTest, ConnectErrors) {
    // An IPv6 literal: used as it is, and it is no IPv4 address.
    auto v6 = connect("::1", quiet_timings());
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error(), "no IPv4 address");
    // A name from the hosts file goes through the resolver.
    auto named = connect("localhost", quiet_timings());
    ASSERT_TRUE(named.has_value()) << named.error();
    EXPECT_EQ(named->host(), "localhost");
    EXPECT_TRUE(desk.expect("/xinfo").has_value());
    named->close();
}

TEST_F(DeskLinkTest, DeskThatNeverAnswersStaysConnectingAndKeepsAsking) {
    auto link = connected(fast_timings());
    // Well past the silence limit: keep-alive every 100 ms, renewal every 400 ms.
    auto sent = desk.collect(1300ms);
    EXPECT_GE(count(sent, "/xinfo"), 6u);
    EXPECT_GE(count(sent, "/xremote"), 2u);
    EXPECT_EQ(link.status(), DeskStatus::Connecting);
    EXPECT_EQ(events.pending(), 0u);  // never Offline
    link.close();
}

TEST_F(DeskLinkTest, FirstDatagramResubscribesBeforeItReportsOnlineAndTheMessage) {
    // A desk switched on after the link: the connect datagrams went to nobody, so the first answer
    // must bring "/xremote" and the meter request again.
    auto link = connected(quiet_timings());
    link.set_meters(x32::host_meters());
    ASSERT_TRUE(desk.expect("/meters").has_value());
    bool saw_xremote = false, saw_meters = false;
    events.on_next_message([&](const osc::OscMessage&) {
        for (auto& m : desk.collect(120ms)) {
            saw_xremote |= m.address == "/xremote";
            saw_meters |= m.address == "/meters";
        }
    });
    desk.send("/ch/01/config/name", {OscArg::string("Kick")});
    EXPECT_EQ(events.next_status(), DeskStatus::Online);
    auto m = events.next_message();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (osc::OscMessage{"/ch/01/config/name", {OscArg::string("Kick")}}));
    EXPECT_EQ(link.status(), DeskStatus::Online);
    EXPECT_TRUE(saw_xremote);
    EXPECT_TRUE(saw_meters);
    // A second datagram reports only the message and sends nothing: whatever the receive loop
    // sent for it left before the report, so a marker sent now is the next datagram to arrive.
    desk.send("/ch/01/config/color", {OscArg::integer(3)});
    EXPECT_EQ(events.next_address(), "/ch/01/config/color");
    EXPECT_EQ(events.pending(), 0u);
    link.send("/marker");
    auto next = desk.receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->address, "/marker");
    link.close();
}

TEST_F(DeskLinkTest, SilenceTurnsOfflineAndTheNextAnswerResubscribesBeforeItIsReported) {
    auto t = fast_timings();
    t.renew = 1h;  // only the Offline path may send "/xremote" and the meter request
    auto link = online(t);
    link.set_meters(x32::host_meters());
    auto meters = desk.expect("/meters");
    ASSERT_TRUE(meters.has_value());
    EXPECT_EQ(*meters, (osc::OscMessage{"/meters", {OscArg::string("/meters/0"), OscArg::integer(0),
                                                    OscArg::integer(0), OscArg::integer(2)}}));
    // The desk stays silent: Offline after the silence limit, at a keep-alive tick.
    EXPECT_EQ(events.next_status(), DeskStatus::Offline);
    EXPECT_EQ(link.status(), DeskStatus::Offline);
    // Offline stays Offline (no repeated report), and "/xinfo" keeps going out.
    EXPECT_GE(count(desk.collect(400ms), "/xinfo"), 2u);
    EXPECT_EQ(events.pending(), 0u);

    // When the desk answers again, "/xremote" and the meter request have left before the message
    // is reported: the probe runs inside the report and finds them.
    bool saw_xremote = false, saw_meters = false;
    events.on_next_message([&](const osc::OscMessage&) {
        for (auto& m : desk.collect(120ms)) {
            saw_xremote |= m.address == "/xremote";
            saw_meters |= m.address == "/meters";
        }
    });
    desk.send("/xinfo", xinfo_args());
    EXPECT_EQ(events.next_status(), DeskStatus::Online);
    EXPECT_EQ(events.next_address(), "/xinfo");
    EXPECT_TRUE(saw_xremote);
    EXPECT_TRUE(saw_meters);
    link.close();
}

TEST_F(DeskLinkTest, SilenceLimitIsStrict) {
    auto link = online(quiet_timings());
    const auto last = link.last_datagram();
    link.keep_alive_tick(last + link.timings().silence);
    EXPECT_EQ(link.status(), DeskStatus::Online);
    EXPECT_TRUE(desk.expect("/xinfo").has_value());  // a tick always sends "/xinfo"
    link.keep_alive_tick(last + link.timings().silence + 1ns);
    EXPECT_EQ(link.status(), DeskStatus::Offline);
    EXPECT_EQ(events.next_status(), DeskStatus::Offline);
    link.close();
}

TEST_F(DeskLinkTest, MeterSubscriptionIsRenewedUntilSetToNone) {
    auto t = fast_timings();
    t.renew = 150ms;
    t.keep_alive = 1h;
    auto link = connected(t);
    link.set_meters(x32::host_meters());
    auto sent = desk.collect(700ms);
    EXPECT_GE(count(sent, "/meters"), 3u);  // at once, then with each renewal
    EXPECT_GE(count(sent, "/xremote"), 2u);
    link.set_meters(std::nullopt);
    (void)desk.collect(100ms);  // a renewal that was under way
    sent = desk.collect(600ms);
    EXPECT_EQ(count(sent, "/meters"), 0u);
    EXPECT_GE(count(sent, "/xremote"), 2u);
    link.close();
}

TEST_F(DeskLinkTest, DatagramsFromAStrangerOrThatDoNotDecodeAreIgnored) {
    auto link = connected(quiet_timings());
    FakeDesk stranger("127.0.0.2");
    stranger.send("/xinfo", xinfo_args(), link.local_port());
    desk.send_bytes(osc::Bytes{'n', 'o', 't', ' ', 'o', 's', 'c'});
    desk.send_bytes(osc::Bytes{'/', 'a', 0, 0, ',', 'T', 0, 0});
    EXPECT_FALSE(events.next(400ms).has_value());
    EXPECT_EQ(link.status(), DeskStatus::Connecting);
    const auto before = link.last_datagram();
    // The desk itself, from another port of its address, still counts.
    FakeDesk same_host("127.0.0.1");
    same_host.send("/xinfo", xinfo_args(), link.local_port());
    EXPECT_EQ(events.next_status(), DeskStatus::Online);
    EXPECT_EQ(events.next_address(), "/xinfo");
    EXPECT_GT(link.last_datagram(), before);
    link.close();
}

TEST_F(DeskLinkTest, CloseStopsTheTasksAndReportsNothing) {
    auto link = connected(fast_timings());
    link.set_meters(x32::host_meters());
    link.close();
    EXPECT_EQ(link.status(), DeskStatus::Closed);
    (void)desk.collect(150ms);  // what was under way when the tasks were aborted
    EXPECT_TRUE(desk.collect(600ms).empty());
    // The desk answering later changes nothing.
    desk.send("/xinfo", xinfo_args());
    EXPECT_FALSE(events.next(300ms).has_value());
    EXPECT_EQ(link.status(), DeskStatus::Closed);
    // The handle stays usable, and copies outlive the tasks.
    DeskLink copy = link;
    copy.close();
    EXPECT_EQ(copy.status(), DeskStatus::Closed);
}

// --- queries -------------------------------------------------------------------------------

TEST_F(DeskLinkTest, QueryIsAnsweredByTheNextMessageWithItsAddress) {
    auto link = online(quiet_timings());
    auto a = start(link.query("/ch/05/config/name", 5s));
    auto b = start(link.query("/ch/05/config/name", 5s));
    EXPECT_EQ(desk.expect("/ch/05/config/name")->args.size(), 0u);
    EXPECT_EQ(desk.expect("/ch/05/config/name")->args.size(), 0u);
    // An unrelated message answers nothing; one datagram with the address answers both.
    desk.send("/ch/06/config/name", {OscArg::string("x")});
    desk.send("/ch/05/config/name", {OscArg::string("Vox")});
    const osc::OscMessage want{"/ch/05/config/name", {OscArg::string("Vox")}};
    EXPECT_EQ(a.wait_for(3s), want);
    EXPECT_EQ(b.wait_for(3s), want);
    // Each answer was reported to the owner first, as an ordinary message.
    EXPECT_EQ(events.next_address(), "/ch/06/config/name");
    EXPECT_EQ(events.next_message(), want);

    // A query that gets no answer gives nothing after its time-out; a late answer is only reported.
    const auto t0 = rt::Clock::now();
    auto late = run(link.query("/bus/01/config/name", 100ms));
    EXPECT_FALSE(late.has_value());
    EXPECT_GE(rt::Clock::now() - t0, 100ms);
    desk.send("/bus/01/config/name", {OscArg::string("late")});
    EXPECT_EQ(events.next_address(), "/bus/01/config/name");
    link.close();
}

TEST_F(DeskLinkTest, CloseEndsAWaitingQueryAtOnceWithoutStatusReport) {
    auto link = online(quiet_timings());
    auto q = start(link.query("/ch/01/config/name", 20s));
    ASSERT_TRUE(desk.expect("/ch/01/config/name").has_value());  // registered and sent
    const auto t0 = rt::Clock::now();
    link.close();
    bool timed_out = true;
    auto answer = q.wait_for(5s, &timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(answer.has_value() && answer->has_value());
    EXPECT_LT(rt::Clock::now() - t0, 2s);
    EXPECT_FALSE(events.next(200ms).has_value());  // no Status(Closed)
}

TEST_F(DeskLinkTest, QueryAllAsksRepeatedAddressesOncePerPass) {
    auto t = quiet_timings();
    t.query_timeout = 500ms;
    auto link = online(t);
    desk.answer_all([](const std::string& a) -> std::optional<std::vector<OscArg>> {
        if (a == "/ch/01/config/name") return std::vector<OscArg>{OscArg::string("One")};
        return std::nullopt;  // everything else unanswered
    });
    const std::vector<std::string> ask = {"/ch/02/config/name", "/ch/01/config/name", "/ch/02/config/name",
                                          "/ch/02/config/name"};
    auto got = run(link.query_all(ask, 3));
    wait_counted(desk, {"/ch/02/config/name"}, 3);
    desk.stop_answering();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at("/ch/01/config/name").args, std::vector<OscArg>{OscArg::string("One")});
    EXPECT_EQ(desk.count("/ch/02/config/name"), 3u);  // once per pass
    EXPECT_EQ(desk.count("/ch/01/config/name"), 1u);  // answered in the first pass
    link.close();
}

// A desk that knows every read-out address.
std::optional<std::vector<OscArg>> full_desk(const std::string& a) {
    if (a == "/xinfo") return xinfo_args();
    if (a.ends_with("/name")) return std::vector<OscArg>{OscArg::string("n" + a)};
    return std::vector<OscArg>{OscArg::integer(1)};
}

TEST_F(DeskLinkTest, ReadOutPathsAreTheDesksStripsBusesAndLinks) {
    const auto paths = x32::read_out_paths();
    ASSERT_EQ(paths.size(), 160u);
    EXPECT_EQ(paths[0], "/ch/01/config/name");
    EXPECT_EQ(paths[1], "/ch/01/config/color");
    EXPECT_EQ(paths[95], "/fxrtn/08/config/color");
    EXPECT_EQ(paths[96], "/bus/01/config/name");
    EXPECT_EQ(paths[127], "/bus/16/config/color");
    EXPECT_EQ(paths[128], "/config/buslink/1-2");
    EXPECT_EQ(paths[135], "/config/buslink/15-16");
    EXPECT_EQ(paths[136], "/config/chlink/1-2");
    EXPECT_EQ(paths[151], "/config/chlink/31-32");
    EXPECT_EQ(paths[152], "/config/auxlink/1-2");
    EXPECT_EQ(paths[159], "/config/fxlink/7-8");
    EXPECT_EQ(x32::unique_paths(paths), paths);
    EXPECT_EQ(x32::unique_paths({"/a", "/b", "/a", "/c", "/b"}), (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(DeskLinkTest, ReadOutOfADeskThatAnswersEverything) {
    auto t = quiet_timings();
    t.query_timeout = 3s;  // generous: every address must be answered in the first pass
    t.xinfo_timeout = 3s;
    auto link = online(t);
    desk.answer_all(full_desk);
    auto out = run(DeskLink::read_config(link));
    desk.stop_answering();
    EXPECT_EQ(out.replies.size(), 160u);
    ASSERT_TRUE(out.info.has_value());
    EXPECT_EQ(*out.info, (x32::DeskInfo{"127.0.0.1", "fake", "X32", "4.06"}));
    for (const auto& p : x32::read_out_paths()) EXPECT_EQ(desk.count(p), 1u) << p;  // one pass
    link.close();
}

TEST_F(DeskLinkTest, ReadOutOfASilentDeskAsksEverythingThreeTimes) {
    auto t = quiet_timings();
    t.query_timeout = 60ms;
    t.xinfo_timeout = 150ms;
    auto link = online(t);
    desk.answer_all([](const std::string&) { return std::optional<std::vector<OscArg>>{}; });
    const auto t0 = rt::Clock::now();
    auto out = run(DeskLink::read_config(link));
    const auto took = rt::Clock::now() - t0;
    wait_counted(desk, x32::read_out_paths(), 3);
    desk.stop_answering();
    EXPECT_TRUE(out.replies.empty());
    EXPECT_FALSE(out.info.has_value());
    EXPECT_GE(took, 3 * 7 * 60ms);  // 7 batches of 24 per pass, 3 passes
    for (const auto& p : x32::read_out_paths()) EXPECT_EQ(desk.count(p), 3u) << p;
    EXPECT_EQ(desk.count("/xinfo"), 1u);
    link.close();
}

TEST_F(DeskLinkTest, ClosingDuringAReadOutEndsTheBatchAtOnceAndStillGivesTheReadOut) {
    auto t = quiet_timings();
    t.query_timeout = 5s;  // a batch would wait this long
    t.xinfo_timeout = 5s;
    auto link = online(t);
    // The desk answers only the names of the first batch's strips.
    desk.answer_all([](const std::string& a) -> std::optional<std::vector<OscArg>> {
        if (a == "/ch/01/config/name") return std::vector<OscArg>{OscArg::string("Kick")};
        return std::nullopt;
    });
    auto pending = start(DeskLink::read_config(link));
    // Wait until the first batch has gone out and its one answer was reported.
    for (;;) {
        auto m = events.next_message(3s);
        ASSERT_TRUE(m.has_value());
        if (m->address == "/ch/01/config/name") break;
    }
    // The waiter is answered just after the report; the receive loop takes the next datagram
    // only once it is done with this one, so the report of a later one shows it answered.
    desk.send("/-sync");
    ASSERT_EQ(events.next_address(), "/-sync");
    const auto t0 = rt::Clock::now();
    link.close();
    // The batch in flight ends at once, and so does every later query on the closed link.
    bool timed_out = true;
    auto out = pending.wait_for(10s, &timed_out);
    desk.stop_answering();
    ASSERT_FALSE(timed_out);
    EXPECT_LT(rt::Clock::now() - t0, 3s);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->replies.size(), 1u);
    EXPECT_EQ(out->replies[0].address, "/ch/01/config/name");
    EXPECT_FALSE(out->info.has_value());
    // A query on a closed link gives nothing at once and sends nothing.
    (void)desk.collect(100ms);
    EXPECT_FALSE(run(link.query("/ch/02/config/name", 5s)).has_value());
    EXPECT_TRUE(desk.collect(200ms).empty());
}

}  // namespace
