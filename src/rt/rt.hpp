#pragma once
// The runtime toolkit: everything long-lived in the program is a task on one multi-threaded
// Boost.Asio runtime, and tasks talk through channels.
//
//  - `Runtime`: one io_context run by a pool of threads; the program runs it on one (the host
//    loop is serial and the network tasks mostly wait), tests may ask for more.
//  - `spawn`: starts a coroutine as a task on a strand of its own and gives a `TaskHandle`;
//    `TaskHandle::abort` cancels the task at its next suspension point (every Asio operation and
//    every channel receive that waits carries the task's cancellation slot).
//    Dropping a handle detaches the task; `ScopedTask` aborts it when dropped.
//  - `channel<T>()`: unbounded, many senders, one receiver. `Sender::send` never waits and fails,
//    handing the value back, only when the receiver is gone; order is kept per sender.
//    `Receiver::receive` gives the next value or nothing once every sender is gone.
//  - `oneshot<T>()`: one value, once. The receiver sees "closed" (nothing) when the sender is
//    dropped unanswered.
//  - `sleep`, `Interval`, `timeout`: timers and deadlines.
//
// A receive whose value is already there completes without suspending (after 32 such in a row it
// waits its turn once, so that an abort still gets in). A receive that waits is woken by the send
// as a continuation of the sending handler: it runs right after that handler, on the same runtime
// thread, instead of waking another thread. So a value handed along a chain of tasks stays on one
// thread.
//
// To wait for several sources at once, let them all post into one channel. Do not race a channel
// receive against something else with `||`: the loser's value could be lost.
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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // `threads` 0 means the program's pool: one thread. The host loop is serial and the network
    // tasks mostly wait; a second thread would only hand each change from thread to thread.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }
    // Stops the pool and joins its threads; pending tasks are destroyed with the context.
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
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
};
void finish_task(const std::shared_ptr<TaskState>& st, std::exception_ptr e);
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
    asio::co_spawn(st->strand, detail::invoke_owned(std::decay_t<F>(std::forward<F>(make))),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                       detail::finish_task(st, e);
                   }));
    return TaskHandle(st);
}
// Starts an already created coroutine (its arguments must be owned by its frame).
inline TaskHandle spawn(Executor ex, Task<void> coro) {
    auto st = std::make_shared<detail::TaskState>(ex);
    asio::co_spawn(st->strand, std::move(coro),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                       detail::finish_task(st, e);
                   }));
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

template <class T, class Handler>
struct HandlerWaiter final : Waiter<T> {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete(std::optional<T> value, bool aborted) override {
        auto ex = asio::get_associated_executor(*handler);
        post_continuation(ex, [h = std::move(*handler), value = std::move(value), aborted]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            if (aborted)
                std::move(h)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                             std::nullopt);
            else
                std::move(h)(nullptr, std::move(value));
        });
        handler.reset();
    }
    std::optional<Handler> handler;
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
            HandlerWaiter<T, Handler>(std::move(handler)).complete(std::move(*ready), false);
            return;
        }
        auto w = std::make_shared<HandlerWaiter<T, Handler>>(std::move(handler));
        st->waiter = w;
        lk.unlock();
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
template <class T, class State>
Task<std::optional<T>> receive_from(std::shared_ptr<State> st) {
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

    // The next value, or nothing once every sender is gone and the queue is empty. A value that
    // is already queued comes without suspending.
    Task<std::optional<T>> receive() { return detail::receive_from<T>(st_); }
    // A value if one is queued now.
    std::optional<T> try_receive() {
        std::lock_guard lk(st_->m);
        if (st_->q.empty()) return std::nullopt;
        T v = std::move(st_->q.front());
        st_->q.pop_front();
        return v;
    }
    // Blocks the calling thread (never a runtime thread) for at most `d`.
    std::optional<T> receive_blocking(Duration d) {
        std::unique_lock lk(st_->m);
        st_->cv.wait_for(lk, d, [&] { return !st_->q.empty() || st_->senders == 0; });
        if (st_->q.empty()) return std::nullopt;
        T v = std::move(st_->q.front());
        st_->q.pop_front();
        return v;
    }
    // Drops everything queued; later sends fail.
    void close() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st_->m);
            st_->receiver_alive = false;
            dropped.swap(st_->q);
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
        std::unique_lock lk(st_->m);
        bool ready = st_->cv.wait_for(lk, d, [&] { return st_->value.has_value() || st_->sender_gone; });
        if (timed_out) *timed_out = !ready;
        if (!st_->value) return std::nullopt;
        std::optional<T> v = std::move(st_->value);
        st_->value.reset();
        return v;
    }
    bool ready() const {
        std::lock_guard lk(st_->m);
        return st_->value.has_value() || st_->sender_gone;
    }

private:
    void drop() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->m);
            st_->receiver_gone = true;
            st_->value.reset();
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

namespace detail {

// Two threads beside the runtime, owned by the runtime's context: its shutdown (when the context
// is destroyed) joins them and drops the jobs not yet started, while the context's other services
// are still there, so a job never posts into a destroyed context.
class Worker final : public asio::execution_context::service {
public:
    using key_type = Worker;
    static inline asio::execution_context::id id;
    explicit Worker(asio::execution_context& ctx) : asio::execution_context::service(ctx), pool_(std::in_place, 2) {}
    asio::thread_pool& pool() { return *pool_; }

private:
    void shutdown() override { pool_.reset(); }
    std::optional<asio::thread_pool> pool_;
};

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
    template <class Handler>
    void operator()(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // An abort is noted on the task's strand and takes effect when the job's result comes
        // back there; the job itself runs to its end.
        auto aborted = std::make_shared<bool>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([aborted](asio::cancellation_type) { *aborted = true; });
        auto& worker = asio::use_service<Worker>(asio::query(ex, asio::execution::context));
        asio::post(worker.pool(), [f = std::move(f), h = std::move(handler), work = std::move(work),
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

// Runs `f()` on the runtime's worker (two threads beside the runtime thread, created on first use as a
// service of the executor's io_context) and resumes the awaiting task on its own executor with the result.
// The result type must be void or default-constructible; an exception from `f` is rethrown in the task.
// An abort of the awaiting task takes effect once `f` has returned.
// (A plain function: `f` lives in the returned operation. In a coroutine, build it into a named
// local first when `f` is a capturing lambda: `auto job = rt::offload([s] { ... }); co_await std::move(job);`.)
template <class F>
Task<std::invoke_result_t<F&>> offload(F f) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<decltype(asio::use_awaitable), detail::OffloadSignature<R>>(
        detail::OffloadOp<R, F>{std::move(f)}, asio::use_awaitable);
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

// Runs `op` with a deadline: its value, or nothing when `d` passed first (the operation is then
// cancelled through its cancellation slot).
template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}
// The same for an operation without a value: true when it finished in time.
Task<bool> timeout(Duration d, Task<void> op);

}  // namespace rt
