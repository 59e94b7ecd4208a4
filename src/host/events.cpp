#include "host/events.hpp"

namespace host {

namespace {

// The coroutines take what they use by value, so that the handle they came from may go away.

rt::Task<std::optional<HostState>> snapshot_task(EventSender events) {
    auto [tx, rx] = rt::oneshot<HostState>();
    if (!events.post(Event(Event::GetState{std::move(tx)}))) co_return std::nullopt;
    co_return co_await rx.receive();
}

rt::Task<ActionResult> act_task(EventSender events, Action action) {
    auto [tx, rx] = rt::oneshot<ActionResult>();
    if (!events.post(Event(Event::Action{std::move(action), std::move(tx)})))
        co_return std::unexpected(std::string(kHostStopped));
    auto r = co_await rx.receive();
    if (!r) co_return std::unexpected(std::string(kHostStopped));
    co_return std::move(*r);
}

rt::Task<void> shutdown_task(EventSender events) {
    auto [tx, rx] = rt::oneshot<Ack>();
    auto [saving_tx, saving_rx] = rt::oneshot<Ack>();
    if (!events.post(Event(Event::Shutdown{std::move(tx), std::move(saving_tx)}))) co_return;
    auto ack = rx.receive();
    auto limited = rt::timeout(kShutdownWait, std::move(ack));
    if (co_await std::move(limited)) co_return;
    // The loop is still there: only a save it waits for earns it more time.
    if (!saving_rx.ready()) co_return;
    auto told = saving_rx.receive();
    if (!co_await std::move(told)) co_return;
    auto last = rx.receive();
    auto saved = rt::timeout(kSaveWaitAtExit, std::move(last));
    co_await std::move(saved);
}

rt::Task<void> timer_task(EventSender events, rt::Duration delay, Event event) {
    co_await rt::sleep(delay);
    events.post(std::move(event));
}

// Waits on a one-shot without a time limit from a thread outside the runtime.
template <class T>
std::optional<T> wait_forever(rt::OneshotReceiver<T>& rx) {
    for (;;) {
        bool timed_out = false;
        auto v = rx.wait_for(std::chrono::hours(1), &timed_out);
        if (!timed_out) return v;
    }
}

}  // namespace

rt::Task<std::optional<HostState>> HostHandle::snapshot() const { return snapshot_task(events_); }

rt::Task<ActionResult> HostHandle::act(Action action) const { return act_task(events_, std::move(action)); }

rt::Task<void> HostHandle::shutdown_async() const { return shutdown_task(events_); }

std::optional<HostState> HostHandle::snapshot_blocking() const {
    auto [tx, rx] = rt::oneshot<HostState>();
    if (!events_.post(Event(Event::GetState{std::move(tx)}))) return std::nullopt;
    return wait_forever(rx);
}

ActionResult HostHandle::act_blocking(Action action) const {
    auto [tx, rx] = rt::oneshot<ActionResult>();
    if (!events_.post(Event(Event::Action{std::move(action), std::move(tx)})))
        return std::unexpected(std::string(kHostStopped));
    auto r = wait_forever(rx);
    if (!r) return std::unexpected(std::string(kHostStopped));
    return std::move(*r);
}

void HostHandle::shutdown() const {
    auto [tx, rx] = rt::oneshot<Ack>();
    auto [saving_tx, saving_rx] = rt::oneshot<Ack>();
    if (!events_.post(Event(Event::Shutdown{std::move(tx), std::move(saving_tx)}))) return;
    bool timed_out = false;
    rx.wait_for(kShutdownWait, &timed_out);
    // The loop is still there: only a save it waits for earns it more time.
    if (timed_out && saving_rx.wait_for(rt::Duration::zero())) rx.wait_for(kSaveWaitAtExit);
}

rt::TaskHandle send_later(rt::Executor ex, EventSender events, rt::Duration delay, Event event) {
    return rt::spawn(ex, timer_task(std::move(events), delay, std::move(event)));
}

void DeskEventSink::operator()(DeskEventT event) const {
    events.post(Event(Event::Desk{std::move(event), generation}));
}

}  // namespace host
