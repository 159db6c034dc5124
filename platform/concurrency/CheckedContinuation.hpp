#pragma once
#include "platform/concurrency/TaskContext.hpp"

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// What the awaiting coroutine receives when every copy of its continuation
// was dropped without resuming it: an error in place of a hang.
struct ContinuationLeaked : std::logic_error {
    explicit ContinuationLeaked(const std::string& function)
        : std::logic_error(function + " dropped its continuation without resuming it") {}
};

namespace detail {

// Stops the process: a continuation may be resumed once only.
[[noreturn]] void continuationResumedTwice(const std::string& function);
// Writes the misuse to the system log.
void reportLeakedContinuation(const std::string& function);

template <class T>
using ContinuationValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct ContinuationState {
    explicit ContinuationState(std::string f) : function(std::move(f)) {}
    const std::string function;
    std::mutex lock;
    std::coroutine_handle<> handle;
    // While the awaiter is still handing the body its continuation, a resume
    // only records the outcome: the awaiter goes on itself once the body and
    // what it captured are gone.
    bool suspending = true;
    bool resumed = false;
    std::optional<ContinuationValue<T>> value;
    std::exception_ptr error;

    void resume(std::optional<ContinuationValue<T>> v, std::exception_ptr e) {
        // Outside the lock would make no difference: the process stops.
        if (!settle(std::move(v), std::move(e))) continuationResumedTwice(function);
    }

    // Resumes the awaiting coroutine unless that was done already; answers
    // whether it did.
    bool settle(std::optional<ContinuationValue<T>> v, std::exception_ptr e) {
        std::coroutine_handle<> waiting;
        {
            std::lock_guard guard(lock);
            if (resumed) return false;
            resumed = true;
            value = std::move(v);
            error = std::move(e);
            if (!suspending) waiting = handle;
        }
        if (waiting) resumeLater(waiting);
        return true;
    }

    // The awaiter is done with the body: answers whether the outcome is in
    // already, in which case nobody else resumes the coroutine.
    bool endSuspending() {
        std::lock_guard guard(lock);
        suspending = false;
        return resumed;
    }

    T take() {
        std::lock_guard guard(lock);
        // Moved out: the exception then dies on the awaiting thread, with
        // the handler that caught it, whichever thread lets go of the state.
        if (error) std::rethrow_exception(std::exchange(error, nullptr));
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }
};

// Held by every copy of a continuation; the last copy to go checks that the
// continuation was resumed.
template <class T>
struct ContinuationGuard {
    explicit ContinuationGuard(std::shared_ptr<ContinuationState<T>> s) : state(std::move(s)) {}
    ContinuationGuard(const ContinuationGuard&) = delete;
    ContinuationGuard& operator=(const ContinuationGuard&) = delete;
    std::shared_ptr<ContinuationState<T>> state;
    ~ContinuationGuard() {
        bool leaked = false;
        {
            std::lock_guard guard(state->lock);
            leaked = !state->resumed;
        }
        if (!leaked) return;
        reportLeakedContinuation(state->function);
        state->resume(std::nullopt, std::make_exception_ptr(ContinuationLeaked(state->function)));
    }
};

} // namespace detail

// The resuming side of `withCheckedContinuation`: resume exactly once, from
// any thread. A second resume stops the process; dropping every copy without
// resuming is reported and ends the await with `ContinuationLeaked`.
template <class T>
class CheckedContinuation {
public:
    template <class U = T>
        requires(!std::is_void_v<U>)
    void resume(U value) const {
        guard_->state->resume(detail::ContinuationValue<T>(std::move(value)), nullptr);
    }
    template <class U = T>
        requires std::is_void_v<U>
    void resume() const {
        guard_->state->resume(std::monostate{}, nullptr);
    }

protected:
    template <class, class, class>
    friend class ContinuationAwaiter;
    explicit CheckedContinuation(std::shared_ptr<detail::ContinuationGuard<T>> guard) : guard_(std::move(guard)) {}
    std::shared_ptr<detail::ContinuationGuard<T>> guard_;
};

// The same, able to end the await by throwing.
template <class T>
class CheckedThrowingContinuation : public CheckedContinuation<T> {
public:
    // An empty `error` carries no outcome; the await fails with
    // `std::invalid_argument` rather than reading a value that was never given.
    void resume(std::exception_ptr error) const {
        auto& state = *this->guard_->state;
        if (!error) {
            error = std::make_exception_ptr(
                std::invalid_argument(state.function + " resumed its continuation with an empty error"));
        }
        state.resume(std::nullopt, std::move(error));
    }
    template <class E>
        requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr> && !std::is_convertible_v<E, detail::ContinuationValue<T>>)
    void resumeThrowing(E error) const {
        resume(std::make_exception_ptr(std::move(error)));
    }
    using CheckedContinuation<T>::resume;

private:
    template <class, class, class>
    friend class ContinuationAwaiter;
    explicit CheckedThrowingContinuation(std::shared_ptr<detail::ContinuationGuard<T>> guard)
        : CheckedContinuation<T>(std::move(guard)) {}
};

template <class T, class Continuation, class Body>
class ContinuationAwaiter {
public:
    ContinuationAwaiter(std::string function, Body body) : function_(std::move(function)), body_(std::move(body)) {}

    bool await_ready() const noexcept { return false; }
    // Suspends unless the outcome came while the body ran; either way the
    // coroutine goes on only after the body (and what it captured) is gone,
    // so that a task seen done holds nothing of it any more.
    bool await_suspend(std::coroutine_handle<> handle) {
        state_ = std::make_shared<detail::ContinuationState<T>>(function_);
        state_->handle = handle;
        auto state = state_;
        {
            auto guard = std::make_shared<detail::ContinuationGuard<T>>(state);
            // Taken off the awaiter so that it is let go here, before the
            // coroutine may go on.
            std::optional<Body> body(std::move(body_));
            // Letting the exception out would resume the coroutine here, on
            // top of any resume the continuation makes. A body that throws
            // before resuming ends the await with what it threw; one that
            // resumed first has handed its outcome over already. Settled
            // after the handler has let go of the exception, so that only
            // the awaiter holds it then.
            std::exception_ptr thrown;
            try {
                (*body)(Continuation(guard));
            } catch (...) {
                thrown = std::current_exception();
            }
            if (thrown) state->settle(std::nullopt, std::move(thrown));
            // The body goes first, then the guard: a body that kept no copy
            // and did not resume is still reported (and ends the await) by it.
            body.reset();
            guard.reset();
        }
        // An outcome already in resumes the coroutine right here, on its own
        // thread; a later one through the pool.
        return !state->endSuspending();
    }
    T await_resume() { return state_->take(); }

private:
    std::string function_;
    Body body_;
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

// `co_await withCheckedContinuation<T>("name", body)`: calls `body` with a
// continuation and suspends until it is resumed with the value.
template <class T, class Body>
auto withCheckedContinuation(std::string function, Body body) {
    return ContinuationAwaiter<T, CheckedContinuation<T>, Body>(std::move(function), std::move(body));
}

template <class T, class Body>
auto withCheckedThrowingContinuation(std::string function, Body body) {
    return ContinuationAwaiter<T, CheckedThrowingContinuation<T>, Body>(std::move(function), std::move(body));
}

} // namespace platform
