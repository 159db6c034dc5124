/*
 * Exercises the form and JSON parameter encoders and the JSON encoder they rest on. A table of
 * form cases, each run through a fresh URLEncodedFormParameterEncoder, pins whether the form lands
 * in the query or the body for each destination and method, how an existing query or fragment is
 * kept, and when a Content-Type header is added. Further tests cover absent parameters, a null
 * form encoder, and how a missing URL, a missing method or a form-encoder failure surfaces as a
 * DZError reason. The JSON tests cover output styles, header keeping, failure wrapping, nested
 * containers asked for twice, a 50,000-member object and values JSON cannot hold.
 */
#include "Fixtures.hpp"

#include "net/coding/JSONEncoder.hpp"
#include "net/coding/ParameterEncoder.hpp"
#include "net/coding/ResponseSerialization.hpp"
#include "net/core/DZError.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

using dz::DZError;
using dz::JSONParameterEncoder;
using dz::URLEncodedFormParameterEncoder;
using platform::URLRequest;
using namespace coding_test;

namespace {

using Destination = URLEncodedFormParameterEncoder::Destination;
using RequiredComponent = DZError::ParameterEncoderFailureReason::RequiredComponent;

// A null url gives a request with no URL, and a nullopt method leaves the method unset; the
// missing-part tests depend on both.
URLRequest request(const char* url, std::optional<std::string> method = "GET") {
    URLRequest r(url ? platform::URL::make(url) : std::nullopt);
    r.setHTTPMethod(std::move(method));
    return r;
}

std::string body(const URLRequest& r) { return r.httpBody ? platform::stringFromData(*r.httpBody) : "<none>"; }

// Only a DZError is caught, so any other exception escapes and fails the test. When nothing is
// thrown, a failure is recorded and an explicitly cancelled error is returned so the caller still
// has a value to inspect.
template <class F>
DZError dzErrorFrom(F&& body) {
    try {
        body();
    } catch (const DZError& e) {
        return e;
    }
    ADD_FAILURE() << "no DZError thrown";
    return DZError::explicitlyCancelled();
}

// Compared exactly, charset suffix included, wherever the encoder adds its own header for a body.
const std::string formType = "application/x-www-form-urlencoded; charset=utf-8";

// ---- Form parameters -------------------------------------------------------------

struct FormCase {
    // Also used as the generated test name, so it may hold only letters, digits and underscores.
    const char* name;
    URLRequest request;
    Record parameters;
    Destination destination;
    std::string url;                          // after encoding
    std::optional<std::string> body;          // none: no body
    std::optional<std::string> contentType;   // none: no header
};

// Cases print as their names in test listings.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Under methodDependent, GET and DELETE put the form in the query and POST puts it in the body.
// The method is matched exactly, so "get" counts as a body method. An empty form after "?a=1"
// still appends "&", and a bare "?" counts as an existing query, giving "?&x=1". A fragment is
// kept after the new query.
std::vector<FormCase> formCases() {
    const Record b2 = members({{"b", "2"}});
    const Record x1 = members({{"x", "1"}});
    const Record none = members({});
    // This request brings its own Content-Type under a lower-case name; encoding must keep it and
    // must not add a second one.
    URLRequest typed = request("https://h.test/p", "POST");
    typed.setValue("text/plain", "content-type");
    return {
        {"getAppendsToQuery", request("https://h.test/p?a=1"), b2, Destination::methodDependent,
         "https://h.test/p?a=1&b=2", std::nullopt, std::nullopt},
        {"getWithoutQuery", request("https://h.test/p"), b2, Destination::methodDependent, "https://h.test/p?b=2",
         std::nullopt, std::nullopt},
        {"emptyFormAddsNoQuery", request("https://h.test/p"), none, Destination::methodDependent, "https://h.test/p",
         std::nullopt, std::nullopt},
        {"emptyFormAfterQueryLeavesAmpersand", request("https://h.test/p?a=1"), none, Destination::methodDependent,
         "https://h.test/p?a=1&", std::nullopt, std::nullopt},
        {"emptyQueryCountsAsAQuery", request("https://h.test/p?"), x1, Destination::methodDependent,
         "https://h.test/p?&x=1", std::nullopt, std::nullopt},
        {"headAndDeleteUseTheQuery", request("https://h.test/p", "DELETE"), b2, Destination::methodDependent,
         "https://h.test/p?b=2", std::nullopt, std::nullopt},
        {"fragmentStaysAfterQuery", request("https://h.test/p#top"), b2, Destination::methodDependent,
         "https://h.test/p?b=2#top", std::nullopt, std::nullopt},
        {"postGetsABody", request("https://h.test/p", "POST"), b2, Destination::methodDependent, "https://h.test/p",
         "b=2", formType},
        {"existingContentTypeStays", typed, b2, Destination::methodDependent, "https://h.test/p", "b=2",
         "text/plain"},
        {"lowerCaseGetIsNotGet", request("https://h.test/p", "get"), b2, Destination::methodDependent,
         "https://h.test/p", "b=2", formType},
        {"queryStringEvenForPost", request("https://h.test/p", "POST"), b2, Destination::queryString,
         "https://h.test/p?b=2", std::nullopt, std::nullopt},
        {"httpBodyEvenForGet", request("https://h.test/p"), b2, Destination::httpBody, "https://h.test/p", "b=2",
         formType},
    };
}

class FormParameters : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormParameters, PlacesTheForm) {
    const auto& c = GetParam();
    // The copy is compared after encoding, which shows that encode leaves the caller's request
    // untouched and works on its own copy.
    const URLRequest before = c.request;
    const URLEncodedFormParameterEncoder encoder(std::make_shared<dz::URLEncodedFormEncoder>(), c.destination);
    const URLRequest out = encoder.encode(c.parameters, c.request);
    EXPECT_EQ(c.request, before);
    ASSERT_TRUE(out.url);
    EXPECT_EQ(out.url->absoluteString(), c.url);
    // Turns a missing body into nullopt so that "no body" and an empty body stay distinct when
    // compared with the case.
    EXPECT_EQ(out.httpBody ? std::optional(body(out)) : std::nullopt, c.body);
    // The lookup uses different letter case from the name set on the typed request, so it relies
    // on header names matching without regard to case.
    EXPECT_EQ(out.value("Content-Type"), c.contentType);
    // Besides Content-Type, no other header may appear.
    EXPECT_EQ(out.allHTTPHeaderFields().size(), c.contentType ? 1u : 0u);
}

// Names each instance after its case instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, FormParameters, ::testing::ValuesIn(formCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(FormParameterEncoder, AbsentParametersReturnTheRequestUnchecked) {
    const auto encoder = URLEncodedFormParameterEncoder::makeDefault();
    // Neither URL nor method is set; with parameters this would throw, as the next test shows.
    // Absent parameters return before either is checked.
    const URLRequest bare = request(nullptr, std::nullopt);
    EXPECT_EQ(encoder->encode(std::optional<Pair>(), bare), bare);
}

TEST(FormParameterEncoder, NullFormEncoderStandsForTheDefaultOne) {
    // Passing nullptr makes the parameter encoder create a form encoder of its own, which the next
    // line checks is non-null.
    const URLEncodedFormParameterEncoder encoder(nullptr);
    ASSERT_TRUE(encoder.encoder);
    const Record ba = members({{"b", "2"}, {"a", "1"}});
    // Members given as b then a come out as a=1&b=2 in both the query and the body.
    EXPECT_EQ(encoder.encode(ba, request("https://h.test/p")).url->absoluteString(), "https://h.test/p?a=1&b=2");
    EXPECT_EQ(body(encoder.encode(ba, request("https://h.test/p", "POST"))), "a=1&b=2");
}

TEST(FormParameterEncoder, MissingPartsAndEncoderFailuresAreReported) {
    const auto encoder = URLEncodedFormParameterEncoder::makeDefault();
    const Record b2 = members({{"b", "2"}});

    // The URL is looked at before the method.
    auto noURL = dzErrorFrom([&] { encoder->encode(b2, request(nullptr, std::nullopt)); });
    ASSERT_TRUE(noURL.parameterEncoderReason());
    EXPECT_EQ(noURL.parameterEncoderReason()->component(), RequiredComponent::url());

    auto noMethod = dzErrorFrom([&] { encoder->encode(b2, request("https://h.test/", std::nullopt)); });
    ASSERT_TRUE(noMethod.parameterEncoderReason());
    // A missing method is reported with the text "nil".
    EXPECT_EQ(noMethod.parameterEncoderReason()->component(), RequiredComponent::httpMethod("nil"));

    // Both destinations wrap the form encoder's failure.
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // A bare list of ints makes the form encoder throw. On both the query and the body path,
        // that error is wrapped as encoderFailed and kept as the underlying cause.
        auto failed = dzErrorFrom([&] { encoder->encode(std::vector<int>{1}, request("https://h.test/", method)); });
        ASSERT_TRUE(failed.parameterEncoderReason());
        EXPECT_EQ(failed.parameterEncoderReason()->kind(), DZError::ParameterEncoderFailureReason::Case::encoderFailed);
        EXPECT_TRUE(platform::errorAs<dz::URLEncodedFormEncoder::Error>(failed.underlyingError()));
    }
}

// ---- JSON parameters -------------------------------------------------------------

TEST(JSONParameterEncoder, WritesBodyAndContentType) {
    // Members are given in b, a order, so the default case shows that insertion order is kept and
    // the sorted case shows the reordering.
    const Record ba = members({{"b", "2"}, {"a", "1"}});
    struct Case {
        const char* name;
        std::shared_ptr<JSONParameterEncoder> encoder;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"default keeps member order", JSONParameterEncoder::makeDefault(), R"({"b":"2","a":"1"})"},
        {"sorted keys", JSONParameterEncoder::makeSortedKeys(), R"({"a":"1","b":"2"})"},
        {"pretty printed", JSONParameterEncoder::makePrettyPrinted(), "{\n  \"b\": \"2\",\n  \"a\": \"1\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const URLRequest out = c.encoder->encode(ba, request("https://h.test/", "POST"));
        EXPECT_EQ(body(out), c.body);
        EXPECT_EQ(out.value("Content-Type"), "application/json");
    }

    URLRequest typed = request("https://h.test/", "POST");
    // The upper-case name must still be treated as Content-Type: a header count of one shows no
    // second header was added.
    typed.setValue("text/json", "CONTENT-TYPE");
    const URLRequest kept = JSONParameterEncoder::makeDefault()->encode(ba, typed);
    EXPECT_EQ(kept.allHTTPHeaderFields().size(), 1u);
    EXPECT_EQ(kept.value("Content-Type"), "text/json");
}

TEST(JSONParameterEncoder, AbsentParametersLeaveRequestAndHeadersAlone) {
    URLRequest r = request("https://h.test/", "POST");
    r.setValue("v", "X-Test");
    // Equality covers the custom header too, so no Content-Type is added when there is nothing to
    // encode.
    EXPECT_EQ(JSONParameterEncoder::makeDefault()->encode(std::optional<Pair>(), r), r);
}

TEST(JSONParameterEncoder, EncoderFailureIsJSONEncodingFailed) {
    auto error = dzErrorFrom(
        [&] { JSONParameterEncoder::makeDefault()->encode(member("x", std::nan("")), request("https://h.test/", "POST")); });
    ASSERT_TRUE(error.parameterEncodingReason());
    EXPECT_EQ(error.parameterEncodingReason()->kind(), DZError::ParameterEncodingFailureReason::Case::jsonEncodingFailed);
    auto cause = platform::errorAs<dz::EncodingError>(error.underlyingError());
    ASSERT_TRUE(cause);
    ASSERT_EQ(cause->codingPath.size(), 1u);
    EXPECT_EQ(cause->codingPath[0].stringValue, "x");
}

// ---- The JSON encoder itself ---------------------------------------------------

struct Nested {
    User user;
    std::vector<Pair> pairs;
    std::optional<int> missing;
    std::optional<int> explicitNull;
    dz::Date when;
    platform::Data bytes;
    float ratio;
    void encode(dz::Encoder& encoder) const {
        auto c = encoder.container();
        c.encode(user, "user");
        c.encode(pairs, "pairs");
        // encodeIfPresent skips nullopt, so "missing" does not appear in the output, while the
        // plain encode on the next line writes null.
        c.encodeIfPresent(missing, "missing");
        c.encode(explicitNull, "explicitNull");
        // The date is written as its interval since the reference date, so 1.5 comes out as 1.5.
        c.encode(when, "when");
        c.encode(bytes, "bytes");
        // The float must print as 0.1, not as the longer digits of its value widened to double.
        c.encode(ratio, "ratio");
    }
};

TEST(JSONEncoder, WritesNestedValues) {
    const Nested value{{"Jo", std::nullopt}, {{1, 2}}, std::nullopt, std::nullopt,
                       dz::Date::fromTimeIntervalSinceReferenceDate(1.5), {0x01, 0xFF}, 0.1f};
    EXPECT_EQ(dz::JSONEncoder().encodeToString(value),
              R"({"user":{"name":"Jo"},"pairs":[{"a":1,"b":2}],"explicitNull":null,"when":1.5,"bytes":"Af8=",)"
              R"("ratio":0.1})");
}

TEST(JSONEncoder, JSONValuesAndTypesWithToJSONRoundTrip) {
    const nlohmann::json value = {{"b", {1, 2.5, nullptr}}, {"a", {{"x", "y"}}}, {"u", 18446744073709551615u}};
    // Parsing back compares values regardless of member order; the largest uint64 must survive
    // without loss.
    EXPECT_EQ(nlohmann::json::parse(dz::JSONEncoder().encodeToString(value)), value);
    // A type with no members still writes an empty object.
    EXPECT_EQ(dz::JSONEncoder().encodeToString(dz::Empty{}), "{}");
}

// A value that asks twice for the nested container of one key, as a type
// and its base each writing part of a member do, gets one member holding both
// parts; writes through the first handle are not lost.
TEST(JSONEncoder, NestedContainersAskedForTwiceShareTheMember) {
    struct Case {
        const char* name;
        Record value;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"keyed", Record{[](dz::Encoder& e) {
             auto c = e.container();
             auto first = c.nestedContainer("a");
             first.encode(1, "x");
             auto second = c.nestedContainer("a");
             second.encode(2, "y");
             // This write through the first handle, made after the second handle was taken, must
             // still reach the shared member.
             first.encode(3, "z");
         }},
         R"({"a":{"x":1,"y":2,"z":3}})"},
        {"unkeyed", Record{[](dz::Encoder& e) {
             auto c = e.container();
             auto first = c.nestedUnkeyedContainer("l");
             first.encode(1);
             auto second = c.nestedUnkeyedContainer("l");
             second.encode(2);
             first.encode(3);
         }},
         R"({"l":[1,2,3]})"},
        {"a plain value is still replaced", Record{[](dz::Encoder& e) {
             auto c = e.container();
             c.encode(1, "v");
             // A plain value already under "v" is replaced by the nested container, and likewise
             // "w" by the list.
             c.nestedContainer("v").encode(2, "x");
             c.encode(3, "w");
             c.nestedUnkeyedContainer("w").encode(4);
         }},
         R"({"v":{"x":2},"w":[4]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dz::JSONEncoder().encodeToString(c.value), c.json);
    }
}

TEST(JSONEncoder, AnObjectOfManyMembersIsWrittenWithoutComparingEachKeyToAllBefore) {
    // Walking the members already written for each new key took close to
    // two minutes under the sanitizers.
    const auto start = std::chrono::steady_clock::now();
    const std::string text = platform::stringFromData(dz::JSONEncoder().encode(record(manyMembers(50000))));
    // The 10-second limit leaves room for slow builds while still catching a scan over all earlier
    // keys for each new one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // 50,000 members written once each give 49,999 separators; a collapsed or duplicated key would
    // change the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 49999);
    EXPECT_EQ(text.substr(0, 20), "{\"k0\":0,\"k1\":1,\"k10\"");
}

TEST(JSONEncoder, RefusesWhatJSONCannotHold) {
    struct Case {
        const char* name;
        Record value;
    };
    // Each case must make the encoder throw: an infinite number, an invalid UTF-8 byte, a value
    // that writes nothing at the top, and two writes into one single-value container.
    const std::vector<Case> cases = {
        {"infinity", member("x", HUGE_VAL)},
        {"invalid UTF-8", member("x", std::string("\xFF"))},
        {"nothing at the top", Record{[](dz::Encoder&) {}}},
        {"two values in one slot", Record{[](dz::Encoder& e) {
             auto s = e.singleValueContainer();
             s.encode(1);
             s.encode(2);
         }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            dz::JSONEncoder().encode(c.value);
            ADD_FAILURE() << "encoded";
        } catch (const platform::ErrorPtr& e) {
            EXPECT_TRUE(platform::errorAs<dz::EncodingError>(e));
        }
    }
}

} // namespace
