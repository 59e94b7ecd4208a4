#pragma once
// Runs one coroutine to its end on a test runtime and hands its value to the test thread.
#include <stdexcept>

#include "rt/rt.hpp"

namespace testing_support {

template <class T>
rt::Task<void> deliver(rt::Task<T> task, rt::OneshotSender<T> tx) {
    auto v = co_await std::move(task);
    tx.send(std::move(v));
}

template <class T>
T run_task(rt::Runtime& runtime, rt::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto [tx, rx] = rt::oneshot<T>();
    rt::spawn(runtime.executor(), deliver<T>(std::move(task), std::move(tx)));
    auto v = rx.wait_for(limit);
    if (!v) throw std::runtime_error("task did not finish");
    return std::move(*v);
}

}  // namespace testing_support
