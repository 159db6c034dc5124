/*
 * Wraps `tl::expected` as a `Result` with named constructors, checked accessors, and the `map`,
 * `mapError` and `flatMap` combinators. A void specialization holds either nothing or a failure.
 * Accessors asked for the wrong side go through `precondition` from Fatal.hpp instead of reading a
 * missing member. `map` and `flatMap` pass a failure through unchanged and run the transform only
 * on a success; `mapError` does the reverse. `IsResult` lets `flatMap` reject, at compile time, a
 * transform that returns no `Result`.
 */
#pragma once
#include "platform/foundation/Fatal.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// Declared ahead of its definition so that `IsResult` can be specialised for it.
template <class T, class E>
class Result;

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
} // namespace detail

// Either a success value or a failure, as a value.
template <class T, class E>
class Result {
public:
    using Value = T;
    using Failure = E;

    // The constructor is private, so these two factories are the only ways to build a `Result`.
    static Result success(T value) { return Result(tl::expected<T, E>(std::move(value))); }
    static Result failure(E error) { return Result(tl::expected<T, E>(tl::unexpect, std::move(error))); }

    bool isSuccess() const { return storage_.has_value(); }
    bool isFailure() const { return !storage_.has_value(); }

    // Returns a copy of the value in an optional, empty for a failure. It never stops the way
    // `value()` does.
    std::optional<T> success() const {
        if (isSuccess()) return *storage_;
        return std::nullopt;
    }
    std::optional<E> failure() const {
        if (isFailure()) return storage_.error();
        return std::nullopt;
    }

    const T& value() const& {
        precondition(isSuccess(), "Result.value read from a failure");
        return *storage_;
    }
    // Called on an rvalue, this moves the value out, so `std::move(r).value()` avoids a copy and
    // leaves `r` holding a moved-from value.
    T&& value() && {
        precondition(isSuccess(), "Result.value read from a failure");
        return std::move(*storage_);
    }
    const E& error() const& {
        precondition(isFailure(), "Result.error read from a success");
        return storage_.error();
    }
    E&& error() && {
        precondition(isFailure(), "Result.error read from a success");
        return std::move(storage_.error());
    }
    // Pointer to the value, or nullptr for a failure.
    const T* valuePointer() const { return isSuccess() ? &*storage_ : nullptr; }

    template <class F>
    auto map(F&& transform) const {
        using U = std::invoke_result_t<F, const T&>;
        // The error is copied into a `Result` of the new value type, and the transform is not
        // called.
        if (isFailure()) return Result<U, E>::failure(storage_.error());
        // A void transform yields `Result<void, E>`, because `success(U)` cannot take a void
        // value.
        if constexpr (std::is_void_v<U>) {
            std::forward<F>(transform)(*storage_);
            return Result<void, E>::success();
        } else {
            return Result<U, E>::success(std::forward<F>(transform)(*storage_));
        }
    }

    template <class F>
    auto mapError(F&& transform) const {
        using G = std::invoke_result_t<F, const E&>;
        // On a success the value is copied across unchanged, and only a failure runs the
        // transform.
        if (isSuccess()) return Result<T, G>::success(*storage_);
        return Result<T, G>::failure(std::forward<F>(transform)(storage_.error()));
    }

    // The transform returns a Result with the same failure type.
    template <class F>
    auto flatMap(F&& transform) const {
        using R = std::invoke_result_t<F, const T&>;
        static_assert(detail::IsResult<R>::value, "flatMap needs a transform returning a Result");
        // The error is handed to `R::failure`, so `R` must accept this `E`. For example, a
        // transform returning `Result<int, E>` turns a failed `Result<std::string, E>` into a
        // failed `Result<int, E>`.
        if (isFailure()) return R::failure(storage_.error());
        return std::forward<F>(transform)(*storage_);
    }

    const tl::expected<T, E>& expected() const { return storage_; }

    // Two successes are equal when their values are equal, and two failures when their errors are;
    // a success never equals a failure.
    friend bool operator==(const Result& a, const Result& b) { return a.storage_ == b.storage_; }

private:
    explicit Result(tl::expected<T, E> storage) : storage_(std::move(storage)) {}
    tl::expected<T, E> storage_;
};

// A success that carries no value.
template <class E>
class Result<void, E> {
public:
    using Value = void;
    using Failure = E;

    static Result success() { return Result(tl::expected<void, E>()); }
    static Result failure(E error) { return Result(tl::expected<void, E>(tl::unexpect, std::move(error))); }

    bool isSuccess() const { return storage_.has_value(); }
    bool isFailure() const { return !storage_.has_value(); }

    std::optional<E> failure() const {
        if (isFailure()) return storage_.error();
        return std::nullopt;
    }
    // There is no value to return, so this only checks that the result is a success.
    void value() const { precondition(isSuccess(), "Result.value read from a failure"); }
    const E& error() const& {
        precondition(isFailure(), "Result.error read from a success");
        return storage_.error();
    }

    template <class F>
    auto map(F&& transform) const {
        using U = std::invoke_result_t<F>;
        if (isFailure()) return Result<U, E>::failure(storage_.error());
        if constexpr (std::is_void_v<U>) {
            std::forward<F>(transform)();
            return Result<void, E>::success();
        } else {
            return Result<U, E>::success(std::forward<F>(transform)());
        }
    }

    template <class F>
    auto mapError(F&& transform) const {
        using G = std::invoke_result_t<F, const E&>;
        // A success stays a success, now with the new failure type `G`.
        if (isSuccess()) return Result<void, G>::success();
        return Result<void, G>::failure(std::forward<F>(transform)(storage_.error()));
    }

    template <class F>
    auto flatMap(F&& transform) const {
        using R = std::invoke_result_t<F>;
        static_assert(detail::IsResult<R>::value, "flatMap needs a transform returning a Result");
        if (isFailure()) return R::failure(storage_.error());
        return std::forward<F>(transform)();
    }

    const tl::expected<void, E>& expected() const { return storage_; }

    friend bool operator==(const Result& a, const Result& b) { return a.storage_ == b.storage_; }

private:
    explicit Result(tl::expected<void, E> storage) : storage_(std::move(storage)) {}
    tl::expected<void, E> storage_;
};

} // namespace platform
