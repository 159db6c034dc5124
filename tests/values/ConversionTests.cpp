/*
 * Tests the conversions that turn strings, URLs and URL components into URLs and turn requests or
 * a URL plus method into URLRequests. They also cover the method and body-validation helpers on
 * URLRequest and the tryMap and tryMapError helpers on Result. Failures are read back through
 * thrownBy, which turns a thrown DZError into a value so a test can check its case and payload.
 * Each test builds its own inputs and shares no state with the others.
 */
#include "net/core/DZError.hpp"
#include "net/core/ResultExtensions.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/core/URLRequestExtensions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using dz::DZError;
using platform::URL;
using platform::URLRequest;

namespace {

// Returns the DZError that f throws. Other exception types are not caught here, so gtest reports
// them. If nothing is thrown, it records a non-fatal failure and still returns a DZError so
// callers can go on with their checks.
DZError thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const DZError& e) {
        return e;
    }
    // FAIL() cannot be used here because it expands to a bare return, which does not compile in a
    // function that returns a value.
    ADD_FAILURE() << "nothing thrown";
    return DZError::explicitlyCancelled();
}

TEST(URLConversion, StringsURLsAndComponents) {
    // A string converts to the same URL that URL::make parses from it.
    EXPECT_EQ(dz::makeURLConvertible("https://h.test/a?b")->asURL(), *URL::make("https://h.test/a?b"));
    // A URL value passes through unchanged, port and %20 escape included.
    const URL url = *URL::make("http://127.0.0.1:8080/x%20y");
    EXPECT_EQ(dz::makeURLConvertible(url)->asURL(), url);

    platform::URLComponents components;
    components.setScheme("https");
    components.setHost("h.test");
    components.setPath("/p");
    EXPECT_EQ(dz::makeURLConvertible(components)->asURL(), *URL::make("https://h.test/p"));
}

TEST(URLConversion, FailuresGiveInvalidURLHoldingTheInput) {
    // The inputs are a string with spaces, the empty string and a malformed percent escape. Each
    // must throw invalidURL holding the exact input, and the description appends that input as-is.
    // For "" the text ends right after "URL is not valid: ".
    for (const char* input : {"not a url", "", "http://h.test/%zz"}) {
        const DZError e = thrownBy([&] { dz::makeURLConvertible(input)->asURL(); });
        ASSERT_TRUE(e.isInvalidURLError()) << input;
        // The cast checks that the error holds the string-typed wrapper around the caller's
        // original value, not some converted form.
        auto held = std::dynamic_pointer_cast<const dz::URLConvertibleValue<std::string>>(e.urlConvertible());
        ASSERT_TRUE(held) << input;
        EXPECT_EQ(held->value(), input);
        EXPECT_EQ(e.errorDescription(), std::string("URL is not valid: ") + input);
    }

    platform::URLComponents broken;
    broken.setHost("h.test");
    broken.setPath("no-leading-slash");
    // The platform must already reject these components, because a path without a leading slash
    // after a host is invalid. Otherwise the throw below would prove nothing.
    ASSERT_FALSE(broken.url());
    const DZError e = thrownBy([&] { dz::makeURLConvertible(broken)->asURL(); });
    ASSERT_TRUE(e.isInvalidURLError());
    auto held = std::dynamic_pointer_cast<const dz::URLConvertibleValue<platform::URLComponents>>(e.urlConvertible());
    ASSERT_TRUE(held);
    // The error keeps the components themselves, compared field by field against the input.
    EXPECT_EQ(held->value(), broken);
}

TEST(URLRequestConversion, RequestsAndTheInitialiser) {
    URLRequest request(*URL::make("https://h.test/"));
    // A body is set so that the equality checks cover more than the URL.
    request.httpBody = platform::Data{1};
    EXPECT_EQ(dz::makeURLRequestConvertible(request)->asURLRequest(), request);
    EXPECT_EQ(dz::makeURLRequestConvertible(request)->urlRequest(), request);

    // With only a URL and a method, the request gets no headers, a 60-second timeout and the
    // protocol cache policy.
    const auto made = dz::makeURLRequest(*dz::makeURLConvertible("https://h.test/x"), dz::HTTPMethod::post());
    EXPECT_EQ(made.url, URL::make("https://h.test/x"));
    EXPECT_EQ(made.methodIfSet(), "POST");
    EXPECT_TRUE(made.allHTTPHeaderFields().empty());
    EXPECT_EQ(made.timeoutInterval, 60.0);
    EXPECT_EQ(made.cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);

    const auto withHeaders = dz::makeURLRequest(*dz::makeURLConvertible("http://127.0.0.1:1/"),
                                                dz::HTTPMethod("PURGE"), dz::HTTPHeaders{{"X-A", "1"}});
    EXPECT_EQ(withHeaders.methodIfSet(), "PURGE");
    // The header set as "X-A" is found under "x-a", so value() looks names up without regard to
    // case.
    EXPECT_EQ(withHeaders.value("x-a"), "1");
    EXPECT_EQ(withHeaders.timeoutInterval, 60.0);

    // A bad URL string makes makeURLRequest itself throw invalidURL.
    EXPECT_TRUE(thrownBy([] { dz::makeURLRequest(*dz::makeURLConvertible("a b"), dz::HTTPMethod::get()); })
                    .isInvalidURLError());
}

// A caller's own convertible whose failure is not a library error.
struct Failing final : dz::URLRequestConvertible {
    // Throws a plain platform error rather than a DZError, to show that the library passes it
    // through without wrapping it.
    URLRequest asURLRequest() const override { throw platform::makeError("Mine", 1, "mine"); }
};

TEST(URLRequestConversion, ACallersFailurePassesUnchangedOrBecomesNone) {
    const Failing failing;
    // urlRequest() swallows the failure and returns empty, while asURLRequest rethrows the
    // caller's own error unchanged.
    EXPECT_FALSE(failing.urlRequest());
    try {
        failing.asURLRequest();
        ADD_FAILURE();
    } catch (const platform::ErrorPtr& e) {
        EXPECT_EQ(e->domain(), "Mine");
    }
}

TEST(URLRequestExtensions, MethodReadsAndWrites) {
    URLRequest request(*URL::make("https://h.test/"));
    // A fresh request reports no method. setMethod with nullopt clears it again.
    EXPECT_FALSE(dz::method(request));
    dz::setMethod(request, dz::HTTPMethod::patch());
    EXPECT_EQ(dz::method(request), dz::HTTPMethod::patch());
    EXPECT_EQ(request.httpMethod(), "PATCH");
    dz::setMethod(request, std::nullopt);
    EXPECT_FALSE(dz::method(request));
}

// Only the exact uppercase "GET" with a body is refused, and even an empty Data counts. Lowercase
// "get", no method, HEAD and POST all pass. A GET with no body passes, so the check is on whether
// a body is present, not its length.
TEST(URLRequestExtensions, ValidationRefusesABodyOnlyOnExactlyGET) {
    struct Case {
        const char* name;
        std::optional<std::string> method;
        std::optional<platform::Data> body;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"getWithoutBody", "GET", std::nullopt, true},
        {"getWithEmptyBody", "GET", platform::Data{}, false},
        {"getWithBody", "GET", platform::Data{'x'}, false},
        {"lowercaseGetWithBody", "get", platform::Data{'x'}, true},
        {"noMethodWithBody", std::nullopt, platform::Data{'x'}, true},
        {"headWithBody", "HEAD", platform::Data{'x'}, true},
        {"postWithBody", "POST", platform::Data{'x'}, true},
    };
    for (const auto& c : cases) {
        URLRequest request(*URL::make("https://h.test/"));
        request.setHTTPMethod(c.method);
        request.httpBody = c.body;
        if (c.valid) {
            EXPECT_NO_THROW(dz::validate(request)) << c.name;
            continue;
        }
        const DZError e = thrownBy([&] { dz::validate(request); });
        ASSERT_TRUE(e.isURLRequestValidationError()) << c.name;
        // Every invalid row has a body, so c.body can be dereferenced here. The refusal reason
        // must carry that same body.
        EXPECT_EQ(e.urlRequestValidationReason()->body(), *c.body) << c.name;
    }
}

TEST(ResultExtensions, TryMapAndTryMapError) {
    using R = platform::Result<int, DZError>;
    // calls counts transform runs. Only the first tryMap increments it, and later checks confirm
    // that it stays at 1.
    int calls = 0;
    auto doubled = dz::tryMap(R::success(21), [&](int v) {
        ++calls;
        return v * 2;
    });
    EXPECT_EQ(doubled.success(), 42);

    // The transform changes the value type from int to std::string. Its throw comes back as a
    // failure whose generic error castFromError turns back into the DZError.
    auto throwing = dz::tryMap(R::success(1), [](int) -> std::string { throw DZError::explicitlyCancelled(); });
    ASSERT_TRUE(throwing.isFailure());
    EXPECT_TRUE(DZError::castFromError(throwing.error())->isExplicitlyCancelledError());

    auto passed = dz::tryMap(R::failure(DZError::sessionDeinitialized()), [&](int v) {
        ++calls;
        return v;
    });
    EXPECT_EQ(calls, 1) << "a failure never reaches the transform";
    EXPECT_TRUE(DZError::castFromError(passed.error())->isSessionDeinitializedError());

    // tryMapError replaces the failure's error with whatever the transform returns, here a
    // non-library error.
    auto replaced = dz::tryMapError(R::failure(DZError::sessionDeinitialized()),
                                    [](const DZError&) { return platform::makeError("New", 3, "new"); });
    EXPECT_EQ(replaced.error()->domain(), "New");
    // A throw from the error transform becomes the new failure instead of escaping tryMapError.
    auto thrownInstead = dz::tryMapError(R::failure(DZError::sessionDeinitialized()), [](const DZError&) -> DZError {
        throw platform::makeError("Thrown", 4, "thrown");
    });
    EXPECT_EQ(thrownInstead.error()->domain(), "Thrown");
    auto untouched = dz::tryMapError(R::success(5), [&](const DZError& e) {
        ++calls;
        return e;
    });
    EXPECT_EQ(untouched.success(), 5);
    EXPECT_EQ(calls, 1) << "a success never reaches the error transform";
}

} // namespace
