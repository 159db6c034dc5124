/*
 * Holds a retrier's answer as one of four cases, with a delay only for retryWithDelay and an error
 * only for doNotRetryWithError. The constructor is private, so the static factories are the only
 * way to make one, and each sets just its case's payload.
 */
#pragma once
#include "platform/foundation/Error.hpp"

#include <optional>
#include <utility>

namespace dz {

// A retrier's answer about a failed request.
class RetryResult {
public:
    enum class Case { retryWithDelay, doNotRetryWithError, retry, doNotRetry };

    static RetryResult retry() { return RetryResult(Case::retry); }
    static RetryResult retryWithDelay(double seconds) {
        RetryResult r(Case::retryWithDelay);
        r.delay_ = seconds;
        return r;
    }
    static RetryResult doNotRetry() { return RetryResult(Case::doNotRetry); }
    static RetryResult doNotRetryWithError(platform::ErrorPtr error) {
        RetryResult r(Case::doNotRetryWithError);
        r.error_ = std::move(error);
        return r;
    }

    Case kind() const { return case_; }
    // Both retrying cases count, so a caller that only needs the yes/no answer can ignore whether
    // a delay was given.
    bool retryRequired() const { return case_ == Case::retry || case_ == Case::retryWithDelay; }
    // Seconds to wait: only `retryWithDelay` has one.
    std::optional<double> delay() const {
        return case_ == Case::retryWithDelay ? std::optional<double>(delay_) : std::nullopt;
    }
    // The error of `doNotRetryWithError`, else nothing.
    const platform::ErrorPtr& error() const { return error_; }

private:
    explicit RetryResult(Case c) : case_(c) {}
    Case case_;
    // Other cases leave this at 0, but `delay()` hides it behind an empty optional, so 0 here
    // never reads as "retry now".
    double delay_ = 0;
    platform::ErrorPtr error_;
};

} // namespace dz
