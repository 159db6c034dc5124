#pragma once
#include "platform/concurrency/TaskContext.hpp"

#include <coroutine>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace platform {

namespace detail {

template <class Awaitable>
class CancellationHandlerAwaiter {
public:
    CancellationHandlerAwaiter(Awaitable operation, std::function<void()> onCancel)
        : operation_(std::move(operation)), onCancel_(std::move(onCancel)) {}
    // Moved only before it is awaited, when no handler is registered yet.
    CancellationHandlerAwaiter(CancellationHandlerAwaiter&& other)
        : operation_(std::move(other.operation_)), onCancel_(std::move(other.onCancel_)) {}
    CancellationHandlerAwaiter& operator=(CancellationHandlerAwaiter&&) = delete;

    bool await_ready() const noexcept { return false; }

    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) {
        // Registered before the operation starts: a task cancelled already
        // runs the handler here, at once, and the operation still runs.
        if (onCancel_) {
            auto token = stopTokenOf(handle);
            if (token.stop_possible()) callback_.emplace(token, onCancel_);
        }
        if (operation_.await_ready()) return false;
        // From here on the coroutine may already run again on another thread
        // and destroy this awaiter: nothing below may touch a member.
        using Result = decltype(operation_.await_suspend(handle));
        if constexpr (std::is_void_v<Result>) {
            operation_.await_suspend(handle);
            return true;
        } else {
            static_assert(std::is_same_v<Result, bool>, "the operation's await_suspend must answer void or bool");
            return operation_.await_suspend(handle);
        }
    }

    decltype(auto) await_resume() {
        // Waits for a handler that is running right now on another thread.
        callback_.reset();
        return operation_.await_resume();
    }

private:
    Awaitable operation_;
    std::function<void()> onCancel_;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

} // namespace detail

// Awaits `operation`; if the awaiting task is cancelled meanwhile (or was
// cancelled before), `onCancel` runs once, on the thread that cancels it (or
// at once). It must not wait for the operation. An empty `onCancel` makes
// this a plain await.
template <class Awaitable>
auto withTaskCancellationHandler(Awaitable operation, std::function<void()> onCancel) {
    return detail::CancellationHandlerAwaiter<Awaitable>(std::move(operation), std::move(onCancel));
}

namespace detail {
template <class Awaitable, class F>
struct MappedAwaiter {
    Awaitable operation;
    F transform;
    bool await_ready() { return operation.await_ready(); }
    template <class Promise>
    auto await_suspend(std::coroutine_handle<Promise> handle) {
        return operation.await_suspend(handle);
    }
    decltype(auto) await_resume() { return transform(operation.await_resume()); }
};
} // namespace detail

// Awaits `operation` and hands back `transform` of its result.
template <class Awaitable, class F>
auto mapAwaited(Awaitable operation, F transform) {
    return detail::MappedAwaiter<Awaitable, F>{std::move(operation), std::move(transform)};
}

} // namespace platform
