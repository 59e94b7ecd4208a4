/*
 * Starts and stops the runtime's threads, ends tasks exactly once, and provides handle abort and
 * wait and the timer coroutines. A task ends through `finish_task` or through `TaskEnd`'s
 * destructor; both reach `end_task`, which marks it done, releases its strand and wakes any
 * `wait_for`.
 */
#include "rt/rt.hpp"
#include "rt/log.hpp"

#include <boost/system/system_error.hpp>

namespace rt {

Runtime::Runtime(unsigned threads)
    : ctx_(threads <= 1 ? 1 : static_cast<int>(threads)), work_(asio::make_work_guard(ctx_)) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (threads_.empty()) return;
    // Releasing the work guard before `stop` lets `run` return once the context stops.
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace detail {
constexpr std::string_view kTaskError = "a task that ended with an error";

void finish_task(const std::shared_ptr<TaskState>& st, std::exception_ptr e) {
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            // operation_aborted is how an abort ends a task, so it is not logged.
            if (err.code() != asio::error::operation_aborted)
                log_line(kTaskError, std::string("task ended with an error: ") + err.what());
        } catch (const std::exception& err) {
            log_line(kTaskError, std::string("task ended with an error: ") + err.what());
        } catch (...) {
            log_line(kTaskError, "task ended with an unknown error");
        }
    }
    end_task(*st);
}

void end_task(TaskState& st) {
    std::optional<asio::strand<Executor>> strand;
    {
        std::lock_guard lk(st.m);
        // `end_task` can be reached twice, from the handler and from `TaskEnd`'s destructor; the
        // flag makes the second call a no-op.
        if (st.done.load()) return;
        st.done = true;
        strand.swap(st.strand);
    }
    // The spawn's cancellation handler holds a copy of the strand too. Nothing emits any more:
    // this runs on the task's strand, or with the context's end, when no thread runs it.
    st.signal.slot().clear();
    st.cv.notify_all();
}
}  // namespace detail

void TaskHandle::abort() const {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    // A released strand means the task has ended. Posting to the strand makes `emit` run there
    // rather than on the caller's thread.
    if (st_->done.load() || !st_->strand) return;
    asio::post(*st_->strand, [st = st_] {
        // The task may end between the post and its run.
        if (!st->done.load()) st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::wait_for(Duration d) const {
    if (!st_) return true;
    std::unique_lock lk(st_->m);
    return st_->cv.wait_for(lk, d, [&] { return st_->done.load(); });
}

Task<void> sleep(Duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
    asio::steady_timer t(co_await asio::this_coro::executor, tp);
    co_await t.async_wait(asio::use_awaitable);
}

Task<void> Interval::tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    auto now = Clock::now();
    next_ += period_;
    // Example: with a 1 s period, `next_` at 10 and a wake at 12.5, `next_` becomes 11, which is
    // past, so it is reset to 13.5.
    if (next_ < now) next_ = now + period_;
}

}  // namespace rt
