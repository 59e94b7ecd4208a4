// tsan
#include "rt/rt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A runtime of `Threads` threads (0: the program's one).
template <unsigned Threads>
struct RuntimeFixture : ::testing::Test {
    rt::Runtime runtime{Threads};
    rt::Executor ex = runtime.executor();

    // Runs a coroutine to its end and gives its value (tests block here, never on the runtime).
    template <class T>
    T run(rt::Task<T> task) {
        auto [tx, rx] = rt::oneshot<T>();
        rt::spawn(ex, [t = std::make_shared<rt::Task<T>>(std::move(task)),
                       tx = std::make_shared<rt::OneshotSender<T>>(std::move(tx))]() mutable -> rt::Task<void> {
            tx->send(co_await std::move(*t));
        });
        auto v = rx.wait_for(10s);
        if (!v) throw std::runtime_error("the task gave no result within 10 s");
        return std::move(*v);
    }
};
using RuntimeTest = RuntimeFixture<4>;

constexpr int kSenders = 4, kEach = 2000;

rt::Task<std::vector<int>> drain_in_order(rt::Receiver<std::pair<int, int>> r) {
    std::vector<int> last(std::size_t{kSenders}, -1);
    int total = 0;
    for (;;) {
        auto v = co_await r.receive();
        if (!v) break;
        EXPECT_EQ(v->second, last[v->first] + 1);
        last[v->first] = v->second;
        ++total;
    }
    last.push_back(total);
    co_return last;
}

// Sets `flag` on the task's strand once the handler running the task now has returned: by then
// the task waits at the co_await that follows this one (a receive with nothing ready, a timer).
rt::Task<void> flag_when_waiting(std::atomic<bool>& flag) {
    asio::post(co_await asio::this_coro::executor, [&flag] { flag = true; });
}
void wait_flag(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(1ms);
}

// The next value of `r`; `waiting` is set once the receive waits for it.
rt::Task<std::optional<std::string>> receive_one(rt::Receiver<std::string>& r, std::atomic<bool>& waiting) {
    co_await flag_when_waiting(waiting);
    co_return co_await r.receive();
}

TEST_F(RuntimeTest, ChannelKeepsOrderPerSenderAndClosesWhenSendersAreGone) {
    auto [tx, rx] = rt::channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([s, tx = tx] {
            for (int i = 0; i < kEach; ++i) ASSERT_FALSE(tx.send({s, i}).has_value());
        });
    for (auto& t : threads) t.join();
    { auto drop = std::move(tx); }
    auto got = run(drain_in_order(std::move(rx)));
    EXPECT_EQ(got.back(), kSenders * kEach);
}

TEST_F(RuntimeTest, OrderPerSenderHoldsWhenSendersAreTasksRacingAWaitingReceiver) {
    // Senders on the runtime, in bursts with pauses: the receiver alternates between taking
    // queued values at once and waiting to be woken by a send.
    auto [tx, rx] = rt::channel<std::pair<int, int>>();
    std::vector<rt::TaskHandle> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.push_back(rt::spawn(ex, [s, tx = tx]() -> rt::Task<void> {
            for (int i = 0; i < kEach; ++i) {
                tx.send({s, i});
                if (i % 97 == 0) co_await rt::sleep(100us);
            }
        }));
    { auto drop = std::move(tx); }
    auto got = run(drain_in_order(std::move(rx)));
    EXPECT_EQ(got.back(), kSenders * kEach);
    for (auto& h : senders) EXPECT_TRUE(h.wait_for(5s));
}

TEST_F(RuntimeTest, AbortGetsInWhileValuesKeepComing) {
    // Every receive finds a value waiting: an abort must still end the loop long before the
    // queue is empty.
    constexpr int kQueued = 200000;
    auto [tx, rx] = rt::channel<int>();
    for (int i = 0; i < kQueued; ++i) tx.send(i);
    std::atomic<int> taken{0};
    std::atomic<bool> started{false};
    auto h = rt::spawn(ex, [&, r = std::make_shared<rt::Receiver<int>>(std::move(rx))]() -> rt::Task<void> {
        for (;;) {
            auto v = co_await r->receive();
            if (!v) co_return;
            started = true;
            ++taken;
            // Slow enough that the whole queue takes seconds.
            auto until = rt::Clock::now() + 20us;
            while (rt::Clock::now() < until) {
            }
        }
    });
    while (!started.load()) std::this_thread::sleep_for(1ms);
    h.abort();
    EXPECT_TRUE(h.wait_for(5s));
    EXPECT_LT(taken.load(), kQueued / 2);
    EXPECT_TRUE(tx.closed());
}

TEST_F(RuntimeTest, AbortOfAWaitingOneshotReceiveClosesItForTheSender) {
    auto [tx, rx] = rt::oneshot<std::string>();
    std::atomic<bool> woke{false}, waiting{false};
    auto h = rt::spawn(ex, [&, r = std::make_shared<rt::OneshotReceiver<std::string>>(std::move(rx))]() -> rt::Task<void> {
        co_await flag_when_waiting(waiting);
        co_await r->receive();
        woke = true;
    });
    wait_flag(waiting);
    h.abort();
    EXPECT_TRUE(h.wait_for(2s));
    EXPECT_FALSE(woke.load());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("late"));  // nobody is left to wake
}

TEST_F(RuntimeTest, OneshotWaitingReceiveSeesTheSendersDropAsClosed) {
    auto [tx, rx] = rt::oneshot<int>();
    auto tx_box = std::make_shared<std::optional<rt::OneshotSender<int>>>(std::move(tx));
    // The receive waits first; the sender is dropped on the runtime afterwards.
    auto got = run([](rt::OneshotReceiver<int> r, std::shared_ptr<std::optional<rt::OneshotSender<int>>> box,
                      rt::Executor ex) -> rt::Task<std::optional<int>> {
        rt::spawn(ex, [box]() -> rt::Task<void> {
            co_await rt::sleep(10ms);
            box->reset();
        });
        auto wait = r.receive();
        co_return co_await std::move(wait);
    }(std::move(rx), tx_box, ex));
    EXPECT_EQ(got, std::nullopt);
}

TEST_F(RuntimeTest, ReceiveWakesForAValueSentLater) {
    auto [tx, rx] = rt::channel<std::string>();
    std::atomic<bool> waiting{false};
    std::thread later([tx = tx, &waiting] {
        wait_flag(waiting);
        tx.send("hello");
    });
    auto v = run(receive_one(rx, waiting));
    later.join();
    EXPECT_EQ(v, "hello");
}

TEST_F(RuntimeTest, SendFailsAndGivesTheValueBackOnceTheReceiverIsGone) {
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)).has_value());
    rx.close();
    auto back = tx.send(std::make_unique<int>(7));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(**back, 7);
    EXPECT_TRUE(tx.closed());
}

TEST_F(RuntimeTest, OneshotAnsweredDroppedAndReceiverGone) {
    {
        auto [tx, rx] = rt::oneshot<int>();
        std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
        EXPECT_EQ(run(rx.receive()), 5);
        t.join();
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
        EXPECT_EQ(run(rx.receive()), std::nullopt);  // dropped unanswered reads as closed
        t.join();
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        bool timed_out = false;
        EXPECT_EQ(rx.wait_for(20ms, &timed_out), std::nullopt);
        EXPECT_TRUE(timed_out);
    }
}

TEST_F(RuntimeTest, AbortCancelsAtTheNextSuspensionPoint) {
    std::atomic<int> stage{0};
    std::atomic<bool> sleeping{false}, receiving{false};
    auto [tx, rx] = rt::channel<int>();
    auto sleeper = rt::spawn(ex, [&]() -> rt::Task<void> {
        stage = 1;
        co_await flag_when_waiting(sleeping);
        co_await rt::sleep(1h);
        stage = 2;
    });
    auto receiver = rt::spawn(ex, [&, r = std::make_shared<rt::Receiver<int>>(std::move(rx))]() -> rt::Task<void> {
        co_await flag_when_waiting(receiving);
        co_await r->receive();
        stage = 3;
    });
    wait_flag(sleeping);
    wait_flag(receiving);
    sleeper.abort();
    receiver.abort();
    EXPECT_TRUE(sleeper.wait_for(2s));
    EXPECT_TRUE(receiver.wait_for(2s));
    EXPECT_EQ(stage.load(), 1);
    sleeper.abort();  // harmless on a finished task
    EXPECT_TRUE(tx.closed());  // the aborted task dropped its receiving end
}

TEST_F(RuntimeTest, ScopedTaskAbortsWhenDropped) {
    std::atomic<bool> ran_past{false};
    rt::TaskHandle h;
    {
        rt::ScopedTask t = rt::spawn(ex, [&]() -> rt::Task<void> {
            co_await rt::sleep(1h);
            ran_past = true;
        });
        h = t.handle();
    }
    EXPECT_TRUE(h.wait_for(2s));
    EXPECT_FALSE(ran_past.load());
}

TEST_F(RuntimeTest, TimeoutGivesTheValueOrNothing) {
    auto fast = run(rt::timeout(1s, []() -> rt::Task<int> { co_return 3; }()));
    EXPECT_EQ(fast, 3);
    auto slow = run(rt::timeout(20ms, []() -> rt::Task<int> {
        co_await rt::sleep(1h);
        co_return 4;
    }()));
    EXPECT_EQ(slow, std::nullopt);
    auto [tx, rx] = rt::oneshot<int>();
    auto never = run(rt::timeout(20ms, rx.receive()));
    EXPECT_EQ(never, std::nullopt);  // the waiting receive was cancelled, not left behind
    EXPECT_FALSE(tx.is_closed());
}

TEST_F(RuntimeTest, IntervalTicksWithoutBursts) {
    auto ticks = run([]() -> rt::Task<std::vector<rt::Clock::time_point>> {
        rt::Interval iv(co_await asio::this_coro::executor, 20ms);
        std::vector<rt::Clock::time_point> out;
        co_await rt::sleep(70ms);  // three periods late
        for (int i = 0; i < 3; ++i) {
            co_await iv.tick();
            out.push_back(rt::Clock::now());
        }
        co_return out;
    }());
    ASSERT_EQ(ticks.size(), 3u);
    // The late tick is taken once, not three times in a burst (a tick resumed late on a loaded
    // machine may shorten the next gap, never to nothing).
    EXPECT_GE(ticks[1] - ticks[0], 5ms);
    EXPECT_GE(ticks[2] - ticks[1], 5ms);
}

// One runtime thread, as the program runs it: a task spawned by another runs once that one waits.
using OneThread = RuntimeFixture<0>;

TEST_F(OneThread, CloseCompletesAWaitingReceiveWithTheEnd) {
    auto [tx, rx] = rt::channel<int>();
    auto got = run([](std::shared_ptr<rt::Receiver<int>> r, rt::Executor ex) -> rt::Task<std::optional<int>> {
        rt::spawn(ex, [r]() -> rt::Task<void> {
            // After the handler that starts the receive below, so it waits first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            r->close();
        });
        auto wait = r->receive();
        co_return co_await std::move(wait);
    }(std::make_shared<rt::Receiver<int>>(std::move(rx)), ex));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(tx.closed());
    EXPECT_TRUE(tx.send(1).has_value());
}

// A second receive on an end where one waits already.
template <class Receiving>
rt::Task<std::string> second_receive(std::shared_ptr<Receiving> r) {
    std::string what = "no error";
    try {
        auto op = r->receive();
        co_await std::move(op);
        what = "a result";
    } catch (const std::logic_error& e) {
        what = e.what();
    }
    co_return what;
}

TEST_F(OneThread, ASecondReceiveWhileOneWaitsFailsAndLeavesTheWaitingOneAlone) {
    auto check = [&](auto r, auto send_five) {
        auto [wtx, wrx] = rt::oneshot<std::optional<int>>();
        rt::spawn(ex, [r, wtx = std::make_shared<rt::OneshotSender<std::optional<int>>>(std::move(wtx))]() -> rt::Task<void> {
            auto op = r->receive();
            wtx->send(co_await std::move(op));
        });
        // The spawned task waits in its first handler, before the next task starts.
        EXPECT_THAT(run(second_receive(r)), ::testing::HasSubstr("already waits"));
        send_five();
        EXPECT_EQ(wrx.wait_for(10s), std::optional<int>(5));
    };
    auto [tx, rx] = rt::channel<int>();
    check(std::make_shared<rt::Receiver<int>>(std::move(rx)), [&tx = tx] { tx.send(5); });
    auto [otx, orx] = rt::oneshot<int>();
    check(std::make_shared<rt::OneshotReceiver<int>>(std::move(orx)), [&otx = otx] { otx.send(5); });
}

TEST_F(OneThread, DroppingAOneshotReceiverEndsItsReceive) {
    // Dropped while the receive waits.
    auto [tx, rx] = rt::oneshot<int>();
    using Box = std::shared_ptr<std::optional<rt::OneshotReceiver<int>>>;
    auto got = run([](Box box, rt::Executor ex) -> rt::Task<std::optional<int>> {
        rt::spawn(ex, [box]() -> rt::Task<void> {
            // After the handler that starts the receive below, so it waits first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            box->reset();
        });
        auto wait = (*box)->receive();
        co_return co_await std::move(wait);
    }(std::make_shared<std::optional<rt::OneshotReceiver<int>>>(std::move(rx)), ex));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
    // Dropped between making the receive and awaiting it.
    auto [tx2, rx2] = rt::oneshot<int>();
    std::optional<rt::OneshotReceiver<int>> box(std::move(rx2));
    auto wait = box->receive();
    box.reset();
    EXPECT_EQ(run(std::move(wait)), std::nullopt);
}

TEST_F(OneThread, AReceiverMovedFromOrClosedAnswersNothing) {
    auto [tx, rx] = rt::channel<int>();
    tx.send(1);
    auto moved_to = std::move(rx);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_EQ(rx.receive_blocking(1h), std::nullopt);
    EXPECT_EQ(run(rx.receive()), std::nullopt);
    EXPECT_EQ(moved_to.try_receive(), 1);
    moved_to.close();
    EXPECT_EQ(moved_to.try_receive(), std::nullopt);
    EXPECT_EQ(moved_to.receive_blocking(1h), std::nullopt);
    EXPECT_EQ(run(moved_to.receive()), std::nullopt);

    auto [otx, orx] = rt::oneshot<int>();
    auto o_moved_to = std::move(orx);
    bool timed_out = true;
    EXPECT_EQ(orx.wait_for(1h, &timed_out), std::nullopt);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(orx.ready());
    EXPECT_EQ(run(orx.receive()), std::nullopt);
    EXPECT_TRUE(otx.send(2));
    EXPECT_EQ(run(o_moved_to.receive()), 2);
}

TEST(RuntimeEnd, TasksWaitingOnAReceiveGoWithTheRuntime) {
    // Each task owns the receiving end it waits on (a channel's, a one-shot's, one inside a
    // time limit); the sending ends stay out here. Nothing of the tasks may outlive the runtime.
    auto [tx, rx] = rt::channel<std::string>();
    auto [otx, orx] = rt::oneshot<std::string>();
    auto [ttx, trx] = rt::oneshot<std::string>();
    std::vector<std::weak_ptr<int>> owned;
    {
        rt::Runtime runtime;
        std::atomic<int> waiting{0};
        auto mine = [&] {
            auto p = std::make_shared<int>(0);
            owned.push_back(p);
            return p;
        };
        rt::spawn(runtime.executor(), [&waiting, r = std::make_shared<rt::Receiver<std::string>>(std::move(rx)),
                                       m = mine()]() -> rt::Task<void> {
            ++waiting;  // the receive below waits in this same handler
            co_await r->receive();
        });
        rt::spawn(runtime.executor(), [&waiting, r = std::make_shared<rt::OneshotReceiver<std::string>>(std::move(orx)),
                                       m = mine()]() -> rt::Task<void> {
            ++waiting;
            co_await r->receive();
        });
        rt::spawn(runtime.executor(), [&waiting, r = std::make_shared<rt::OneshotReceiver<std::string>>(std::move(trx)),
                                       m = mine()]() -> rt::Task<void> {
            ++waiting;
            auto wait = r->receive();
            auto limited = rt::timeout(1h, std::move(wait));
            co_await std::move(limited);
        });
        while (waiting.load() < 3) std::this_thread::yield();
        runtime.stop();
    }
    for (auto& w : owned) EXPECT_TRUE(w.expired());
    EXPECT_TRUE(tx.closed());
    EXPECT_TRUE(otx.is_closed());
    EXPECT_TRUE(ttx.is_closed());
}

TEST(RuntimeEnd, HandlesThatOutliveTheRuntimeSeeTheirTasksEnded) {
    // A task waiting on a timer, one held by a scoped handle, one that ended and one never
    // started (spawned on the stopped runtime): their handles outlive the runtime.
    rt::TaskHandle waiting, ended, never_started;
    std::optional<rt::ScopedTask> scoped;
    {
        rt::Runtime runtime;
        std::atomic<int> started{0};
        waiting = rt::spawn(runtime.executor(), [&started]() -> rt::Task<void> {
            ++started;
            co_await rt::sleep(1h);
        });
        scoped.emplace(rt::spawn(runtime.executor(), [&started]() -> rt::Task<void> {
            ++started;
            co_await rt::sleep(1h);
        }));
        ended = rt::spawn(runtime.executor(), []() -> rt::Task<void> { co_return; });
        EXPECT_TRUE(ended.wait_for(10s));
        while (started.load() < 2) std::this_thread::yield();
        runtime.stop();
        never_started = rt::spawn(runtime.executor(), []() -> rt::Task<void> { co_return; });
        EXPECT_FALSE(never_started.finished());
    }
    for (const rt::TaskHandle* h : std::initializer_list<const rt::TaskHandle*>{&waiting, &scoped->handle(), &ended, &never_started}) {
        EXPECT_TRUE(h->finished());
        EXPECT_TRUE(h->wait_for(0s));
        h->abort();  // harmless
    }
    scoped.reset();  // aborts, harmlessly too
}

// Gives its value although cancelled, as a receive does whose value was sent just before.
rt::Task<int> value_despite_cancel(int v) {
    try {
        co_await rt::sleep(1h);
    } catch (const boost::system::system_error&) {
    }
    co_return v;
}

TEST_F(OneThread, TimeoutNeverLosesTheOperationsValue) {
    EXPECT_EQ(run(rt::timeout(1ms, value_despite_cancel(7))), 7);
    // A value already sent when the time is up comes through.
    auto [tx, rx] = rt::oneshot<int>();
    tx.send(8);
    EXPECT_EQ(run(rt::timeout(0ms, rx.receive())), 8);
    // A task aborted inside a time limit ends, and its receive with it.
    auto [atx, arx] = rt::oneshot<int>();
    std::atomic<bool> waiting{false}, past{false};
    auto h = rt::spawn(ex, [&, r = std::make_shared<rt::OneshotReceiver<int>>(std::move(arx))]() -> rt::Task<void> {
        auto wait = r->receive();
        auto limited = rt::timeout(1h, std::move(wait));
        waiting = true;
        co_await std::move(limited);
        past = true;
    });
    while (!waiting.load()) std::this_thread::yield();
    h.abort();
    EXPECT_TRUE(h.wait_for(10s));
    EXPECT_FALSE(past.load());
    EXPECT_TRUE(atx.is_closed());
    // Without a value: in time or not.
    EXPECT_TRUE(run(rt::timeout(1h, rt::sleep(1ms))));
    EXPECT_FALSE(run(rt::timeout(1ms, rt::sleep(1h))));
}

// The worker, seen from a runtime of one thread, as the program runs it.
struct OffloadTest : OneThread {
    std::thread::id runtime_thread() {
        return run([]() -> rt::Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    }
};

struct Resumed {
    std::thread::id job, after;
    std::string value;
    bool on_strand = false;
};

bool on_own_strand(const rt::Executor& ex) {
    auto* s = ex.target<asio::strand<rt::Executor>>();
    return s && s->running_in_this_thread();
}

TEST_F(OffloadTest, TheRuntimeKeepsRunningWhileAJobBlocksAndTheResultComesBackOnTheTask) {
    const auto rt_thread = runtime_thread();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto [tx, rx] = rt::oneshot<Resumed>();
    rt::spawn(ex, [released, tx = std::make_shared<rt::OneshotSender<Resumed>>(std::move(tx))]() -> rt::Task<void> {
        Resumed r;
        auto job = rt::offload([&r, released] {
            r.job = std::this_thread::get_id();
            released.wait();
            return std::string("done");
        });
        r.value = co_await std::move(job);
        r.after = std::this_thread::get_id();
        r.on_strand = on_own_strand(co_await asio::this_coro::executor);
        tx->send(std::move(r));
    });
    // The job holds a worker thread; the runtime thread still runs other tasks to their end.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run([](int n) -> rt::Task<int> {
                      co_await rt::sleep(1ms);
                      co_return n * 2;
                  }(i)),
                  i * 2);
    EXPECT_FALSE(rx.ready());
    release.set_value();
    auto got = rx.wait_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value, "done");
    EXPECT_NE(got->job, rt_thread);
    EXPECT_EQ(got->after, rt_thread);
    EXPECT_TRUE(got->on_strand);
}

TEST_F(OffloadTest, AnExceptionAndAVoidJobComeBackOnTheTask) {
    const auto rt_thread = runtime_thread();
    auto thrown = run([]() -> rt::Task<std::pair<std::string, bool>> {
        auto job = rt::offload([]() -> int { throw std::runtime_error("bad input"); });
        std::string what = "no exception";
        try {
            co_await std::move(job);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        co_return std::pair{what, on_own_strand(co_await asio::this_coro::executor)};
    }());
    EXPECT_EQ(thrown.first, "bad input");
    EXPECT_TRUE(thrown.second);
    std::atomic<std::thread::id> ran{};
    auto after = run([](std::atomic<std::thread::id>* ran) -> rt::Task<std::thread::id> {
        auto job = rt::offload([ran] { *ran = std::this_thread::get_id(); });
        co_await std::move(job);
        co_return std::this_thread::get_id();
    }(&ran));
    EXPECT_NE(ran.load(), rt_thread);
    EXPECT_EQ(after, rt_thread);
}

TEST_F(OffloadTest, AnAbortTakesEffectWhenTheJobHasReturned) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> job_started{false}, job_returned{false}, resumed{false};
    auto h = rt::spawn(ex, [&, released]() -> rt::Task<void> {
        auto job = rt::offload([&, released] {
            job_started = true;
            released.wait();
            job_returned = true;
            return 1;
        });
        co_await std::move(job);
        resumed = true;
    });
    while (!job_started.load()) std::this_thread::yield();
    h.abort();
    EXPECT_FALSE(h.wait_for(20ms));  // still waiting for the job
    release.set_value();
    EXPECT_TRUE(h.wait_for(10s));
    EXPECT_TRUE(job_returned.load());
    EXPECT_FALSE(resumed.load());
}

TEST_F(OffloadTest, ATimeLimitThatRunsOutWhileTheJobRunsGivesItsValueAndAnAbortStillEndsTheTask) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> job_started{false};
    auto [tx, rx] = rt::oneshot<std::optional<int>>();
    rt::spawn(ex, [&job_started, released,
                   tx = std::make_shared<rt::OneshotSender<std::optional<int>>>(std::move(tx))]() -> rt::Task<void> {
        auto job = rt::offload([&job_started, released] {
            job_started = true;
            released.wait();
            return 7;
        });
        auto limited = rt::timeout(1ms, std::move(job));
        tx->send(co_await std::move(limited));
    });
    while (!job_started.load()) std::this_thread::yield();
    // A timer set after the time limit's, on the one runtime thread: once it has fired, so has
    // the time limit's.
    run([]() -> rt::Task<int> {
        co_await rt::sleep(2ms);
        co_return 0;
    }());
    EXPECT_FALSE(rx.ready());  // the time limit waits for the job
    release.set_value();
    EXPECT_EQ(rx.wait_for(10s), std::optional<std::optional<int>>(7));

    // An abort of the awaiting task is still an abort.
    std::promise<void> release_second;
    auto released_second = release_second.get_future().share();
    std::atomic<bool> second_started{false}, resumed{false};
    auto h = rt::spawn(ex, [&, released_second]() -> rt::Task<void> {
        auto job = rt::offload([&, released_second] {
            second_started = true;
            released_second.wait();
            return 8;
        });
        auto limited = rt::timeout(1h, std::move(job));
        co_await std::move(limited);
        resumed = true;
    });
    while (!second_started.load()) std::this_thread::yield();
    h.abort();
    EXPECT_FALSE(h.wait_for(20ms));  // still waiting for the job
    release_second.set_value();
    EXPECT_TRUE(h.wait_for(10s));
    EXPECT_FALSE(resumed.load());
}

// Every thread of two lanes is held by a job that does not return; a job on the third lane still
// runs and comes back, and so does a second job on the settings lane, which waits only for the
// first. Jobs of one lane never wait behind those of another.
TEST_F(OffloadTest, AJobWaitsOnlyBehindTheJobsOfItsOwnLane) {
    const std::vector<std::pair<rt::Lane, int>> lanes = {{rt::Lane::Worker, 2}, {rt::Lane::Settings, 1}, {rt::Lane::Tools, 2}};
    for (const auto& [free_lane, free_threads] : lanes) {
        SCOPED_TRACE(static_cast<int>(free_lane));
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> holding{0};
        std::vector<rt::TaskHandle> held;
        for (const auto& [lane, threads] : lanes) {
            if (lane == free_lane) continue;
            for (int i = 0; i < threads; ++i)
                held.push_back(rt::spawn(ex, [lane, released, &holding]() -> rt::Task<void> {
                    auto job = rt::offload(lane, [released, &holding] {
                        ++holding;
                        released.wait();
                    });
                    co_await std::move(job);
                }));
        }
        const int others = 5 - free_threads;  // every thread of the other two lanes
        while (holding.load() < others) std::this_thread::yield();
        // The free lane runs its jobs, in turn when it has one thread.
        for (int i = 0; i < free_threads + 1; ++i)
            EXPECT_EQ(run([](rt::Lane lane, int n) -> rt::Task<int> {
                          auto job = rt::offload(lane, [n] { return n * 3; });
                          co_return co_await std::move(job);
                      }(free_lane, i)),
                      i * 3);
        release.set_value();
        for (auto& h : held) EXPECT_TRUE(h.wait_for(10s));
    }
}

TEST(OffloadStop, StoppingTheRuntimeWhileJobsRunIsClean) {
    // Two jobs hold both worker threads and a third waits for one; the runtime stops meanwhile.
    // The tasks' frames (and what they own) go with the runtime, none is left behind.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::weak_ptr<int>> owned;
    {
        rt::Runtime runtime;
        for (int i = 0; i < 3; ++i) {
            auto mine = std::make_shared<int>(i);
            owned.push_back(mine);
            rt::spawn(runtime.executor(), [mine, released, &started]() -> rt::Task<void> {
                auto job = rt::offload([released, &started] {
                    ++started;
                    released.wait();
                    return std::string(1000, 'x');
                });
                co_await std::move(job);
                co_await rt::sleep(1h);
            });
        }
        while (started.load() < 2) std::this_thread::yield();
        runtime.stop();
        release.set_value();
    }
    for (auto& w : owned) EXPECT_TRUE(w.expired());
}

}  // namespace
