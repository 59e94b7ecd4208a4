// tsan
#include "host/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct HandleTest : ::testing::Test {
    rt::Runtime runtime{4};
    rt::Executor ex = runtime.executor();

    // Runs a coroutine on the runtime and waits for its value from the test thread.
    template <class T>
    T run(rt::Task<T> task) {
        auto [tx, rx] = rt::oneshot<T>();
        rt::spawn(ex, [t = std::make_shared<rt::Task<T>>(std::move(task)),
                       tx = std::make_shared<rt::OneshotSender<T>>(std::move(tx))]() mutable -> rt::Task<void> {
            tx->send(co_await std::move(*t));
        });
        auto v = rx.wait_for(10s);
        EXPECT_TRUE(v.has_value());
        return std::move(*v);
    }

    // Starts a host loop; the listener is called with every published state.
    std::pair<host::HostHandle, rt::TaskHandle> start(host::StateListener listener = {}) {
        auto [tx, rx] = host::event_channel();
        host::HostSetup setup;
        setup.version = "1.2.3";
        setup.state_listener = std::move(listener);
        // A saved room on the host's relay: reconnected through a relay link the test holds, so
        // that nothing but the test's own requests reaches the loop.
        auto key = *seal::Key::from_bytes(std::array<std::uint8_t, 32>{});
        setup.relay_url = "http://127.0.0.1:9";
        setup.saved.room = host::SavedRoom{setup.relay_url, "r", seal::seal(key, "s"), "", std::nullopt};
        setup.key = std::move(key);
        setup.login_item.exists = [] { return false; };
        setup.reach.start_relay = [](host::RelayStart) {
            auto [commands, unused] = rt::channel<protocol::RelayCommand>();
            return relay::RelayLink{commands, rt::ScopedTask{}};
        };
        auto task = rt::spawn(ex, host::Host::run(ex, tx, std::move(rx), std::move(setup)));
        return {host::HostHandle(tx), task};
    }
};

rt::Task<bool> shutdown_async_then_true(host::HostHandle h) {
    co_await h.shutdown_async();
    co_return true;
}

template <class F>
Clock::duration timed(F&& f) {
    auto t0 = Clock::now();
    f();
    return Clock::now() - t0;
}

TEST_F(HandleTest, LiveLoopAnswersSnapshotsAndStopsOnShutdown) {
    auto [handle, task] = start();
    auto st = handle.snapshot_blocking();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->version, "1.2.3");
    auto st2 = run(handle.snapshot());
    ASSERT_TRUE(st2);
    EXPECT_EQ(st2->version, "1.2.3");

    auto took = timed([&] { handle.shutdown(); });
    EXPECT_LT(took, 900ms) << "the acknowledgement ends the wait";
    EXPECT_TRUE(task.wait_for(5s));
}

TEST_F(HandleTest, EveryCallReturnsAtOnceAfterTheLoopHasGone) {
    auto [handle, task] = start();
    handle.shutdown();
    ASSERT_TRUE(task.wait_for(5s));

    auto took = timed([&] {
        EXPECT_FALSE(handle.snapshot_blocking());
        auto r = handle.act_blocking(host::Action::Discover{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the host has stopped");
        handle.shutdown();  // a second shutdown
        EXPECT_FALSE(run(handle.snapshot()));
        auto r2 = run(handle.act(host::Action::NewRoom{}));
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error(), "the host has stopped");
        EXPECT_TRUE(run(shutdown_async_then_true(handle)));
    });
    EXPECT_LT(took, 500ms);
}

TEST_F(HandleTest, AnUnansweredRequestReadsAsStopped) {
    // A default handle has no loop at all; a handle whose loop drops the request unanswered
    // behaves the same to its caller.
    host::HostHandle none;
    EXPECT_FALSE(none.snapshot_blocking());
    EXPECT_EQ(none.act_blocking(host::Action::CopyLink{}).error(), "the host has stopped");

    auto [tx, rx] = host::event_channel();
    host::HostHandle handle(tx);
    std::thread dropper([rx = std::move(rx)]() mutable {
        auto ev = rx.receive_blocking(5s);  // take the request and drop it with its reply channel
        ASSERT_TRUE(ev);
        EXPECT_TRUE(std::holds_alternative<host::Event::Action>(ev->kind));
    });
    auto r = handle.act_blocking(host::Action::SetOpenAtLogin{true});
    dropper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the host has stopped");
}

TEST_F(HandleTest, ShutdownOfABusyLoopReturnsAfterOneSecondAndTheLoopStopsLater) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> published{0};
    auto [handle, task] = start([released, &published](const host::HostState&) {
        ++published;
        released.wait_for(10s);  // the first publication keeps the loop busy
    });
    while (published.load() == 0) std::this_thread::sleep_for(1ms);

    auto took = timed([&] { handle.shutdown(); });
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(task.finished());

    release.set_value();
    EXPECT_TRUE(task.wait_for(5s)) << "the loop stops when it reaches the shutdown";
    EXPECT_EQ(published.load(), 1) << "no state after the shutdown";
    EXPECT_FALSE(handle.snapshot_blocking());
}

TEST_F(HandleTest, SendLaterPostsOnceAndCanBeCancelled) {
    auto [tx, rx] = host::event_channel();
    auto kept = host::send_later(ex, tx, 20ms, host::Event::RetryRoom{});
    // Far beyond the test's own waits, so that only the abort can end it: a thread kept from the
    // core past a short delay would see the timer fire before its abort.
    auto cancelled = host::send_later(ex, tx, std::chrono::hours(1), host::Event::FlushChanges{});
    cancelled.abort();
    host::send_later(ex, tx, 40ms, host::Event::TopologyChanged{});  // handle dropped: still fires

    // The two timers left may post in either order on a loaded machine: what counts is that each
    // posts once and the cancelled one never does.
    int retries = 0, topologies = 0;
    for (int i = 0; i < 2; ++i) {
        auto ev = rx.receive_blocking(5s);
        ASSERT_TRUE(ev);
        retries += std::holds_alternative<host::Event::RetryRoom>(ev->kind);
        topologies += std::holds_alternative<host::Event::TopologyChanged>(ev->kind);
    }
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(topologies, 1);
    // Once both handles' tasks have ended, anything they were to post is in the channel.
    EXPECT_TRUE(kept.wait_for(5s));
    EXPECT_TRUE(cancelled.wait_for(5s));
    EXPECT_FALSE(rx.try_receive()) << "the cancelled timer never posts, the kept one posts once";
}

TEST_F(HandleTest, TimersAndSinksAfterTheLoopHasEndedDropTheirEventsSilently) {
    auto [tx, rx] = host::event_channel();
    auto [reply, waiting] = rt::oneshot<host::ActionResult>();
    auto timer = host::send_later(ex, tx, 10ms, host::Event::RoomUpdated{host::RoomEdit::Name{"x"}, {}, std::move(reply)});
    rx.close();
    EXPECT_TRUE(timer.wait_for(5s));
    bool timed_out = true;
    EXPECT_FALSE(waiting.wait_for(1s, &timed_out)) << "the reply channel it carried is closed";
    EXPECT_FALSE(timed_out);

    host::DeskEventSink sink{tx, 3};
    x32::DeskEventCallback callback = sink;
    callback(x32::DeskEvent(x32::DeskEvent::Status{x32::DeskStatus::Online}));  // nothing to see, nothing breaks
}

TEST_F(HandleTest, DeskEventSinkTagsEventsWithItsGenerationFromManyThreads) {
    auto [tx, rx] = host::event_channel();
    x32::DeskEventCallback sink = host::DeskEventSink{tx, 7};
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) sink(x32::DeskEvent(x32::DeskEvent::Status{x32::DeskStatus::Online}));
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto ev = rx.try_receive();
        ASSERT_TRUE(ev);
        auto* d = std::get_if<host::Event::Desk>(&ev->kind);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->generation, 7u);
    }
    EXPECT_FALSE(rx.try_receive());
}

}  // namespace
