#pragma once
#include <coroutine>
#include <stop_token>

namespace platform {

// What a running task shares with the awaitables it suspends on: the source
// of its cancellation. Awaitables find it through the awaiting coroutine's
// promise, so only code running inside a `Task` can be cancelled.
struct TaskContext {
    std::stop_source stopSource;
};

namespace detail {

// Resumes `handle` on the worker pool, never on the calling thread: the
// caller may hold a lock or be inside a request's handler, and a resumed
// coroutine must not run inside either.
void resumeLater(std::coroutine_handle<> handle);

// The cancellation token of the task that runs the awaiting coroutine; an
// empty token (never stopped) when the coroutine is not a task.
template <class Promise>
std::stop_token stopTokenOf(std::coroutine_handle<Promise> handle) {
    if constexpr (requires { handle.promise().taskContext(); }) {
        return handle.promise().taskContext()->stopSource.get_token();
    } else {
        return {};
    }
}

} // namespace detail
} // namespace platform
