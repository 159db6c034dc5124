/*
 * Tests response validation against status codes and against the Content-Type that a request's
 * Accept header allows. On failure the tests check the reason carried inside the DZError. The
 * helpers build a response with an optional Content-Type and a request with an optional Accept,
 * and pull the reason out of a failed result.
 */
#include "net/coding/Validation.hpp"
#include "net/core/DZError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dz;
using platform::HTTPURLResponse;
using platform::URL;
using platform::URLRequest;
using ValidationCase = DZError::ResponseValidationFailureReason::Case;

namespace {

// When no content type is given the header is left out entirely, which is how the missing-type
// cases arise.
std::shared_ptr<const HTTPURLResponse> response(int status, std::optional<std::string> contentType) {
    platform::HTTPHeaderFields headers;
    if (contentType) headers.setValue(*contentType, "Content-Type");
    return HTTPURLResponse::make(*URL::make("http://127.0.0.1/x"), status, "HTTP/1.1", headers);
}

std::optional<URLRequest> requestAccepting(std::optional<std::string> accept) {
    URLRequest r(URL::make("http://127.0.0.1/x"));
    if (accept) r.setValue(*accept, "Accept");
    return r;
}

// Returns null for a success, or for an error that is not a DZError. The pointer refers into a
// thread-local copy, so it stays valid only until the next call on this thread; the status test
// therefore calls it afresh for each check.
const DZError::ResponseValidationFailureReason* reasonOf(const ValidationResult& outcome) {
    static thread_local std::optional<DZError> held;
    if (outcome.isSuccess()) return nullptr;
    held = DZError::castFromError(outcome.error());
    return held ? held->responseValidationReason() : nullptr;
}

} // namespace

TEST(Validation, StatusCodes) {
    const auto defaults = validation::defaultAcceptableStatusCodes();
    struct Case {
        int status;
        bool passes;
    };
    // As these cases show, the default set covers 200 through 299, with 199 and 300 just outside.
    for (const Case c : {Case{200, true}, Case{299, true}, Case{300, false}, Case{199, false}, Case{404, false}}) {
        const auto outcome = validation::statusCode(defaults, *response(c.status, std::nullopt));
        EXPECT_EQ(outcome.isSuccess(), c.passes) << c.status;
        if (!c.passes) {
            ASSERT_TRUE(reasonOf(outcome)) << c.status;
            EXPECT_EQ(reasonOf(outcome)->kind(), ValidationCase::unacceptableStatusCode);
            EXPECT_EQ(reasonOf(outcome)->responseCode(), c.status);
        }
    }
    // A given list replaces the default range, and an empty list accepts no status at all.
    EXPECT_TRUE(validation::statusCode({404}, *response(404, std::nullopt)).isSuccess());
    EXPECT_TRUE(validation::statusCode({}, *response(200, std::nullopt)).isFailure());
}

TEST(Validation, ContentTypes) {
    struct Case {
        const char* name;
        std::optional<std::string> accept;         // header of the request
        std::optional<std::string> contentType;    // of the response
        std::optional<ValidationCase> failure;
        std::vector<std::string> carried = {};     // the list the failure carries
    };
    // In the sorted case, " application/json" comes before "text/html" because its leading blank
    // sorts ahead of any letter.
    const std::vector<Case> cases = {
        {"no Accept header takes anything", std::nullopt, "image/png", std::nullopt},
        {"no Accept header takes a missing type", std::nullopt, std::nullopt, std::nullopt},
        {"second piece keeps its blank and still matches after the parse", "application/json, text/plain",
         "text/plain; charset=utf-8", std::nullopt},
        {"subtype wildcard", "image/*", "image/png", std::nullopt},
        {"subtype wildcard, other type", "image/*", "text/png", ValidationCase::unacceptableContentType, {"image/*"}},
        {"missing type against a concrete entry", "application/json", std::nullopt,
         ValidationCase::missingContentType, {"application/json"}},
        {"carried list is sorted as text, blank included", "text/html, application/json", "image/png",
         ValidationCase::unacceptableContentType, {" application/json", "text/html"}},
        {"a response of */* does not match a concrete entry", "text/plain", "*/*",
         ValidationCase::unacceptableContentType, {"text/plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto acceptable = validation::acceptableContentTypes(requestAccepting(c.accept));
        const auto outcome = validation::contentType(acceptable, *response(200, c.contentType));
        if (!c.failure) {
            EXPECT_TRUE(outcome.isSuccess());
            continue;
        }
        const auto* reason = reasonOf(outcome);
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->kind(), *c.failure);
        EXPECT_EQ(reason->acceptableContentTypes(), c.carried);
        // Only this kind carries the response's own type; a missing-type failure is checked just
        // for its list.
        if (*c.failure == ValidationCase::unacceptableContentType) {
            EXPECT_EQ(reason->responseContentType(), c.contentType);
        }
    }
}

// With a body argument the content type is judged only when there are bytes. No body or an empty
// one passes, while a single byte against image/png fails.
TEST(Validation, DataBodyRuleSkipsTheContentTypeOfEmptyBodies) {
    const std::vector<std::string> json = {"application/json"};
    const auto png = response(200, "image/png");
    EXPECT_TRUE(validation::contentType(json, *png, std::nullopt).isSuccess());
    EXPECT_TRUE(validation::contentType(json, *png, platform::Data{}).isSuccess());
    EXPECT_TRUE(validation::contentType(json, *png, platform::Data{'x'}).isFailure());
    // Without a request the acceptable list is */*.
    EXPECT_EQ(validation::acceptableContentTypes(std::nullopt), std::vector<std::string>{"*/*"});
}
