/*
 * Tests the URLEncoding and JSONEncoding parameter encodings, which apply a dynamic Parameters
 * value to a URLRequest. A table of cases, each checked by expectPlaced, pins key sorting, array
 * and bool styles, nested keys, number printing, escaping, the choice between query and body, and
 * the Content-Type header. The same table is run again under a decimal-comma locale. Other tests
 * cover absent parameters, reported failures, errors from a failing request source passed on
 * unchanged, and the JSON body output and its refusals.
 */
#include "net/coding/ParameterEncoding.hpp"
#include "net/core/DZError.hpp"
#include "tests/UserLocale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using dz::DZError;
using dz::JSONEncoding;
using dz::Parameters;
using dz::URLEncoding;
using platform::URLRequest;

namespace {

URLRequest request(const char* url, std::optional<std::string> method = "GET") {
    URLRequest r(url ? platform::URL::make(url) : std::nullopt);
    r.setHTTPMethod(std::move(method));
    return r;
}

// Returns nullopt when there is no body, so a POST with empty parameters (body "") is told apart
// from a GET that gets no body.
std::optional<std::string> body(const URLRequest& r) {
    if (!r.httpBody) return std::nullopt;
    return platform::stringFromData(*r.httpBody);
}

// Only a DZError is caught. When nothing is thrown, a failure is recorded and an explicitly
// cancelled error is returned so the caller still has a value.
template <class F>
DZError dzErrorFrom(F&& run) {
    try {
        run();
    } catch (const DZError& e) {
        return e;
    }
    ADD_FAILURE() << "no DZError thrown";
    return DZError::explicitlyCancelled();
}

const std::string formType = "application/x-www-form-urlencoded; charset=utf-8";

struct QueryCase {
    const char* name;
    URLEncoding encoding;
    URLRequest request;
    Parameters parameters;
    std::string url;
    std::optional<std::string> body;
    std::optional<std::string> contentType;
};

// Cases print as their names in test listings.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

std::vector<QueryCase> queryCases() {
    // Keys are given in b, a order so that sorting shows: the output is a=1&b=2.
    const Parameters ba = {{"b", 2}, {"a", 1}};
    // Builds a method-dependent encoding with the given array style, for the cases that differ
    // from the default only in that style.
    const auto url = [](URLEncoding::ArrayEncoding a) { return URLEncoding(URLEncoding::Destination::methodDependent, a); };
    URLRequest typed = request("https://h.test/", "POST");
    // Mixed-case name; the encoding must keep this header and add none, so the header count stays
    // at one.
    typed.setValue("text/plain", "CONTENT-type");
    // The default style writes arrays as a[]=, and nested keys as a[b]=, with the brackets
    // percent-escaped. Empty arrays and objects add nothing. Bools print as 1 unless the literal
    // style is used. 3.0 prints as 3, and null prints as an escaped marker. In values, &, = and
    // space are escaped while / and ? are kept. A lower-case "get", or no method at all, sends the
    // parameters to the body; the latter holds even with the queryString destination.
    return {
        {"getSortsKeys", URLEncoding::default_(), request("https://h.test/"), ba, "https://h.test/?a=1&b=2",
         std::nullopt, std::nullopt},
        {"getAppendsToQuery", URLEncoding::default_(), request("https://h.test/?x=0"), ba,
         "https://h.test/?x=0&a=1&b=2", std::nullopt, std::nullopt},
        {"postBody", URLEncoding::default_(), request("https://h.test/", "POST"), ba, "https://h.test/", "a=1&b=2",
         formType},
        {"postKeepsContentType", URLEncoding::default_(), typed, ba, "https://h.test/", "a=1&b=2", "text/plain"},
        {"getEmptyParameters", URLEncoding::default_(), request("https://h.test/p"), Parameters::object(),
         "https://h.test/p", std::nullopt, std::nullopt},
        {"postEmptyParameters", URLEncoding::default_(), request("https://h.test/p", "POST"), Parameters::object(),
         "https://h.test/p", "", formType},
        {"brackets", URLEncoding::default_(), request("https://h.test/"), {{"a", {1, 2}}},
         "https://h.test/?a%5B%5D=1&a%5B%5D=2", std::nullopt, std::nullopt},
        {"noBrackets", url(URLEncoding::ArrayEncoding::noBrackets()), request("https://h.test/"), {{"a", {1, 2}}},
         "https://h.test/?a=1&a=2", std::nullopt, std::nullopt},
        {"indexInBrackets", url(URLEncoding::ArrayEncoding::indexInBrackets()), request("https://h.test/"),
         {{"a", {1, 2}}}, "https://h.test/?a%5B0%5D=1&a%5B1%5D=2", std::nullopt, std::nullopt},
        {"nestedObject", URLEncoding::default_(), request("https://h.test/"), {{"a", {{"b", "c"}}}},
         "https://h.test/?a%5Bb%5D=c", std::nullopt, std::nullopt},
        {"emptyNestedValuesAddNothing", URLEncoding::default_(), request("https://h.test/"),
         {{"a", Parameters::array()}, {"b", Parameters::object()}, {"c", 1}}, "https://h.test/?c=1", std::nullopt,
         std::nullopt},
        {"boolNumeric", URLEncoding::default_(), request("https://h.test/"), {{"flag", true}},
         "https://h.test/?flag=1", std::nullopt, std::nullopt},
        {"boolLiteral",
         URLEncoding(URLEncoding::Destination::methodDependent, URLEncoding::ArrayEncoding::brackets(),
                     URLEncoding::BoolEncoding::literal),
         request("https://h.test/"), {{"flag", true}}, "https://h.test/?flag=true", std::nullopt, std::nullopt},
        {"numbersAsTheyPrint", URLEncoding::default_(), request("https://h.test/"),
         {{"f", 1.5}, {"w", 3.0}, {"n", -4}, {"z", nullptr}}, "https://h.test/?f=1.5&n=-4&w=3&z=%3Cnull%3E",
         std::nullopt, std::nullopt},
        // Past the largest signed integer a number still prints as itself.
        {"largestUnsignedNumber", URLEncoding::default_(), request("https://h.test/"),
         {{"u", std::numeric_limits<std::uint64_t>::max()}, {"s", std::numeric_limits<std::int64_t>::min()}},
         "https://h.test/?s=-9223372036854775808&u=18446744073709551615", std::nullopt, std::nullopt},
        {"delimitersEscapedSlashAndQuestionKept", URLEncoding::default_(), request("https://h.test/"),
         {{"q", "a&b=c d/e?"}}, "https://h.test/?q=a%26b%3Dc%20d/e?", std::nullopt, std::nullopt},
        {"queryStringOnPost", URLEncoding::queryString(), request("https://h.test/", "POST"), {{"a", 1}},
         "https://h.test/?a=1", std::nullopt, std::nullopt},
        {"httpBodyOnGet", URLEncoding::httpBody(), request("https://h.test/"), {{"a", 1}}, "https://h.test/", "a=1",
         formType},
        {"lowerCaseGetGetsBody", URLEncoding::default_(), request("https://h.test/", "get"), {{"a", 1}},
         "https://h.test/", "a=1", formType},
        {"noMethodGetsBody", URLEncoding::queryString(), request("https://h.test/", std::nullopt), {{"a", 1}},
         "https://h.test/", "a=1", formType},
    };
}

class URLEncodingCases : public ::testing::TestWithParam<QueryCase> {};

// Shared by the parameterized test and the locale rerun. A failed ASSERT here leaves only this
// helper, not the calling test.
void expectPlaced(const QueryCase& c) {
    const URLRequest out = c.encoding.encode(c.request, c.parameters);
    ASSERT_TRUE(out.url);
    EXPECT_EQ(out.url->absoluteString(), c.url);
    EXPECT_EQ(body(out), c.body);
    EXPECT_EQ(out.value("Content-Type"), c.contentType);
    EXPECT_EQ(out.allHTTPHeaderFields().size(), c.contentType ? 1u : 0u);
}

TEST_P(URLEncodingCases, PlacesParameters) { expectPlaced(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, URLEncodingCases, ::testing::ValuesIn(queryCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Numbers go out the same in a locale with a decimal comma, as in a desktop
// program that took its user's locale at start.
TEST(URLEncoding, PlacesTheSameTextUnderADecimalCommaLocale) {
    DZ_USER_LOCALE_OR_SKIP(german, "de_DE.UTF-8");
    // Every table case is rerun, so a number printed with a decimal comma would show up as a URL
    // or body mismatch.
    for (const auto& c : queryCases()) {
        SCOPED_TRACE(c.name);
        expectPlaced(c);
    }
}

TEST(URLEncoding, AbsentParametersReturnTheRequestUntouched) {
    const URLRequest r = request("https://h.test/?x=1", "POST");
    // With nullopt parameters, both encodings return the request equal to the one given, body and
    // headers included.
    EXPECT_EQ(URLEncoding::default_().encode(r, std::nullopt), r);
    EXPECT_EQ(JSONEncoding::default_().encode(r, std::nullopt), r);
}

TEST(URLEncoding, ReportsWhatItCannotDo) {
    // No URL with parameters to place in the query is reported as missingURL.
    auto missing = dzErrorFrom([] { URLEncoding::queryString().encode(request(nullptr), Parameters{{"a", 1}}); });
    ASSERT_TRUE(missing.parameterEncodingReason());
    EXPECT_EQ(missing.parameterEncodingReason()->kind(), DZError::ParameterEncodingFailureReason::Case::missingURL);

    // A list at the top cannot become key=value pairs, so URL encoding reports a
    // parameter-encoding error.
    auto notAnObject = dzErrorFrom([] { URLEncoding::default_().encode(request("https://h.test/"), Parameters{1, 2}); });
    EXPECT_TRUE(notAnObject.isParameterEncodingError());
}

// A request source whose building fails passes its error on unchanged.
struct FailingSource final : dz::URLRequestConvertible {
    // Throws a cancelled DZError while the request is being built, before any parameters are
    // looked at.
    URLRequest asURLRequest() const override { throw DZError::explicitlyCancelled(); }
};

TEST(ParameterEncodings, PassOnTheSourcesFailure) {
    const URLEncoding url;
    const JSONEncoding json;
    for (const dz::ParameterEncoding* encoding : {static_cast<const dz::ParameterEncoding*>(&url),
                                                  static_cast<const dz::ParameterEncoding*>(&json)}) {
        // Called through the base pointer for each encoding; the source's DZError must come back
        // as it was, not rewrapped.
        auto error = dzErrorFrom([&] { encoding->encode(FailingSource(), Parameters{{"a", 1}}); });
        EXPECT_TRUE(error.isExplicitlyCancelledError());
    }
}

TEST(JSONEncoding, WritesBodyAndKeepsAContentType) {
    const URLRequest out = JSONEncoding::default_().encode(request("https://h.test/", "POST"), Parameters{{"b", 1}, {"a", "x"}});
    // Given as b then a, the members come out sorted in the body, unlike JSONParameterEncoder's
    // default, which keeps member order.
    EXPECT_EQ(body(out), R"({"a":"x","b":1})");
    EXPECT_EQ(out.value("Content-Type"), "application/json");

    URLRequest typed = request("https://h.test/", "POST");
    typed.setValue("application/vnd+json", "content-type");
    const URLRequest kept = JSONEncoding::prettyPrinted().encode(typed, Parameters{{"a", 1}});
    // Pretty printing indents with two spaces and writes ": " between a key and its value.
    EXPECT_EQ(body(kept), "{\n  \"a\": 1\n}");
    EXPECT_EQ(kept.value("Content-Type"), "application/vnd+json");
    EXPECT_EQ(kept.allHTTPHeaderFields().size(), 1u);

    // A list at the top is a valid JSON object too.
    EXPECT_EQ(body(JSONEncoding().encode(request("https://h.test/"), Parameters{1, 2})), "[1,2]");
}

TEST(JSONEncoding, RefusesValuesJSONCannotRepresent) {
    struct Case {
        const char* name;
        Parameters value;
        bool invalidObject;  // else: the writer's own failure
    };
    // NaN, infinity at any depth, a bare text or number at the top, and binary data all fail as an
    // invalid object. Invalid UTF-8 instead fails in the writer, with a different underlying
    // error.
    const std::vector<Case> cases = {
        {"nan inside", Parameters{{"x", std::nan("")}}, true},
        {"infinity deep inside", Parameters{{"x", {1, {{"y", HUGE_VAL}}}}}, true},
        {"text at the top", Parameters("text"), true},
        {"number at the top", Parameters(1), true},
        {"binary", Parameters{{"x", Parameters::binary({1, 2})}}, true},
        {"invalid UTF-8", Parameters{{"x", "\xFF"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = dzErrorFrom([&] { JSONEncoding().encode(request("https://h.test/", "POST"), c.value); });
        ASSERT_TRUE(error.parameterEncodingReason());
        // Both kinds of failure share the jsonEncodingFailed reason and differ only in the
        // underlying error.
        EXPECT_EQ(error.parameterEncodingReason()->kind(),
                  DZError::ParameterEncodingFailureReason::Case::jsonEncodingFailed);
        auto invalid = platform::errorAs<JSONEncoding::Error>(error.underlyingError());
        EXPECT_EQ(static_cast<bool>(invalid), c.invalidObject);
        if (invalid) {
            // The description text is compared word for word.
            EXPECT_EQ(invalid->localizedDescription(),
                      "Invalid JSON object provided for parameter or object encoding. This is most likely due to a "
                      "value which can't be represented in Objective-C.");
        }
    }
}

} // namespace
