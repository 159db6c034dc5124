#pragma once
#include "platform/concurrency/TaskContext.hpp"

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// What awaiting a task whose coroutine was destroyed before it returned
// throws. A task only ends that way through a programming error.
struct BrokenTask : std::logic_error {
    BrokenTask() : std::logic_error("the task ended without producing its value") {}
};

template <class T>
class Task;

namespace detail {

template <class T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The outcome of one task, shared by the coroutine and every copy of its
// `Task` handle.
template <class T>
struct TaskState : TaskContext {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::optional<StoredValue<T>> value;
    std::exception_ptr exception;
    std::vector<std::coroutine_handle<>> waiters;

    void complete(std::optional<StoredValue<T>> v, std::exception_ptr e) {
        std::vector<std::coroutine_handle<>> waiting;
        {
            std::lock_guard guard(lock);
            if (done) return;
            value = std::move(v);
            exception = std::move(e);
            done = true;
            waiting.swap(waiters);
        }
        changed.notify_all();
        for (auto handle : waiting) resumeLater(handle);
    }

    // The value as an awaiter or a blocking caller receives it: a copy, since
    // any number of them may read it.
    T take() {
        std::lock_guard guard(lock);
        if (exception) std::rethrow_exception(exception);
        if constexpr (!std::is_void_v<T>) return *value;
    }
};

template <class T>
struct TaskPromiseBase {
    std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
    // What the body ended with, kept until its frame is gone.
    bool returned = false;
    std::optional<StoredValue<T>> pendingValue;
    std::exception_ptr pendingError;

    ~TaskPromiseBase() {
        // Destroyed while suspended: nobody will ever produce the value, so
        // whoever waits for it learns that instead of waiting for ever.
        if (!returned) state->complete(std::nullopt, std::make_exception_ptr(BrokenTask()));
    }

    TaskContext* taskContext() { return state.get(); }

    // A task starts at once, but on the worker pool, never inside its creator.
    struct Start {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const { resumeLater(handle); }
        void await_resume() const noexcept {}
    };
    // The frame (locals, parameters, iterators in it) is destroyed before the
    // outcome is published: whoever sees a task done may rely on everything
    // the task held having been let go.
    struct Finish {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) const noexcept {
            auto& promise = handle.promise();
            auto state = promise.state;
            auto value = std::move(promise.pendingValue);
            auto error = std::move(promise.pendingError);
            handle.destroy();
            state->complete(std::move(value), std::move(error));
        }
        void await_resume() const noexcept {}
    };
    Start initial_suspend() noexcept { return {}; }
    Finish final_suspend() noexcept { return {}; }
    void unhandled_exception() {
        returned = true;
        pendingError = std::current_exception();
    }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
    Task<T> get_return_object();
    template <class U>
    void return_value(U&& v) {
        this->returned = true;
        this->pendingValue.emplace(std::forward<U>(v));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
    Task<void> get_return_object();
    void return_void() {
        this->returned = true;
        this->pendingValue.emplace();
    }
};

// Answers whether the awaiting task has been cancelled, without suspending.
struct CancellationCheck {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) {
        cancelled = stopTokenOf(handle).stop_requested();
        return false;
    }
    bool await_resume() const noexcept { return cancelled; }
};

} // namespace detail

// An unstructured task: a coroutine returning `Task<T>` starts at once on the
// worker pool and runs to its end whether or not anyone keeps the handle.
// Handles are cheap copies of one shared outcome.
//
// A coroutine's parameters are copied into its frame, its lambda captures are
// not: write task bodies as functions or capture-less lambdas that take what
// they need as parameters. And keep lambdas with captures out of co_await
// expressions (name the awaitable first): g++ 12 destroys them twice.
//
// Cancelling sets a flag the task's awaitables look at
// (`withTaskCancellationHandler`, an `AsyncStream`'s next); it never stops a
// coroutine by itself. Awaiting another task's value does not pass the
// awaiting task's cancellation on to it.
template <class T = void>
class Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Value = T;

    // Awaitable from any coroutine: the task's value, or what it threw.
    auto value() const {
        struct Awaiter {
            std::shared_ptr<detail::TaskState<T>> state;
            bool await_ready() const {
                std::lock_guard guard(state->lock);
                return state->done;
            }
            bool await_suspend(std::coroutine_handle<> handle) const {
                std::lock_guard guard(state->lock);
                if (state->done) return false;
                state->waiters.push_back(handle);
                return true;
            }
            T await_resume() const { return state->take(); }
        };
        return Awaiter{state_};
    }

    // For callers that are not coroutines: blocks until the task has ended.
    T wait() const {
        {
            std::unique_lock guard(state_->lock);
            state_->changed.wait(guard, [&] { return state_->done; });
        }
        return state_->take();
    }
    // True once the task has ended, waiting at most `timeout`. A bound past
    // what the clock can reach from now waits for the end: the standard wait
    // would add it to now, overflow, and answer at once.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
        using Clock = std::chrono::steady_clock;
        std::unique_lock guard(state_->lock);
        const auto ended = [&] { return state_->done; };
        if (!(timeout > timeout.zero())) return ended();
        const auto now = Clock::now();
        const auto reach = Clock::time_point::max() - now - std::chrono::seconds(1);
        if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(reach)) {
            state_->changed.wait(guard, ended);
            return true;
        }
        return state_->changed.wait_until(guard, now + std::chrono::ceil<Clock::duration>(timeout), ended);
    }
    bool isDone() const {
        std::lock_guard guard(state_->lock);
        return state_->done;
    }

    void cancel() const { state_->stopSource.request_stop(); }
    bool isCancelled() const { return state_->stopSource.stop_requested(); }

private:
    friend struct detail::TaskPromise<T>;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

// `co_await isCurrentTaskCancelled()`: whether the task running the awaiting
// coroutine has been cancelled; false outside a task.
inline detail::CancellationCheck isCurrentTaskCancelled() {
    return {};
}

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
    return Task<T>(this->state);
}
inline Task<void> TaskPromise<void>::get_return_object() {
    return Task<void>(this->state);
}
} // namespace detail

} // namespace platform
