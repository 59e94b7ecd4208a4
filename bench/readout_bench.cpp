// One whole read-out (the desk's description and the 160 names, colours and links) of a running
// test desk over a desk link on loopback.
#include "simulator/simulator.hpp"
#include "x32/desk_link.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the task has run on the executor and returns its result. It
// throws if no result arrives within 30 seconds.
template <class T>
T run(rt::Executor ex, rt::Task<T> task) {
    auto [tx, rx] = rt::oneshot<T>();
    rt::spawn(ex, [t = std::make_shared<rt::Task<T>>(std::move(task)),
                   tx = std::make_shared<rt::OneshotSender<T>>(std::move(tx))]() mutable -> rt::Task<void> {
        // The spawned coroutine awaits the task and hands its result through the oneshot sender to
        // the waiting thread.
        tx->send(co_await std::move(*t));
    });
    auto v = rx.wait_for(30s);
    if (!v) throw std::runtime_error("task did not finish");
    return std::move(*v);
}

void BM_ReadOutOfTheTestDesk(benchmark::State& state) {
    rt::Runtime runtime(4);
    auto ex = runtime.executor();
    auto desk = simulator::TestDesk::start(ex);
    if (!desk) {
        state.SkipWithError(desk.error().c_str());
        return;
    }
    // Shared with the event callback, which sets it once the link reports the desk Online.
    auto online = std::make_shared<std::atomic<bool>>(false);
    x32::DeskEventCallback sink = [online](x32::DeskEvent e) {
        if (e.status() == x32::DeskStatus::Online) *online = true;
    };
    auto link = run(ex, x32::DeskLink::connect(ex, "127.0.0.1", desk->port(), sink));
    if (!link) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    // Waits at most 200 polls of 10 ms, so 2 seconds, for Online. Timing starts even if the flag
    // never gets set.
    for (int i = 0; i < 200 && !*online; ++i) std::this_thread::sleep_for(10ms);
    std::size_t replies = 0;
    for (auto _ : state) {
        auto out = run(ex, x32::DeskLink::read_config(*link));
        replies = out.replies.size();
        benchmark::DoNotOptimize(out.replies.data());
    }
    // The reply count of the last read-out is reported beside the timing.
    state.counters["replies"] = static_cast<double>(replies);
    link->close();
}
// Uses real time because the read-out runs on the runtime's four threads while the benchmark
// thread only waits.
BENCHMARK(BM_ReadOutOfTheTestDesk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
