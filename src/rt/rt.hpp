#pragma once
// The runtime toolkit: everything long-lived in the program is a task on one Boost.Asio runtime
// thread, and tasks talk through channels.
//
//  - `Runtime`: one io_context; the program runs it on one thread (the host loop is serial and
//    the network tasks mostly wait), tests may ask for more threads. Pending tasks, waiting
//    receives among them, are destroyed with it.
//  - `offload`: blocking or heavy work on a worker of two threads beside the runtime thread, or
//    on one of the other lanes (`Lane`), each with threads of its own, so that a job that may take
//    long never holds up one that must not wait.
//  - `spawn`: starts a coroutine as a task on a strand of its own and gives a `TaskHandle`;
//    `TaskHandle::abort` cancels the task at its next suspension point (every Asio operation and
//    every channel receive that waits carries the task's cancellation slot).
//    Dropping a handle detaches the task; `ScopedTask` aborts it when dropped. A handle may
//    outlive its runtime: a task that went with the runtime has ended.
//  - `channel<T>()`: unbounded, many senders, one receiver (one receive at a time: a second
//    receive while one waits fails with `std::logic_error`). `Sender::send` never waits and fails,
//    handing the value back, only when the receiver is gone; order is kept per sender.
//    `Receiver::receive` gives the next value or nothing once every sender is gone.
//  - `oneshot<T>()`: one value, once. The receiver sees "closed" (nothing) when the sender is
//    dropped unanswered; a receive still waiting when the receiver is dropped gets nothing too.
//  - `sleep`, `Interval`, `timeout`: timers and deadlines; `timeout` never loses the value of the
//    operation it limits.
//
// A receive whose value is already there completes without suspending (after 32 such in a row it
// waits its turn once, so that an abort still gets in). A receive that waits is woken by the send
// as a continuation of the sending handler: it runs right after that handler, on the runtime
// thread, without a wake-up. So a value handed along a chain of tasks costs no thread switch.
//
// To wait for several sources at once, let them all post into one channel. Do not race a channel
// receive against something else with `||`: the loser's value could be lost (`timeout` is built
// so that it cannot be).
//
// g++ 12 destroys twice a temporary that has a destructor when it belongs to the full expression
// of a `co_await` inside a coroutine: a capturing lambda, a string or any such value built in
// place as an argument of the operation being awaited (the awaited task itself is fine). So, in
// coroutines, build the operation into a named local first and await that
// (`auto op = link.query(std::string(a), t); auto r = co_await std::move(op);`), take coroutine
// arguments by value, and let a function that builds an operation from such values (like
// `receive`) be a plain function returning the task, not a coroutine holding the temporary.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// ---------------------------------------------------------------------------------------------
// Runtime

class Runtime {
public:
    // `threads` 0 means the program's one thread. The host loop is serial and the network tasks
    // mostly wait; a second thread would only hand each change from thread to thread.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }
    // Stops the context and joins its threads; pending tasks are destroyed with the context, when
    // the runtime is destroyed (once the worker's running jobs have returned).
    void stop();

private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// Tasks

namespace detail {
struct TaskState {
    explicit TaskState(Executor ex) : strand(asio::make_strand(ex)) {}
    // Released (under `m`) when the task ends: a strand may not outlive its context, a handle may.
    std::optional<asio::strand<Executor>> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
};
// Reports how the task ended (see `spawn`) and ends it.
void finish_task(const std::shared_ptr<TaskState>& st, std::exception_ptr e);
void end_task(TaskState& st);

// A task's completion handler. The runtime's end destroys it uncalled, with the task's frame:
// the task has ended then too.
class TaskEnd {
public:
    explicit TaskEnd(std::shared_ptr<TaskState> st) : st_(std::move(st)) {}
    TaskEnd(TaskEnd&&) noexcept = default;
    TaskEnd& operator=(TaskEnd&&) = delete;
    ~TaskEnd() {
        if (st_) end_task(*st_);
    }
    void operator()(std::exception_ptr e) {
        auto st = std::move(st_);
        finish_task(st, e);
    }

private:
    std::shared_ptr<TaskState> st_;
};
// Keeps the callable (and so a capturing lambda coroutine's captures) alive in the coroutine frame.
template <class F>
Task<void> invoke_owned(F f) {
    co_await f();
}
}  // namespace detail

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
    // Cancels the task at its next suspension point; harmless on a finished task.
    void abort() const;
    bool finished() const { return !st_ || st_->done.load(); }
    // Blocks the calling (non-runtime) thread until the task has ended or the time is up.
    bool wait_for(Duration d) const;
    explicit operator bool() const { return static_cast<bool>(st_); }

private:
    std::shared_ptr<detail::TaskState> st_;
};

// Starts `make()` as a task; `make` (a lambda coroutine with captures is fine) lives as long as
// the task. Exceptions end the task: operation_aborted (an abort) silently, anything else with a
// line on standard error.
template <class F>
    requires std::is_invocable_r_v<Task<void>, std::decay_t<F>&>
TaskHandle spawn(Executor ex, F&& make) {
    auto st = std::make_shared<detail::TaskState>(ex);
    asio::co_spawn(*st->strand, detail::invoke_owned(std::decay_t<F>(std::forward<F>(make))),
                   asio::bind_cancellation_slot(st->signal.slot(), detail::TaskEnd(st)));
    return TaskHandle(st);
}
// Starts an already created coroutine (its arguments must be owned by its frame).
inline TaskHandle spawn(Executor ex, Task<void> coro) {
    auto st = std::make_shared<detail::TaskState>(ex);
    asio::co_spawn(*st->strand, std::move(coro), asio::bind_cancellation_slot(st->signal.slot(), detail::TaskEnd(st)));
    return TaskHandle(st);
}

// A task handle that aborts its task when dropped.
class ScopedTask {
public:
    ScopedTask() = default;
    ScopedTask(TaskHandle h) : h_(std::move(h)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& o) noexcept {
        if (this != &o) {
            h_.abort();
            h_ = std::move(o.h_);
            o.h_ = TaskHandle();
        }
        return *this;
    }
    ~ScopedTask() { h_.abort(); }
    const TaskHandle& handle() const { return h_; }
    void abort() const { h_.abort(); }

private:
    TaskHandle h_;
};

// ---------------------------------------------------------------------------------------------
// The receiving side's wait, shared by the channel and the one-shot

namespace detail {

// A receive that waits. Whoever takes it out of its state (a send, the last sender leaving, a
// cancellation) completes it, once.
template <class T>
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> value, bool aborted) = 0;
};

// Runs `f` on `ex` after the current handler, on this thread when it is a runtime thread (a
// continuation of the running handler: no other thread is woken for it).
template <class F>
void post_continuation(const Executor& ex, F&& f) {
    asio::post(asio::prefer(ex, asio::execution::relationship.continuation), std::forward<F>(f));
}

// A waiting receive that the runtime's end can drop: it takes itself out of its state and
// destroys its handler, and so the waiting task's frame (which may own the receiving end).
struct Abandonable {
    virtual ~Abandonable() = default;
    virtual void abandon() = 0;
};

// The waiting receives of one runtime context. A waiting receive is held by its channel's state,
// not by the context, and the task's frame may own that state: when the context goes, this
// service breaks the cycle. Its shutdown runs before the context's scheduler's, so what the
// frames post while they go is dropped with the rest.
class Waits final : public asio::execution_context::service {
public:
    using key_type = Waits;
    static inline asio::execution_context::id id;
    explicit Waits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    void add(std::weak_ptr<Abandonable> w) {
        std::lock_guard lk(m_);
        if (waits_.size() >= sweep_at_) {
            std::erase_if(waits_, [](const std::weak_ptr<Abandonable>& x) { return x.expired(); });
            sweep_at_ = std::max<std::size_t>(64, 2 * waits_.size());
        }
        waits_.push_back(std::move(w));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Abandonable>> all;
        {
            std::lock_guard lk(m_);
            all.swap(waits_);
        }
        for (auto& w : all)
            if (auto a = w.lock()) a->abandon();
    }
    std::mutex m_;
    std::vector<std::weak_ptr<Abandonable>> waits_;  // completed ones expire and are swept
    std::size_t sweep_at_ = 64;
};

template <class T>
struct WaitSlot;

template <class T, class Handler>
struct HandlerWaiter final : Waiter<T>, Abandonable {
    HandlerWaiter(Handler h, std::weak_ptr<WaitSlot<T>> st) : handler(std::move(h)), state(std::move(st)) {}
    void complete(std::optional<T> value, bool aborted) override {
        if (aborted)
            fail(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
        else
            deliver(nullptr, std::move(value));
    }
    void fail(std::exception_ptr e) { deliver(std::move(e), std::nullopt); }
    void deliver(std::exception_ptr e, std::optional<T> value) {
        auto ex = asio::get_associated_executor(*handler);
        post_continuation(ex, [h = std::move(*handler), e = std::move(e), value = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(e), std::move(value));
        });
        handler.reset();
    }
    void abandon() override {
        auto s = state.lock();
        if (!s) return;
        std::unique_lock lk(s->m);
        if (s->waiter.get() != this) return;  // completed meanwhile
        auto mine = std::move(s->waiter);
        s->waiter.reset();
        lk.unlock();
        handler.reset();
    }
    std::optional<Handler> handler;
    std::weak_ptr<WaitSlot<T>> state;
};

// A receive that finds its result ready completes without suspending; after this many in a row
// the next one waits its turn on the executor once, so that an abort (and the strand's other
// work) gets in even while values keep coming.
inline constexpr unsigned INLINE_RUN = 32;

// The parts of a channel's or one-shot's state that a receive uses: the lock, the waiting
// receive and the run of receives completed without suspending. `State::take()` (under the lock)
// gives the ready result, if any: a value, or nothing for the end.
template <class T>
struct WaitSlot {
    std::mutex m;
    std::shared_ptr<Waiter<T>> waiter;
    unsigned inline_run = 0;
};

// Starts a waiting receive on `st`, or completes it at once when the result became ready.
template <class T, class State>
struct WaitOp {
    std::shared_ptr<State> st;
    template <class Handler>
    void operator()(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(st->m);
        if (auto ready = st->take()) {
            lk.unlock();
            HandlerWaiter<T, Handler>(std::move(handler), {}).complete(std::move(*ready), false);
            return;
        }
        if (st->waiter) {
            // One receiving end, one receive at a time; the waiting one stays as it is.
            lk.unlock();
            HandlerWaiter<T, Handler>(std::move(handler), {}).fail(
                std::make_exception_ptr(std::logic_error("a receive already waits on this receiving end")));
            return;
        }
        auto& waits = asio::use_service<Waits>(asio::query(asio::get_associated_executor(handler), asio::execution::context));
        auto w = std::make_shared<HandlerWaiter<T, Handler>>(std::move(handler), st);
        st->waiter = w;
        lk.unlock();
        waits.add(w);
        // The completion runs on this strand after this returns, so the slot is set before it
        // is cleared.
        if (slot.is_connected()) {
            std::weak_ptr<State> weak = st;
            std::weak_ptr<Waiter<T>> ww = w;
            slot.assign([weak, ww](asio::cancellation_type) {
                auto s = weak.lock();
                auto mine = ww.lock();
                if (!s || !mine) return;
                std::unique_lock l(s->m);
                if (s->waiter != mine) return;
                s->waiter.reset();
                l.unlock();
                mine->complete(std::nullopt, true);
            });
        }
    }
};

// The next result of `st`: at once when it is ready (see INLINE_RUN), else when it comes.
// Nothing, at once, for a receiving end that was moved from or closed (`st` null).
template <class T, class State>
Task<std::optional<T>> receive_from(std::shared_ptr<State> st) {
    if (!st) co_return std::nullopt;
    std::optional<std::optional<T>> ready;
    {
        std::lock_guard lk(st->m);
        if (st->inline_run < INLINE_RUN) {
            ready = st->take();
            if (ready) ++st->inline_run;
        }
        if (!ready) st->inline_run = 0;
    }
    if (ready) co_return std::move(*ready);
    auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
        WaitOp<T, State>{st}, asio::use_awaitable);
    co_return co_await std::move(wait);
}

// Takes the waiting receive out of `st` (under its lock) and completes it with `value`, or
// nothing to report the end. False when no receive was waiting.
template <class T>
bool complete_waiter(WaitSlot<T>& st, std::unique_lock<std::mutex>& lk, std::optional<T>& value) {
    if (!st.waiter) return false;
    std::shared_ptr<Waiter<T>> w = std::move(st.waiter);
    st.waiter.reset();
    lk.unlock();
    w->complete(std::move(value), false);
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Unbounded channel

namespace detail {

template <class T>
struct ChanState : WaitSlot<T> {
    std::deque<T> q;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::condition_variable cv;  // for blocking receives off the runtime

    std::optional<std::optional<T>> take() {
        if (!receiver_alive) return std::optional<T>();
        if (!q.empty()) {
            std::optional<T> v(std::move(q.front()));
            q.pop_front();
            return v;
        }
        if (senders == 0) return std::optional<T>();
        return std::nullopt;
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) { inc(); }
    Sender(const Sender& o) : st_(o.st_) { inc(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { release(); }

    // Never waits. Gives the value back when the receiver is gone. A receive that waits for the
    // value runs after the calling handler, on its thread when that is a runtime thread.
    std::optional<T> send(T value) const {
        if (!st_) return std::optional<T>(std::move(value));
        std::unique_lock lk(st_->m);
        if (!st_->receiver_alive) return std::optional<T>(std::move(value));
        if (!st_->waiter) {
            st_->q.push_back(std::move(value));
            st_->cv.notify_one();
            return std::nullopt;
        }
        std::optional<T> v(std::move(value));
        detail::complete_waiter<T>(*st_, lk, v);
        return std::nullopt;
    }
    // True when the value was accepted.
    bool post(T value) const { return !send(std::move(value)).has_value(); }
    bool closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->m);
        return !st_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(st_); }

private:
    void inc() {
        if (!st_) return;
        std::lock_guard lk(st_->m);
        ++st_->senders;
    }
    void release() {
        if (!st_) return;
        {
            std::unique_lock lk(st_->m);
            if (--st_->senders == 0) {
                st_->cv.notify_all();
                std::optional<T> end;
                detail::complete_waiter<T>(*st_, lk, end);
            }
        }
        st_.reset();
    }
    std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value, or nothing once every sender is gone and the queue is empty, or once this
    // end is closed (or moved from). A value that is already queued comes without suspending.
    Task<std::optional<T>> receive() { return detail::receive_from<T>(st_); }
    // A value if one is queued now.
    std::optional<T> try_receive() {
        if (!st_) return std::nullopt;
        std::lock_guard lk(st_->m);
        if (st_->q.empty()) return std::nullopt;
        T v = std::move(st_->q.front());
        st_->q.pop_front();
        return v;
    }
    // Blocks the calling thread (never a runtime thread) for at most `d`.
    std::optional<T> receive_blocking(Duration d) {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->m);
        st_->cv.wait_for(lk, d, [&] { return !st_->q.empty() || st_->senders == 0; });
        if (st_->q.empty()) return std::nullopt;
        T v = std::move(st_->q.front());
        st_->q.pop_front();
        return v;
    }
    // Drops everything queued; later sends fail. A receive that waits gets nothing, the end.
    void close() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::unique_lock lk(st_->m);
            st_->receiver_alive = false;
            dropped.swap(st_->q);
            std::optional<T> end;
            detail::complete_waiter<T>(*st_, lk, end);
        }
        st_.reset();
    }

private:
    std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::ChanState<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// One-shot channel

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState : WaitSlot<T> {
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;

    std::optional<std::optional<T>> take() {
        if (receiver_gone) return std::optional<T>();
        if (!value && !sender_gone) return std::nullopt;
        std::optional<T> v = std::move(value);
        value.reset();
        return v;
    }
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Answers once; false (and the value dropped) when the receiver is gone or already answered.
    bool send(T value) {
        if (!st_) return false;
        auto st = std::move(st_);
        std::unique_lock lk(st->m);
        st->sender_gone = true;
        if (st->receiver_gone) return false;
        if (!st->waiter) {
            st->value.emplace(std::move(value));
            st->cv.notify_all();
            return true;
        }
        std::optional<T> v(std::move(value));
        detail::complete_waiter<T>(*st, lk, v);
        return true;
    }
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->m);
        return st_->receiver_gone;
    }
    explicit operator bool() const { return static_cast<bool>(st_); }

private:
    void drop() {
        if (!st_) return;
        {
            std::unique_lock lk(st_->m);
            st_->sender_gone = true;
            st_->cv.notify_all();
            std::optional<T> none;
            detail::complete_waiter<T>(*st_, lk, none);
        }
        st_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The answer, or nothing when the sender was dropped unanswered.
    Task<std::optional<T>> receive() { return detail::receive_from<T>(st_); }
    // Blocks the calling thread (never a runtime thread) for at most `d`. Nothing on time-out or
    // close; `timed_out` tells which.
    std::optional<T> wait_for(Duration d, bool* timed_out = nullptr) {
        if (timed_out) *timed_out = false;
        if (!st_) return std::nullopt;  // moved from
        std::unique_lock lk(st_->m);
        bool ready = st_->cv.wait_for(lk, d, [&] { return st_->value.has_value() || st_->sender_gone; });
        if (timed_out) *timed_out = !ready;
        if (!st_->value) return std::nullopt;
        std::optional<T> v = std::move(st_->value);
        st_->value.reset();
        return v;
    }
    bool ready() const {
        if (!st_) return true;  // moved from: a receive gives nothing at once
        std::lock_guard lk(st_->m);
        return st_->value.has_value() || st_->sender_gone;
    }

private:
    // A receive that waits gets nothing, the end.
    void drop() {
        if (!st_) return;
        std::optional<T> dropped;
        {
            std::unique_lock lk(st_->m);
            st_->receiver_gone = true;
            dropped.swap(st_->value);
            std::optional<T> end;
            detail::complete_waiter<T>(*st_, lk, end);
        }
        st_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// The worker: blocking or heavy work beside the runtime thread

// Where a job runs beside the runtime thread. Each lane has threads of its own: a job never waits
// behind the jobs of another lane, only behind those of its own.
//  - `Worker`: two threads, for short blocking or heavy work (small file work, parsing, hashing).
//  - `Settings`: one thread, for the saves of host.json only: a save waits for nothing but the
//    save before it, whatever else is slow.
//  - `Tools`: two threads, for jobs that may take seconds or hang until their own time limit
//    ends them: child processes such as the clipboard tool, an update's unpacking. Such a job
//    must bound its own time; the lane only keeps it away from the others.
// A job goes on a lane with `offload(Lane::Tools, f)`; `offload(f)` is `Lane::Worker`.
enum class Lane { Worker, Settings, Tools };

namespace detail {

// A lane's threads, owned by the runtime's context: its shutdown (when the context is destroyed)
// joins them and drops the jobs not yet started, while the context's other services are still
// there, so a job never posts into a destroyed context.
template <Lane L>
class LaneThreads final : public asio::execution_context::service {
public:
    using key_type = LaneThreads;
    static inline asio::execution_context::id id;
    explicit LaneThreads(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), pool_(std::in_place, L == Lane::Settings ? 1 : 2) {}
    asio::thread_pool& pool() { return *pool_; }

private:
    void shutdown() override { pool_.reset(); }
    std::optional<asio::thread_pool> pool_;
};

// The lane's threads of the context, created on first use.
inline asio::thread_pool& lane_pool(asio::execution_context& ctx, Lane lane) {
    switch (lane) {
        case Lane::Settings: return asio::use_service<LaneThreads<Lane::Settings>>(ctx).pool();
        case Lane::Tools: return asio::use_service<LaneThreads<Lane::Tools>>(ctx).pool();
        case Lane::Worker: break;
    }
    return asio::use_service<LaneThreads<Lane::Worker>>(ctx).pool();
}

template <class R>
struct OffloadSignatureOf {
    using type = void(std::exception_ptr, R);
};
template <>
struct OffloadSignatureOf<void> {
    using type = void(std::exception_ptr);
};
template <class R>
using OffloadSignature = typename OffloadSignatureOf<R>::type;

template <class R, class F>
struct OffloadOp {
    F f;
    Lane lane;
    template <class Handler>
    void operator()(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // The job itself runs to its end. An abort (a terminal cancellation) is noted on the task's
        // strand and takes effect when the job's result comes back there; a request that allows
        // partial side effects (a time limit's) gets the result: what the job did is done.
        auto aborted = std::make_shared<bool>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([aborted](asio::cancellation_type type) {
                if ((type & asio::cancellation_type::partial) == asio::cancellation_type::none) *aborted = true;
            });
        auto& pool = lane_pool(asio::query(ex, asio::execution::context), lane);
        asio::post(pool, [f = std::move(f), h = std::move(handler), work = std::move(work),
                          aborted = std::move(aborted)]() mutable {
            std::exception_ptr e;
            std::conditional_t<std::is_void_v<R>, std::monostate, R> r{};
            try {
                if constexpr (std::is_void_v<R>)
                    f();
                else
                    r = f();
            } catch (...) {
                e = std::current_exception();
            }
            auto back = work;
            asio::post(back, [h = std::move(h), e, r = std::move(r), aborted = std::move(aborted),
                              work = std::move(work)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                if (!e && *aborted)
                    e = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
                if constexpr (std::is_void_v<R>)
                    std::move(h)(e);
                else
                    std::move(h)(e, std::move(r));
            });
        });
    }
};

}  // namespace detail

// Runs `f()` on a lane beside the runtime thread (its threads created on first use as a service of
// the executor's io_context) and resumes the awaiting task on its own executor with the result.
// The result type must be void or default-constructible; an exception from `f` is rethrown in the task.
// An abort of the awaiting task takes effect once `f` has returned; a time limit (`timeout`) that
// runs out meanwhile gets `f`'s result.
// (A plain function: `f` lives in the returned operation. In a coroutine, build it into a named
// local first when `f` is a capturing lambda: `auto job = rt::offload([s] { ... }); co_await std::move(job);`.)
template <class F>
Task<std::invoke_result_t<F&>> offload(Lane lane, F f) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<decltype(asio::use_awaitable), detail::OffloadSignature<R>>(
        detail::OffloadOp<R, F>{std::move(f), lane}, asio::use_awaitable);
}
// The same on the worker (`Lane::Worker`).
template <class F>
Task<std::invoke_result_t<F&>> offload(F f) {
    return offload(Lane::Worker, std::move(f));
}

// ---------------------------------------------------------------------------------------------
// Timers

// Sleeps on the current task's executor; an abort ends it early (by exception).
Task<void> sleep(Duration d);
Task<void> sleep_until(Clock::time_point t);

// Ticks every `period`, the first tick one period after construction (or at `first`). A late
// tick is taken at once and the schedule moves on from it, so ticks never come in bursts.
class Interval {
public:
    Interval(Executor ex, Duration period) : Interval(ex, period, Clock::now() + period) {}
    Interval(Executor ex, Duration period, Clock::time_point first)
        : timer_(ex), period_(period), next_(first) {}
    Task<void> tick();
    void reset() { next_ = Clock::now() + period_; }

private:
    asio::steady_timer timer_;
    Duration period_;
    Clock::time_point next_;
};

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What the operation under a time limit ended with, and its cancellation. A cancellation asked
// for before the operation's child task has set its filter is held back until then.
template <class T>
struct LimitedRun {
    std::optional<ValueOf<T>> value;
    std::exception_ptr error;
    asio::cancellation_signal child;
    bool child_started = false;
    asio::cancellation_type held = asio::cancellation_type::none;

    void cancel(asio::cancellation_type type) {
        if (child_started)
            child.emit(type);
        else
            held = type;
    }
    void started() {
        child_started = true;
        if (held != asio::cancellation_type::none) child.emit(held);
    }
};

template <class T>
Task<void> run_limited(Task<T> op, std::shared_ptr<LimitedRun<T>> run) {
    // A task passes on only terminal cancellation by default; here the operation sees the kind
    // asked for: terminal for an abort, terminal and partial for the deadline.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    run->started();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            run->value.emplace();
        } else {
            run->value.emplace(co_await std::move(op));
        }
    } catch (...) {
        run->error = std::current_exception();
    }
}

inline bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

template <class T>
using Limited = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The operation runs as a child on the awaiting task's strand, with a cancellation signal of its
// own. The timer (asking for a terminal or partial cancellation: an operation that cannot be
// undone may give its result) or an abort of the awaiting task (terminal) cancels it through that
// signal; either way the awaiting task resumes only once the operation has ended, with its value
// when it gave one.
template <class T, class Handler>
struct TimeLimit final : LimitedRun<T>, std::enable_shared_from_this<TimeLimit<T, Handler>> {
    TimeLimit(Handler h, const Executor& ex) : handler(std::move(h)), ex(ex), timer(ex) {}

    void start(Duration d, Task<T> op) {
        auto self = this->shared_from_this();
        auto slot = asio::get_associated_cancellation_slot(*handler);
        if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<TimeLimit>(self)](asio::cancellation_type type) {
                auto s = weak.lock();
                if (!s || s->ended) return;
                s->aborted = true;
                s->timer.cancel();
                s->cancel(type);
            });
        timer.expires_after(d);
        timer.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->ended) return;
            self->timed_out = true;
            self->cancel(asio::cancellation_type::terminal | asio::cancellation_type::partial);
        });
        // The child's cancellation state lives in `child`: this completion keeps it (and so
        // this state) until the child is over, and the awaiting task resumes after that.
        asio::co_spawn(ex, run_limited<T>(std::move(op), self),
                       asio::bind_cancellation_slot(this->child.slot(), [self](std::exception_ptr) {
                           self->ended = true;
                           self->timer.cancel();
                           post_continuation(self->ex, [self] { self->finish(); });
                       }));
    }
    void finish() {
        Handler h = std::move(*handler);
        handler.reset();
        asio::get_associated_cancellation_slot(h).clear();
        if (this->value) {
            if constexpr (std::is_void_v<T>)
                std::move(h)(nullptr, true);
            else
                std::move(h)(nullptr, std::optional<T>(std::move(*this->value)));
        } else if (timed_out && !aborted && is_abort(this->error)) {
            std::move(h)(nullptr, Limited<T>{});
        } else {
            std::move(h)(this->error, Limited<T>{});
        }
    }

    std::optional<Handler> handler;
    Executor ex;
    asio::steady_timer timer;
    bool timed_out = false, aborted = false, ended = false;
};

template <class T>
struct TimeLimitOp {
    Duration d;
    Task<T> op;
    template <class Handler>
    void operator()(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        std::make_shared<TimeLimit<T, Handler>>(std::move(handler), ex)->start(d, std::move(op));
    }
};

}  // namespace detail

// Runs `op` with a deadline: its value, or nothing when `d` passed first. When the time is up the
// operation is cancelled through its cancellation slot (terminal and partial) and awaited to its
// end, so a value it gives all the same (a receive whose value was already sent, a worker job that
// ran to its end) is not lost. An abort of the awaiting task
// cancels the operation the same way and ends the task once the operation has ended.
template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> op) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
        detail::TimeLimitOp<T>{d, std::move(op)}, asio::use_awaitable);
}
// The same for an operation without a value: true when it finished in time.
inline Task<bool> timeout(Duration d, Task<void> op) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, bool)>(
        detail::TimeLimitOp<void>{d, std::move(op)}, asio::use_awaitable);
}

}  // namespace rt
