// The retry policy's decision from a failed request's method, status code,
// error and retry count, and its back-off delays.
#include "tests/requests/Harness.hpp"

#include "net/policies/RetryPolicy.hpp"
#include "platform/foundation/URLError.hpp"

#include <cmath>

namespace dz::testing {
namespace {

using Code = platform::URLError::Code;
using Kind = RetryResult::Case;

// Builds a bare URL-domain error with the given code, as the URL loading layer would report it.
platform::ErrorPtr urlError(Code code) { return platform::URLError::make(code); }
// Wraps the URL error in the library's session-task failure, so the cases can check that the
// policy looks inside a library error for the underlying URL error code.
platform::ErrorPtr wrapped(Code code) { return DZError::sessionTaskFailed(urlError(code)).asErrorPtr(); }
// Builds an error outside the URL domain; with it, only the method and status code can make a
// request retryable.
platform::ErrorPtr notURLError() { return platform::makeError("test", 1, "not a URL error"); }

// A request as the retrier sees it after a failed attempt: its last URL
// request was sent with `method`, its task got `status` (0: no response), and
// it was retried `retries` times before.
struct FailedRequest {
    // Owns the request under test; its queue is where the request's state is changed.
    RequestHarness harness;

    // The URL request's method is the only place the policy can learn the method; `status` 0
    // attaches no HTTP response at all.
    FailedRequest(const std::string& method, int status, std::int64_t retries = 0) {
        auto urlRequest = makeGET();
        urlRequest.setHTTPMethod(method);
        harness.onQueue([&] {
            // Each prepareForRetry call counts one earlier retry, so the policy sees `retries` as
            // the request's retry count before the URL request is recorded.
            for (std::int64_t i = 0; i < retries; ++i) harness.request->prepareForRetry();
            harness.request->didCreateInitialURLRequest(urlRequest);
        });
        auto task = harness.attachTask(urlRequest);
        if (status != 0) task->setHTTPResponse(status);
    }
    const std::shared_ptr<TestRequest>& request() const { return harness.request; }
};

// The session is passed as nullptr. The completion result is captured, and the fallback is a plain
// retry, a kind no test expects, so a missing answer also fails the comparison that follows.
RetryResult ask(RetryPolicy& policy, const FailedRequest& failed, const platform::ErrorPtr& error) {
    std::optional<RetryResult> answer;
    policy.retry(failed.request(), nullptr, error, [&](RetryResult r) { answer = r; });
    // The policy answers before it returns.
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(RetryResult::retry());
}

// One row of the decision table; `retried` true means a retry with delay, false means no retry.
struct DecisionCase {
    const char* name;
    std::string method;
    int status;
    // A factory instead of a stored error, so the ask and the shouldRetry check each build their
    // own error.
    std::function<platform::ErrorPtr()> error;
    bool retried;
};

// With default settings, GET, PUT, DELETE, HEAD, OPTIONS and TRACE qualify, but POST, PATCH, QUERY
// and CONNECT never do. A qualifying request is retried when its URL error code is transient, even
// with a non-retryable status such as 404, or when its status is 408, 500, 502, 503 or 504. Method
// names are matched case-sensitively.
TEST(RetryPolicy, DecidesFromMethodStatusAndURLErrorCode) {
    const std::vector<DecisionCase> cases = {
        {"GET timed out", "GET", 0, [] { return urlError(Code::timedOut); }, true},
        {"timed out inside a library error", "GET", 0, [] { return wrapped(Code::timedOut); }, true},
        {"URL-domain error of another type", "GET", 0,
         [] { return platform::makeError(platform::URLError::errorDomain, Code::cannotConnectToHost, "x"); }, true},
        {"connection lost", "GET", 0, [] { return wrapped(Code::networkConnectionLost); }, true},
        {"roaming code the layer never raises", "GET", 0, [] { return urlError(static_cast<Code>(-1018)); }, true},
        {"GET 500 without a URL error", "GET", 500, [] { return notURLError(); }, true},
        {"GET 503 without an error", "GET", 503, [] { return platform::ErrorPtr(); }, true},
        {"GET 404 with a plain error", "GET", 404, [] { return notURLError(); }, false},
        {"404 does not stop a timed-out retry", "GET", 404, [] { return urlError(Code::timedOut); }, true},
        {"cancelled is not transient", "GET", 0, [] { return urlError(Code::cancelled); }, false},
        {"library error wrapping nothing", "GET", 0, [] { return DZError::explicitlyCancelled().asErrorPtr(); }, false},
        {"POST 503", "POST", 503, [] { return notURLError(); }, false},
        {"POST timed out", "POST", 0, [] { return urlError(Code::timedOut); }, false},
        {"PATCH timed out", "PATCH", 0, [] { return urlError(Code::timedOut); }, false},
        {"QUERY timed out", "QUERY", 0, [] { return urlError(Code::timedOut); }, false},
        {"CONNECT timed out", "CONNECT", 0, [] { return urlError(Code::timedOut); }, false},
        {"PUT 502", "PUT", 502, [] { return notURLError(); }, true},
        {"DELETE 504", "DELETE", 504, [] { return notURLError(); }, true},
        {"HEAD 408", "HEAD", 408, [] { return notURLError(); }, true},
        {"OPTIONS timed out", "OPTIONS", 0, [] { return urlError(Code::timedOut); }, true},
        {"TRACE timed out", "TRACE", 0, [] { return urlError(Code::timedOut); }, true},
        {"methods compare exactly", "get", 0, [] { return urlError(Code::timedOut); }, false},
    };
    // A single default-built policy answers every row in turn.
    RetryPolicy policy;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailedRequest failed(c.method, c.status);
        const auto answer = ask(policy, failed, c.error());
        EXPECT_EQ(answer.kind(), c.retried ? Kind::retryWithDelay : Kind::doNotRetry);
        // The public predicate must agree with the kind that `retry` returned for the same request
        // and error.
        EXPECT_EQ(policy.shouldRetry(failed.request(), c.error()), c.retried);
    }
}

// The harness request never got an initial URL request, so it has no method, and even a transient
// timeout is declined.
TEST(RetryPolicy, RequestWithoutAURLRequestIsNotRetried) {
    RequestHarness harness;
    RetryPolicy policy;
    std::optional<RetryResult> answer;
    policy.retry(harness.request, nullptr, urlError(Code::timedOut), [&](RetryResult r) { answer = r; });
    // Asserted instead of expected because `answer` is dereferenced next.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind(), Kind::doNotRetry);
}

struct BackoffCase {
    std::uint64_t limit, base;
    double scale;
    std::int64_t retries;
    std::optional<double> delay;  // none: not retried
};

// The delay is scale × base^retries while retries < limit. For limit 3, base 3 and scale 1.5 after
// 2 retries, that is 1.5 × 9 = 13.5; after 3 retries the limit is reached. A limit of 0 never
// retries, and 0.001 × 10^4 gives 10.0.
TEST(RetryPolicy, BacksOffExponentiallyUntilTheLimit) {
    const std::vector<BackoffCase> cases = {
        {2, 2, 0.5, 0, 0.5}, {2, 2, 0.5, 1, 1.0}, {2, 2, 0.5, 2, std::nullopt}, {2, 2, 0.5, 5, std::nullopt},
        {3, 3, 1.5, 0, 1.5}, {3, 3, 1.5, 1, 4.5}, {3, 3, 1.5, 2, 13.5},         {3, 3, 1.5, 3, std::nullopt},
        {0, 2, 0.5, 0, std::nullopt}, {10, 10, 0.001, 4, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " base " << c.base << " scale " << c.scale
                                          << " after " << c.retries << " retries");
        // Arguments in order: retry limit, back-off base, back-off scale.
        RetryPolicy policy(c.limit, c.base, c.scale);
        FailedRequest failed("GET", 0, c.retries);
        const auto answer = ask(policy, failed, urlError(Code::timedOut));
        if (c.delay) {
            ASSERT_EQ(answer.kind(), Kind::retryWithDelay);
            // The tolerance absorbs floating-point error from the power and the product.
            EXPECT_NEAR(*answer.delay(), *c.delay, 1e-9);
        } else {
            EXPECT_EQ(answer.kind(), Kind::doNotRetry);
        }
    }
}

TEST(RetryPolicy, CustomSetsReplaceTheDefaults) {
    // Limit 1, base 2, scale 1.0; only POST, status 429 and cannotParseResponse count. None of the
    // default methods, codes or statuses survive.
    auto policy = makeRetryPolicy(1, 2, 1.0, {HTTPMethod::post()}, {429}, {Code::cannotParseResponse});
    FailedRequest post429("POST", 429);
    EXPECT_EQ(ask(*policy, post429, notURLError()).kind(), Kind::retryWithDelay);
    FailedRequest get503("GET", 503);
    // GET is no longer an allowed method, so a matching error code does not help.
    EXPECT_EQ(ask(*policy, get503, urlError(Code::cannotParseResponse)).kind(), Kind::doNotRetry);
    FailedRequest post("POST", 0);
    // With no prior retries the delay is 1.0 × 2^0 = 1.0.
    EXPECT_EQ(ask(*policy, post, urlError(Code::cannotParseResponse)).delay(), 1.0);
    // timedOut is transient by default but is outside the custom code set.
    EXPECT_EQ(ask(*policy, post, urlError(Code::timedOut)).kind(), Kind::doNotRetry);
}

// The preset has no retryable status codes and treats a lost connection as its only retryable
// error. A 503 counts only alongside that error, and a timeout is declined.
TEST(ConnectionLostRetryPolicy, RetriesOnlyALostConnection) {
    struct Case {
        const char* name;
        int status;
        platform::ErrorPtr error;
        bool retried;
    };
    const std::vector<Case> cases = {
        {"library error wrapping a lost connection", 0, wrapped(Code::networkConnectionLost), true},
        {"503 alone", 503, notURLError(), false},
        {"503 with a lost connection", 503, urlError(Code::networkConnectionLost), true},
        {"timed out", 0, urlError(Code::timedOut), false},
    };
    auto policy = makeConnectionLostRetryPolicy();
    EXPECT_TRUE(policy->retryableHTTPStatusCodes().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailedRequest failed("GET", c.status);
        EXPECT_EQ(ask(*policy, failed, c.error).kind(), c.retried ? Kind::retryWithDelay : Kind::doNotRetry);
    }
    FailedRequest post("POST", 0);
    // POST stays outside the preset's default methods.
    EXPECT_EQ(ask(*policy, post, urlError(Code::networkConnectionLost)).kind(), Kind::doNotRetry);
    auto postAllowed = makeConnectionLostRetryPolicy(1, 4, 2.0, {HTTPMethod::post()});
    // With POST allowed, limit 1, base 4 and scale 2.0, the first delay is 2.0 × 4^0 = 2.0.
    EXPECT_EQ(ask(*postAllowed, post, urlError(Code::networkConnectionLost)).delay(), 2.0);
}

// A subclass's decision is the one `retry` uses.
class OnlyTeapots final : public RetryPolicy {
public:
    // Ignores the method and the error; only an HTTP 418 on the last task qualifies.
    bool shouldRetry(const std::shared_ptr<Request>& request, const platform::ErrorPtr&) const override {
        auto task = request->lastTask();
        // The cast yields null when there is no task, no response, or a non-HTTP response, and any
        // of these means no retry.
        auto http = task ? std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response()) : nullptr;
        return http && http->statusCode() == 418;
    }
};

TEST(RetryPolicy, RetryAsksTheOverriddenDecision) {
    OnlyTeapots policy;
    FailedRequest teapot("POST", 418);
    FailedRequest timedOut("GET", 0);
    // POST is retried here, so the default method check in the base decision is fully replaced by
    // the override.
    EXPECT_EQ(ask(policy, teapot, nullptr).kind(), Kind::retryWithDelay);
    EXPECT_EQ(ask(policy, timedOut, urlError(Code::timedOut)).kind(), Kind::doNotRetry);
    // The limit still comes first.
    FailedRequest exhausted("POST", 418, 2);
    // Two prior retries reach the default-built policy's limit, so even a 418 is declined.
    EXPECT_EQ(ask(policy, exhausted, nullptr).kind(), Kind::doNotRetry);
}

TEST(RetryPolicyDeathTest, BaseBelowTwoStopsTheProcess) {
    // The threadsafe style re-executes the test binary for the child, which avoids forking a
    // process that has other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A back-off base of 1 aborts construction with a message naming exponentialBackoffBase; 2 is
    // the smallest base the constructor accepts.
    EXPECT_DEATH(RetryPolicy(2, 1), "exponentialBackoffBase");
    EXPECT_NO_FATAL_FAILURE(RetryPolicy(2, 2));
}

} // namespace
} // namespace dz::testing
