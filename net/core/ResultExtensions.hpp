#pragma once
// Conveniences on results that the response records and requests build on.
// A "throwing" transform reports failure by throwing a DZError or an ErrorPtr
// (any other exception is kept as a plain error with its text); the new
// result's failure is then "any error", an ErrorPtr.

#include "net/core/DZError.hpp"
#include "platform/foundation/Result.hpp"

#include <type_traits>
#include <utility>

namespace dz {

// An error of any failure type as "any error".
template <class E>
ErrorPtr asAnyError(const E& error) {
    if constexpr (std::is_same_v<E, ErrorPtr>)
        return error;
    else if constexpr (std::is_base_of_v<platform::Error, E>)
        return std::make_shared<const E>(error);
    else
        static_assert(std::is_base_of_v<platform::Error, E>, "failures must be errors");
}

// For a success, the transform's value (or what it throws) becomes the result;
// a failure stays one, now held as any error, and the transform is not called.
template <class T, class E, class F>
auto tryMap(const platform::Result<T, E>& result, F&& transform) {
    using U = std::conditional_t<std::is_void_v<T>, std::invoke_result<F>, std::invoke_result<F, const T&>>::type;
    using R = platform::Result<U, ErrorPtr>;
    if (result.isFailure()) return R::failure(asAnyError(result.error()));
    try {
        if constexpr (std::is_void_v<T> && std::is_void_v<U>) {
            std::forward<F>(transform)();
            return R::success();
        } else if constexpr (std::is_void_v<T>) {
            return R::success(std::forward<F>(transform)());
        } else if constexpr (std::is_void_v<U>) {
            std::forward<F>(transform)(result.value());
            return R::success();
        } else {
            return R::success(std::forward<F>(transform)(result.value()));
        }
    } catch (...) {
        return R::failure(currentExceptionAsError());
    }
}

// For a failure, the transform's error (or what it throws) becomes the new
// failure; a success passes unchanged and the transform is not called.
template <class T, class E, class F>
auto tryMapError(const platform::Result<T, E>& result, F&& transform) {
    using R = platform::Result<T, ErrorPtr>;
    if (result.isSuccess()) {
        if constexpr (std::is_void_v<T>)
            return R::success();
        else
            return R::success(result.value());
    }
    try {
        return R::failure(asAnyError(std::forward<F>(transform)(result.error())));
    } catch (...) {
        return R::failure(currentExceptionAsError());
    }
}

} // namespace dz
