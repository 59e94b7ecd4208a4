// tsan
#include "simulator/simulator.hpp"
#include "support/udp_peer.hpp"
#include "x32/meters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::UdpPeer;
using osc::OscArg;
using osc::OscMessage;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Fixture for tests that talk to one test desk over loopback UDP through plain sockets. Each test
// calls `start` first, since `endpoint` is only set there. `desk` is an optional so that a test
// can stop the desk by resetting it.
class TestDeskTest : public ::testing::Test {
protected:
    // Starts a desk with default timing unless a test needs shorter ticks or lifetimes. The desk's
    // port then fixes `endpoint` for every later send.
    void start(simulator::TestDeskTiming timing = {}) {
        auto d = simulator::TestDesk::start(runtime.executor(), timing);
        ASSERT_TRUE(d) << d.error();
        desk.emplace(std::move(*d));
        endpoint = udp::endpoint(asio::ip::address_v4::loopback(), desk->port());
    }
    // Reads `address`; the answer, or nothing when the desk kept silent (proved by an answered
    // sentinel read right after it).
    std::optional<OscMessage> read(UdpPeer& peer, const std::string& address) {
        // The read and the sentinel "/xinfo" go out from one socket in that order, so the desk's
        // answer to `address`, if any, comes back ahead of the sentinel's answer.
        peer.send(endpoint, address);
        peer.send(endpoint, "/xinfo");
        auto first = peer.receive();
        // Not even the sentinel was answered, so the desk itself did not respond. The failure is
        // recorded and the read counts as silent.
        if (!first) {
            ADD_FAILURE() << "no answer at all";
            return std::nullopt;
        }
        // A silent read: the first reply is the sentinel's own answer. For example, "/nonsense"
        // gets "/xinfo" back first and yields nothing. Reading "/xinfo" itself is the one case
        // where an "/xinfo" reply is the answer.
        if (first->address == "/xinfo" && address != "/xinfo") return std::nullopt;
        // Takes the sentinel's answer off the socket so it cannot be mistaken for the answer to
        // the next read.
        auto sentinel = peer.receive();
        EXPECT_TRUE(sentinel && sentinel->address == "/xinfo");
        return first;
    }
    // Nothing but the sentinel's answer arrives first: no notice was sent to `peer`.
    void expect_no_notice(UdpPeer& peer) {
        // Any notice queued for `peer` before this point arrives ahead of the sentinel's answer,
        // so an "/xinfo" first means none was queued.
        peer.send(endpoint, "/xinfo");
        auto m = peer.receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->address, "/xinfo") << "unexpected " << m->address;
    }
    // Declared before `desk`, so members are destroyed in reverse order and the desk goes before
    // the runtime that drives it.
    rt::Runtime runtime{2};
    std::optional<simulator::TestDesk> desk;
    udp::endpoint endpoint;
};

// Builds a one-argument message, which is the shape of every answer and notice compared below.
OscMessage msg(std::string address, OscArg arg) { return OscMessage{std::move(address), {std::move(arg)}}; }

// A case with no value means the desk must stay silent. This covers channels past 32, even-bus
// pans, addresses outside the scheme, and a plain "/meters" read. Unseeded nodes answer their
// default, such as "" for names or 0.0 for a channel 17 level.
TEST_F(TestDeskTest, ReadsGiveSeedsAndDefaults) {
    start();
    UdpPeer c;
    const struct {
        const char* address;
        std::optional<OscArg> value;
    } cases[] = {
        {"/ch/01/config/name", OscArg::string("Kick")},
        {"/ch/16/config/color", OscArg::integer(7)},
        {"/ch/20/config/name", OscArg::string("")},
        {"/auxin/01/config/name", OscArg::string("Tracks L")},
        {"/auxin/01/config/color", OscArg::integer(0)},
        {"/bus/07/config/name", OscArg::string("Keys IEM")},
        {"/bus/09/config/name", OscArg::string("")},
        {"/ch/01/mix/01/level", OscArg::real(78.0f / 160.0f)},
        {"/ch/02/mix/01/level", OscArg::real(56.0f / 160.0f)},
        {"/ch/16/mix/16/level", OscArg::real(78.0f / 160.0f)},  // d = (13 + 105 + 195) mod 10 = 3
        {"/ch/17/mix/01/level", OscArg::real(0.0f)},
        {"/ch/01/mix/01/on", OscArg::integer(1)},
        {"/ch/01/mix/01/pan", OscArg::real(0.5f)},
        {"/ch/01/mix/02/pan", std::nullopt},
        {"/bus/01/mix/fader", OscArg::real(0.75f)},
        {"/bus/01/mix/on", OscArg::integer(1)},
        {"/config/buslink/7-8", OscArg::integer(1)},
        {"/config/buslink/1-2", OscArg::integer(0)},
        {"/config/chlink/11-12", OscArg::integer(1)},
        {"/config/auxlink/1-2", OscArg::integer(1)},
        {"/ch/1/config/name", OscArg::string("")},  // keyed by exact text: not the seeded "/ch/01"
        {"/ch/33/config/name", std::nullopt},
        {"/nonsense", std::nullopt},
        {"/meters", std::nullopt},
    };
    // Silent cases skip the field checks. Answered ones must echo the exact address and carry one
    // argument equal to the seed or default.
    for (const auto& k : cases) {
        auto got = read(c, k.address);
        if (!k.value) {
            EXPECT_FALSE(got) << k.address;
            continue;
        }
        ASSERT_TRUE(got) << k.address;
        EXPECT_EQ(got->address, k.address);
        ASSERT_EQ(got->args.size(), 1u) << k.address;
        EXPECT_EQ(got->args[0], *k.value) << k.address;
    }
}

// The first string is the client's address as the desk saw it, here loopback because the peer
// sends from 127.0.0.1.
TEST_F(TestDeskTest, XinfoNamesTheClientsAddress) {
    start();
    UdpPeer c;
    auto info = read(c, "/xinfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->args, (std::vector<OscArg>{OscArg::string("127.0.0.1"), OscArg::string("Test desk"),
                                               OscArg::string("X32"), OscArg::string("4.06")}));
}

// Every case but the last writes to its own address, so each read-back shows just that write over
// the seed. Wrong kinds leave the seed in place. For example, "/ch/02/mix/01/level" keeps 56/160 =
// 0.35. Int nodes round half away from zero (2.5 gives 3), saturate at the 32-bit limits, and turn
// NaN into 0.
TEST_F(TestDeskTest, WritesFitTheValuesKind) {
    start();
    UdpPeer c;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        OscMessage write;
        std::optional<OscArg> after;  // the value read back
    } cases[] = {
        {"int to level clamps", msg("/ch/01/mix/01/level", OscArg::integer(3)), OscArg::real(1.0f)},
        {"float to level", msg("/ch/01/mix/03/level", OscArg::real(0.25f)), OscArg::real(0.25f)},
        {"negative level clamps", msg("/ch/01/mix/04/level", OscArg::real(-0.25f)), OscArg::real(0.0f)},
        {"float to on rounds", msg("/ch/01/mix/01/on", OscArg::real(0.6f)), OscArg::integer(1)},
        {"float to on rounds down", msg("/ch/02/mix/01/on", OscArg::real(0.4f)), OscArg::integer(0)},
        {"half away from zero", msg("/ch/01/config/color", OscArg::real(-0.5f)), OscArg::integer(-1)},
        {"half away from zero up", msg("/ch/02/config/color", OscArg::real(2.5f)), OscArg::integer(3)},
        {"saturates", msg("/ch/03/config/color", OscArg::real(3e10f)), OscArg::integer(2147483647)},
        {"saturates low", msg("/ch/04/config/color", OscArg::real(-3e10f)), OscArg::integer(-2147483648)},
        {"NaN to int is 0", msg("/ch/05/config/color", OscArg::real(nan)), OscArg::integer(0)},
        {"string to name", msg("/ch/20/config/name", OscArg::string("Choir")), OscArg::string("Choir")},
        {"string to level ignored", msg("/ch/02/mix/01/level", OscArg::string("0.9")), OscArg::real(0.35f)},
        {"int to name ignored", msg("/ch/01/config/name", OscArg::integer(4)), OscArg::string("Kick")},
        {"blob ignored", msg("/bus/02/mix/fader", OscArg::blob({1, 2, 3, 4})), OscArg::real(0.75f)},
        {"even pan does not exist", msg("/ch/01/mix/02/pan", OscArg::real(0.1f)), std::nullopt},
        {"odd pan", msg("/ch/01/mix/03/pan", OscArg::real(0.1f)), OscArg::real(0.1f)},
        {"outside the scheme", msg("/ch/01/eq/1/g", OscArg::real(0.1f)), std::nullopt},
    };
    // The write and the read-back share one socket and are sent in order, so the read is handled
    // after the write.
    for (const auto& k : cases) {
        c.send(endpoint, k.write.address, k.write.args);
        auto got = read(c, k.write.address);
        if (!k.after) {
            EXPECT_FALSE(got) << k.what;
            continue;
        }
        ASSERT_TRUE(got) << k.what;
        ASSERT_EQ(got->args.size(), 1u);
        EXPECT_EQ(got->args[0], *k.after) << k.what;
    }
    // NaN stays NaN in a float node
    c.send(endpoint, "/bus/03/mix/fader", {OscArg::real(nan)});
    // Compared with isnan rather than EXPECT_EQ, because NaN never compares equal to itself.
    auto fader = read(c, "/bus/03/mix/fader");
    ASSERT_TRUE(fader && fader->args.size() == 1 && fader->args[0].as_float());
    EXPECT_TRUE(std::isnan(*fader->args[0].as_float()));
    // only the first argument counts
    c.send(endpoint, "/ch/06/config/name", {OscArg::string("First"), OscArg::string("Second")});
    // The second string is dropped; the node keeps just "First".
    EXPECT_EQ(read(c, "/ch/06/config/name")->args[0], OscArg::string("First"));
    // an address written in another form is stored apart from its usual form
    c.send(endpoint, "/ch/1/config/name", {OscArg::string("Other")});
    // "/ch/1" answers the value written to it, while "/ch/01" still answers its seed "Kick". The
    // two are separate keys.
    EXPECT_EQ(read(c, "/ch/1/config/name")->args[0], OscArg::string("Other"));
    EXPECT_EQ(read(c, "/ch/01/config/name")->args[0], OscArg::string("Kick"));
}

// The first write's string never ends inside the cut, so the seed "OH R" survives. The second
// sends a whole valid message padded with 0xff to 6000 bytes, and the write takes effect.
TEST_F(TestDeskTest, LongDatagramsAreCutAt4096Bytes) {
    start();
    UdpPeer c;
    // the string runs past byte 4096, so the cut datagram has no terminating zero and is dropped
    c.send(endpoint, "/ch/07/config/name", {OscArg::string(std::string(5000, 'x'))});
    EXPECT_EQ(read(c, "/ch/07/config/name")->args[0], OscArg::string("OH R"));
    // whatever follows the first 4096 bytes is never looked at
    osc::Bytes bytes = osc::encode("/ch/07/config/name", {OscArg::string("Room")});
    bytes.resize(6000, 0xff);
    // Sent as raw bytes so that the padding goes out in the same single datagram as the encoded
    // message.
    c.send_bytes(endpoint, bytes);
    EXPECT_EQ(read(c, "/ch/07/config/name")->args[0], OscArg::string("Room"));
}

// The writer and the watcher both subscribe with "/xremote"; the bystander never does. The
// sentinel reads make sure both subscriptions are in place before the first write is sent.
TEST_F(TestDeskTest, ChangesAreAnnouncedToOtherLiveSubscribersOnly) {
    start();
    UdpPeer writer, watcher, bystander;
    writer.send(endpoint, "/xremote");
    watcher.send(endpoint, "/xremote");
    read(watcher, "/xinfo");  // the subscriptions are in place
    read(writer, "/xinfo");
    writer.send(endpoint, "/bus/05/mix/fader", {OscArg::real(0.5f)});
    auto notice = watcher.receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, msg("/bus/05/mix/fader", OscArg::real(0.5f)));
    // The writer is subscribed, yet gets no notice of its own write.
    expect_no_notice(writer);
    expect_no_notice(bystander);
    expect_no_notice(watcher);  // exactly one notice
    // an ignored write announces nothing
    writer.send(endpoint, "/bus/05/mix/fader", {OscArg::string("loud")});
    expect_no_notice(watcher);
    // a write from the watcher reaches the writer
    watcher.send(endpoint, "/ch/02/config/name", {OscArg::string("Snare 2")});
    // The writer is subscribed too, so a write from the watcher reaches it as a notice.
    EXPECT_EQ(writer.receive(), msg("/ch/02/config/name", OscArg::string("Snare 2")));
}

// With a 600ms lifetime and only one "/xremote" sent, notices must stop within a bounded time, and
// never before the lifetime has passed.
TEST_F(TestDeskTest, SubscriptionsEndWhenNotRenewed) {
    simulator::TestDeskTiming timing;
    timing.lifetime = 600ms;
    start(timing);
    UdpPeer writer, watcher;
    // Taken before the subscription is sent, so the time measured from here is never shorter than
    // the subscription's real age. That keeps the lower-bound check after the loop sound.
    const auto subscribed = rt::Clock::now();  // the desk takes the subscription later
    watcher.send(endpoint, "/xremote");
    read(watcher, "/xinfo");
    // Changes until one is not announced to the watcher: not before the lifetime is over.
    for (int i = 0;; ++i) {
        // Caps the loop at 20s, so a subscription that never expires fails the test instead of
        // hanging it.
        ASSERT_LT(rt::Clock::now() - subscribed, 20s) << "the subscription never ended";
        // Each round writes a different name, so a notice can be matched to its own write.
        const std::string name = "Ride " + std::to_string(i);
        writer.send(endpoint, "/ch/03/config/name", {OscArg::string(name)});
        // The writer's sentinel answer means the desk has handled the write. Any notice was
        // therefore sent before the watcher's sentinel goes out.
        read(writer, "/xinfo");  // the change is handled
        watcher.send(endpoint, "/xinfo");
        auto m = watcher.receive();
        ASSERT_TRUE(m);
        // The sentinel was answered first, so this write was not announced and the subscription
        // has ended.
        if (m->address == "/xinfo") break;  // nothing came before the sentinel's answer
        EXPECT_EQ(*m, msg("/ch/03/config/name", OscArg::string(name)));
        ASSERT_TRUE(watcher.receive());  // the sentinel's answer
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(rt::Clock::now() - subscribed, timing.lifetime);
    // A fresh "/xremote" restores notices at once.
    watcher.send(endpoint, "/xremote");  // renewed
    read(watcher, "/xinfo");
    writer.send(endpoint, "/ch/03/config/name", {OscArg::string("Crash")});
    EXPECT_EQ(watcher.receive(), msg("/ch/03/config/name", OscArg::string("Crash")));
}

// Bus pairs 7-8 start linked and 1-2 start unlinked, as the read test shows.
TEST_F(TestDeskTest, LinkedBusesMirrorLevelsAndSwitches) {
    start();
    UdpPeer writer, watcher;
    watcher.send(endpoint, "/xremote");
    read(watcher, "/xinfo");
    // The writer's sentinel read shows the writes were handled. A 150ms drain then gathers the
    // watcher's notices, which come in order: the written bus first, then its mirror.
    auto notices = [&] {
        read(writer, "/xinfo");     // the writes before are handled
        return watcher.drain(150ms);  // and their notices have arrived
    };

    writer.send(endpoint, "/ch/03/mix/07/level", {OscArg::real(0.3f)});
    EXPECT_EQ(notices(), (std::vector<OscMessage>{msg("/ch/03/mix/07/level", OscArg::real(0.3f)),
                                                  msg("/ch/03/mix/08/level", OscArg::real(0.3f))}));
    EXPECT_EQ(read(writer, "/ch/03/mix/08/level")->args[0], OscArg::real(0.3f));
    writer.send(endpoint, "/ch/03/mix/08/on", {OscArg::integer(0)});
    EXPECT_EQ(notices(), (std::vector<OscMessage>{msg("/ch/03/mix/08/on", OscArg::integer(0)),
                                                  msg("/ch/03/mix/07/on", OscArg::integer(0))}));
    // Pans are not mirrored, because bus 8 has no pan node; only the bus 7 write is announced.
    writer.send(endpoint, "/ch/03/mix/07/pan", {OscArg::real(0.2f)});
    EXPECT_EQ(notices(), (std::vector<OscMessage>{msg("/ch/03/mix/07/pan", OscArg::real(0.2f))}));
    // buses 1 and 2 are not linked
    writer.send(endpoint, "/ch/03/mix/01/level", {OscArg::real(0.9f)});
    EXPECT_EQ(notices(), (std::vector<OscMessage>{msg("/ch/03/mix/01/level", OscArg::real(0.9f))}));

    // Unlinking is announced like any other write. Afterwards bus 8 keeps its earlier 0.3 while
    // bus 7 moves to 0.6.
    writer.send(endpoint, "/config/buslink/7-8", {OscArg::integer(0)});
    writer.send(endpoint, "/ch/03/mix/07/level", {OscArg::real(0.6f)});
    EXPECT_EQ(notices(), (std::vector<OscMessage>{msg("/config/buslink/7-8", OscArg::integer(0)),
                                                  msg("/ch/03/mix/07/level", OscArg::real(0.6f))}));
    EXPECT_EQ(read(writer, "/ch/03/mix/08/level")->args[0], OscArg::real(0.3f));

    // a link written on another pair mirrors there
    writer.send(endpoint, "/config/buslink/1-2", {OscArg::integer(1)});
    writer.send(endpoint, "/ch/05/mix/02/level", {OscArg::real(0.125f)});
    EXPECT_EQ(read(writer, "/ch/05/mix/01/level")->args[0], OscArg::real(0.125f));
}

// ---------------------------------------------------------------------------------------------
// Meters

using Blobs = std::vector<std::vector<osc::Bytes>>;
// Blobs received by each peer, in arrival order, over `wait`, or until `done` holds for them.
Blobs collect_blobs(std::vector<UdpPeer*> peers, std::chrono::milliseconds wait,
                    const std::function<bool(const Blobs&)>& done = {}) {
    // One list per peer, in the same order as `peers`.
    Blobs out(peers.size());
    auto deadline = std::chrono::steady_clock::now() + wait;
    // `done` is checked before each wait, so collection stops as soon as it holds, or at the
    // deadline otherwise.
    while (std::chrono::steady_clock::now() < deadline && !(done && done(out))) {
        std::vector<pollfd> fds;
        for (auto* p : peers) fds.push_back({p->fd(), POLLIN, 0});
        // A 20ms poll timeout brings the loop back to the deadline check even when nothing
        // arrives.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Reading only peers that poll marked ready, with no wait, keeps one quiet socket from
            // stalling the others.
            auto d = peers[i]->receive_raw(0ms);
            if (!d) continue;
            auto m = osc::decode(d->bytes);
            // Only "/meters/0" messages carrying exactly one blob are kept. Other answers on the
            // socket are skipped.
            if (m && m->address == "/meters/0" && m->args.size() == 1 && m->args[0].as_blob())
                out[i].push_back(*m->args[0].as_blob());
        }
    }
    return out;
}

// The last argument, when it is a positive int, is how many ticks pass between blobs. Anything
// else gives a blob every tick. The reference, subscribed with the bank alone, gets every tick's
// blob and so numbers the ticks.
TEST_F(TestDeskTest, MeterBlobsFollowTheTimeFactor) {
    simulator::TestDeskTiming timing;
    timing.tick = 10ms;
    start(timing);
    const struct {
        const char* what;
        std::vector<OscArg> args;
        std::size_t factor;
    } cases[] = {
        {"factor 4", {OscArg::string("/meters/0"), OscArg::integer(0), OscArg::integer(0), OscArg::integer(4)}, 4},
        {"the desk link's request", {OscArg::string("/meters/0"), OscArg::integer(0), OscArg::integer(0), OscArg::integer(2)}, 2},
        {"bank only", {OscArg::string("/meters/0")}, 1},
        {"last 0", {OscArg::string("/meters/0"), OscArg::integer(0)}, 1},
        {"last negative", {OscArg::string("/meters/0"), OscArg::integer(-3)}, 1},
        {"last a float", {OscArg::string("/meters/0"), OscArg::real(4.0f)}, 1},
    };
    for (const auto& c : cases) {
        UdpPeer reference, client;
        // Fresh peers for each case, so blobs from an earlier case's subscription cannot be
        // counted again.
        reference.send(endpoint, "/meters", {OscArg::string("/meters/0")});
        client.send(endpoint, "/meters", c.args);
        // Until the reference has read four of the client's blobs, the client's last among them:
        // on a loaded machine either socket may lag the other by many ticks.
        auto blobs = collect_blobs({&reference, &client}, 8000ms, [](const Blobs& b) {
            // Waits until the client's newest blob is also held by the reference, and at least
            // four of the client's blobs can be found there.
            if (b[1].empty() || std::find(b[0].begin(), b[0].end(), b[1].back()) == b[0].end()) return false;
            return std::count_if(b[1].begin(), b[1].end(), [&](const osc::Bytes& x) {
                       return std::find(b[0].begin(), b[0].end(), x) != b[0].end();
                   }) >= 4;
        });
        // every tick's blob is one datagram: the client's blobs are the reference's, `factor` apart
        std::vector<std::size_t> ticks;
        for (const auto& b : blobs[1]) {
            // Each client blob is placed at its index in the reference's list. With factor 4,
            // indices such as 3, 7, 11 give gaps of 4.
            if (auto it = std::find(blobs[0].begin(), blobs[0].end(), b); it != blobs[0].end())
                ticks.push_back(static_cast<std::size_t>(it - blobs[0].begin()));
        }
        ASSERT_GE(ticks.size(), 3u) << c.what << ": " << blobs[0].size() << " and " << blobs[1].size() << " blobs";
        // A client blob missing from the reference can only come before the reference's
        // subscription took effect, so at most one is allowed.
        EXPECT_GE(ticks.size() + 1, blobs[1].size()) << c.what;  // at most the first blob precedes the reference
        for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], c.factor) << c.what;
    }
}

// None of these messages (a change subscription, "/meters" with no arguments, another bank, a
// non-string bank) may bring "/meters/0" blobs within 300ms.
TEST_F(TestDeskTest, NoBlobsWithoutAMeterSubscription) {
    simulator::TestDeskTiming timing;
    timing.tick = 10ms;
    timing.lifetime = 300ms;
    start(timing);
    UdpPeer c;
    c.send(endpoint, "/xremote");
    c.send(endpoint, "/meters");
    c.send(endpoint, "/meters", {OscArg::string("/meters/1"), OscArg::integer(0)});
    c.send(endpoint, "/meters", {OscArg::integer(0)});
    EXPECT_TRUE(collect_blobs({&c}, 300ms)[0].empty());
    // a subscription gives blobs, and they stop once it is not renewed: the desk took it no later
    // than its first blob, so it has expired one lifetime after that blob arrived. Blobs sent
    // before then may still wait in the socket (reading them is slow on a loaded machine): the
    // socket must fall quiet soon after, not at a fixed instant.
    c.send(endpoint, "/meters", {OscArg::string("/meters/0")});
    std::optional<OscMessage> blob;
    // Skips any other answers until the first blob arrives, which proves the subscription was
    // taken.
    while ((blob = c.receive(2000ms, "")) && blob->address != "/meters/0") {
    }
    ASSERT_TRUE(blob) << "no blob for a subscription";
    const auto confirmed = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(confirmed + timing.lifetime);
    bool quiet = false;
    // Polls in 150ms windows until one window gets no blob, giving up 1.5s past the expiry.
    while (!quiet && std::chrono::steady_clock::now() < confirmed + timing.lifetime + 1500ms)
        quiet = collect_blobs({&c}, 150ms)[0].empty();
    EXPECT_TRUE(quiet) << "blobs go on after the subscription expired";
}

TEST_F(TestDeskTest, BlobsCarrySeventyValuesInTheirPlaces) {
    simulator::TestDeskTiming timing;
    timing.tick = 10ms;
    start(timing);
    UdpPeer c;
    // Bus 3 is switched off and bus 4's fader is put at 0. The sentinel read then makes sure both
    // writes are handled before metering starts.
    c.send(endpoint, "/bus/03/mix/on", {OscArg::integer(0)});
    c.send(endpoint, "/bus/04/mix/fader", {OscArg::integer(0)});
    read(c, "/xinfo");
    c.send(endpoint, "/meters", {OscArg::string("/meters/0")});
    auto blobs = collect_blobs({&c}, 600ms)[0];
    ASSERT_GE(blobs.size(), 10u);
    float loudest_bus1 = 0.0f;
    for (const auto& b : blobs) {
        // Seventy four-byte values take 280 of the 284 bytes.
        ASSERT_EQ(b.size(), 284u);
        auto v = x32::meter_values(b);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->size(), 70u);
        for (std::size_t i = 0; i < 70; ++i) {
            // Only indices 0-15, 32, 33 and 48-63 move. Bus 1 is at index 48, so buses 3 and 4 are
            // at 50 and 51 and must stay at 0.
            bool moving = i < 16 || i == 32 || i == 33 || (i >= 48 && i < 64);
            if (!moving || i == 50 || i == 51) {
                EXPECT_EQ((*v)[i], 0.0f) << "index " << i;
            }
            EXPECT_GE((*v)[i], 0.0f);
            EXPECT_LE((*v)[i], 1.0f);
        }
        loudest_bus1 = std::max(loudest_bus1, (*v)[48]);
    }
    // Bus 1 must move at some point across the ten or more blobs.
    EXPECT_GT(loudest_bus1, 0.0f);
}

TEST_F(TestDeskTest, DroppingTheHandleStopsTheDeskAndFreesThePort) {
    start();
    UdpPeer c;
    ASSERT_TRUE(read(c, "/xinfo"));
    const auto port = desk->port();
    // Resetting the optional destroys the desk handle, which stops the desk.
    desk.reset();
    bool rebound = false;
    // Retries the bind up to 100 times, 20ms apart, because freeing the port may lag the reset.
    // Each socket closes at the end of its pass.
    for (int i = 0; i < 100 && !rebound; ++i) {
        asio::io_context io;
        udp::socket s(io);
        boost::system::error_code ec;
        s.open(udp::v4(), ec);
        s.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        rebound = !ec;
        if (!rebound) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(rebound);
    // Nothing listens on the port any more, so the "/xinfo" goes unanswered.
    c.send(endpoint, "/xinfo");
    EXPECT_FALSE(c.receive(200ms));
}

TEST_F(TestDeskTest, EachStartHasItsOwnPortAndSeeds) {
    start();
    UdpPeer c;
    // Only the first desk sees this write. The second desk still answers its own seed "Kick" on a
    // different port.
    c.send(endpoint, "/ch/01/config/name", {OscArg::string("Changed")});
    auto second = simulator::TestDesk::start(runtime.executor());
    ASSERT_TRUE(second);
    EXPECT_NE(second->port(), desk->port());
    udp::endpoint other(asio::ip::address_v4::loopback(), second->port());
    c.send(other, "/ch/01/config/name");
    EXPECT_EQ(c.receive(), msg("/ch/01/config/name", OscArg::string("Kick")));
}

}  // namespace
