#pragma once
// The runtime toolkit: everything long-lived in the program is a task on one multi-threaded
// Boost.Asio runtime, and tasks talk through channels.
//
//  - `Runtime`: one io_context run by a pool of threads.
//  - `spawn`: starts a coroutine as a task on a strand of its own and gives a `TaskHandle`;
//    `TaskHandle::abort` cancels the task at its next suspension point (every Asio operation and
//    every channel receive the coroutine awaits carries the task's cancellation slot).
//    Dropping a handle detaches the task; `ScopedTask` aborts it when dropped.
//  - `channel<T>()`: unbounded, many senders, one receiver. `Sender::send` never waits and fails,
//    handing the value back, only when the receiver is gone; order is kept per sender.
//    `Receiver::receive` gives the next value or nothing once every sender is gone.
//  - `oneshot<T>()`: one value, once. The receiver sees "closed" (nothing) when the sender is
//    dropped unanswered.
//  - `sleep`, `Interval`, `timeout`: timers and deadlines.
//
// To wait for several sources at once, let them all post into one channel. Do not race a channel
// receive against something else with `||`: the loser's value could be lost.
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
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
    // `threads` 0 means one per core (at least 2).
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
// Unbounded channel

namespace detail {

// A waiting receive: the completion is posted to the waiter's executor.
template <class T>
struct Waiter {
    std::function<void(std::optional<T>, bool aborted)> complete;
};

template <class T>
struct ChanState {
    std::mutex m;
    std::deque<T> q;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Waiter<T>> waiter;
    std::condition_variable cv;  // for blocking receives off the runtime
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

    // Never waits. Gives the value back when the receiver is gone.
    std::optional<T> send(T value) const {
        if (!st_) return std::optional<T>(std::move(value));
        std::shared_ptr<detail::Waiter<T>> w;
        {
            std::lock_guard lk(st_->m);
            if (!st_->receiver_alive) return std::optional<T>(std::move(value));
            if (st_->waiter) {
                w = std::move(st_->waiter);
                st_->waiter.reset();
            } else {
                st_->q.push_back(std::move(value));
                st_->cv.notify_one();
                return std::nullopt;
            }
        }
        w->complete(std::optional<T>(std::move(value)), false);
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
        std::shared_ptr<detail::Waiter<T>> w;
        {
            std::lock_guard lk(st_->m);
            if (--st_->senders == 0) {
                w = std::move(st_->waiter);
                st_->waiter.reset();
                st_->cv.notify_all();
            }
        }
        if (w) w->complete(std::nullopt, false);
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

    // The next value, or nothing once every sender is gone and the queue is empty.
    // (Not a coroutine itself: g++ 12 destroys a capturing temporary inside a co_await twice.)
    Task<std::optional<T>> receive() {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
            Init{st_}, asio::use_awaitable);
    }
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
    struct Init {
        std::shared_ptr<detail::ChanState<T>> st;
        template <class Handler>
        void operator()(Handler h) {
            initiate(st, std::move(h));
        }
    };
    template <class Handler>
    static void initiate(std::shared_ptr<detail::ChanState<T>> st, Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(st->m);
        if (!st->q.empty() || st->senders == 0) {
            std::optional<T> v;
            if (!st->q.empty()) {
                v.emplace(std::move(st->q.front()));
                st->q.pop_front();
            }
            lk.unlock();
            asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable {
                std::move(h)(nullptr, std::move(v));
            });
            return;
        }
        auto hp = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto w = std::make_shared<detail::Waiter<T>>();
        // `complete` runs at most once: whoever takes the waiter out of the state calls it.
        w->complete = [hp, ex](std::optional<T> v, bool aborted) mutable {
            asio::post(ex, [hp, v = std::move(v), aborted]() mutable {
                auto h = std::move(**hp);
                hp->reset();
                asio::get_associated_cancellation_slot(h).clear();
                if (aborted)
                    std::move(h)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                                 std::nullopt);
                else
                    std::move(h)(nullptr, std::move(v));
            });
        };
        st->waiter = w;
        lk.unlock();
        if (slot.is_connected()) {
            std::weak_ptr<detail::ChanState<T>> weak = st;
            std::weak_ptr<detail::Waiter<T>> ww = w;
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
struct OneshotState {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Waiter<T>> waiter;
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
        std::shared_ptr<detail::Waiter<T>> w;
        {
            std::lock_guard lk(st->m);
            st->sender_gone = true;
            if (st->receiver_gone) return false;
            if (st->waiter) {
                w = std::move(st->waiter);
                st->waiter.reset();
            } else {
                st->value.emplace(std::move(value));
                st->cv.notify_all();
                return true;
            }
        }
        w->complete(std::optional<T>(std::move(value)), false);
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
        std::shared_ptr<detail::Waiter<T>> w;
        {
            std::lock_guard lk(st_->m);
            st_->sender_gone = true;
            w = std::move(st_->waiter);
            st_->waiter.reset();
            st_->cv.notify_all();
        }
        if (w) w->complete(std::nullopt, false);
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
    // (Not a coroutine itself: g++ 12 destroys a capturing temporary inside a co_await twice.)
    Task<std::optional<T>> receive() {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
            Init{st_}, asio::use_awaitable);
    }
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
    struct Init {
        std::shared_ptr<detail::OneshotState<T>> st;
        template <class Handler>
        void operator()(Handler h) {
            initiate(st, std::move(h));
        }
    };
    template <class Handler>
    static void initiate(std::shared_ptr<detail::OneshotState<T>> st, Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(st->m);
        if (st->value || st->sender_gone) {
            std::optional<T> v = std::move(st->value);
            st->value.reset();
            lk.unlock();
            asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable {
                std::move(h)(nullptr, std::move(v));
            });
            return;
        }
        auto hp = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto w = std::make_shared<detail::Waiter<T>>();
        w->complete = [hp, ex](std::optional<T> v, bool aborted) mutable {
            asio::post(ex, [hp, v = std::move(v), aborted]() mutable {
                auto h = std::move(**hp);
                hp->reset();
                asio::get_associated_cancellation_slot(h).clear();
                if (aborted)
                    std::move(h)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                                 std::nullopt);
                else
                    std::move(h)(nullptr, std::move(v));
            });
        };
        st->waiter = w;
        lk.unlock();
        if (slot.is_connected()) {
            std::weak_ptr<detail::OneshotState<T>> weak = st;
            std::weak_ptr<detail::Waiter<T>> ww = w;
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
