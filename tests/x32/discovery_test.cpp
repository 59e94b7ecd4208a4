// tsan
#include "support/fake_desk.hpp"
#include "x32/discovery.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::FakeDesk;
using testing_support::FakeReply;
using testing_support::xinfo;
namespace ip = boost::asio::ip;

// The run is moved into a local before it is awaited, and the result goes to the waiting test
// thread through the oneshot sender.
rt::Task<void> discover_into(rt::Duration window, std::vector<ip::address_v4> targets, std::uint16_t port,
                             rt::OneshotSender<std::vector<x32::DeskInfo>> reply) {
    auto run = x32::discover(window, std::move(targets), port);
    auto found = co_await std::move(run);
    reply.send(std::move(found));
}

// Holds the desks that were found and the time measured from just before spawning until the reply
// arrived.
struct Run {
    std::vector<x32::DeskInfo> found;
    std::chrono::milliseconds took;
};

// Discovery with the given targets only (all on loopback), on a runtime of its own.
Run discover(rt::Duration window, std::vector<const char*> targets, std::uint16_t port) {
    // Two worker threads run the task while this thread blocks; the ten-second limit only catches
    // a discovery that never ends, and in that case the test fails with an empty list.
    rt::Runtime runtime(2);
    std::vector<ip::address_v4> addresses;
    for (const char* t : targets) addresses.push_back(ip::make_address_v4(t));
    auto [tx, rx] = rt::oneshot<std::vector<x32::DeskInfo>>();
    auto started = std::chrono::steady_clock::now();
    rt::spawn(runtime.executor(), discover_into(window, std::move(addresses), port, std::move(tx)));
    auto found = rx.wait_for(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(found) << "discovery did not finish";
    return {found.value_or(std::vector<x32::DeskInfo>{}), took};
}

TEST(Discovery, AnswersAreKeyedBySourceAddressAndTheLaterAnswerCounts) {
    // Desk A answers its first request at once and its second late; desk B names another address
    // in its answer; desk C answers without arguments, from another port; D sends only noise.
    FakeDesk a("127.0.0.1", 0, {{{xinfo({"127.0.0.1", "first", "X32", "4.06"})}},
                                {{xinfo({"", "second", "X32", "4.10"}), 300ms}}});
    const auto port = a.port();
    FakeDesk b("127.0.0.2", port, {{{xinfo({"10.9.9.9", "Stage", "X32C", "4.0"})}}});
    FakeDesk c("127.0.0.3", port, {{{osc::encode("/xinfo", {}), 150ms, true}}});
    FakeDesk d("127.0.0.4", port,
               {{{osc::Bytes{1, 2, 3}}, {osc::encode("/xinfox", {})}, {osc::encode("/status", {})}}});
    auto run = discover(600ms, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1"}, port);
    EXPECT_EQ(a.requests(), 2);
    EXPECT_EQ(b.requests(), 1);
    EXPECT_EQ(run.found, (std::vector<x32::DeskInfo>{{"127.0.0.2", "Stage", "X32C", "4.0"},
                                                     {"127.0.0.3", "", "", ""},
                                                     {"127.0.0.1", "second", "X32", "4.10"}}));
}

// The lower bound shows that discovery waits out the whole window even when no answer can come.
TEST(Discovery, NothingFoundAfterTheWindow) {
    FakeDesk silent("127.0.0.1", 0, {});
    auto run = discover(300ms, {"127.0.0.1"}, silent.port());
    EXPECT_TRUE(run.found.empty());
    EXPECT_EQ(silent.requests(), 0);  // it never answers: the script is empty
    EXPECT_GE(run.took, 300ms);
    EXPECT_LT(run.took, 3000ms);
}

// The reply comes 700ms after the request, long after the 200ms window has closed.
TEST(Discovery, AnswersAfterTheWindowAreNotCounted) {
    FakeDesk late("127.0.0.1", 0, {{{xinfo({"127.0.0.1", "late", "X32", "4.06"}), 700ms}}});
    auto run = discover(200ms, {"127.0.0.1"}, late.port());
    EXPECT_TRUE(run.found.empty());
}

// With an empty target list the call still lasts at least the window.
TEST(Discovery, NoTargetsMeansOnlyTheWindow) {
    auto run = discover(100ms, {}, 9);
    EXPECT_TRUE(run.found.empty());
    EXPECT_GE(run.took, 100ms);
}

}  // namespace
