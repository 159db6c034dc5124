// The session's factories that take a URL, a method, parameters and a request
// modifier: the URL request each one builds, and how a failure while building
// ends the request. Nothing is sent: without a response handler a request is
// set up (URL request and task) but never resumed.
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "platform/foundation/InputStream.hpp"
#include "tests/coding/Fixtures.hpp"
#include "tests/requests/Fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace dz;
using coding_test::Pair;
using coding_test::User;
using dz::testing::eventually;
using platform::URL;
using platform::URLRequest;

namespace {

// Nobody listens here, and nothing is ever sent.
const std::string base = "http://127.0.0.1:9/anything";

platform::Data bytes(std::string_view text) { return platform::dataFromString(text); }

// The URL requests an encoder or encoding was asked to fill, in order.
class SeenRequests {
public:
    // Hands out a copy taken under the lock, since recording happens on whatever thread the
    // session encodes on.
    std::vector<URLRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

protected:
    // Const because the encode overrides it serves are const, which is why both members are
    // mutable; the request is returned as given.
    URLRequest record(URLRequest request) const {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        return request;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<URLRequest> seen_;
};

// Both change nothing.
class RecordingEncoder final : public ParameterEncoder, public SeenRequests {
public:
    using ParameterEncoder::encode;
    // The value behind the EncodableRef is ignored; only the number of calls and the request's
    // headers are inspected.
    URLRequest encode(const EncodableRef*, const URLRequest& request) const override { return record(request); }
};

class RecordingEncoding final : public ParameterEncoding, public SeenRequests {
public:
    using ParameterEncoding::encode;
    // The parameters are ignored; the request is taken from the convertible as it arrives, which
    // shows what the modifier already did to it.
    URLRequest encode(const URLRequestConvertible& convertible, const std::optional<Parameters>&) const override {
        return record(convertible.asURLRequest());
    }
};

class Factories : public ::testing::Test {
protected:
    // The URL request the session built for `r`, once its task exists.
    static URLRequest built(const RequestPtr& r) {
        // Either a task exists (the URL request was built) or the request ended first;
        // `eventually` retries the check until one holds.
        EXPECT_TRUE(eventually([&] { return !r->tasks().empty() || r->isFinished(); }));
        // The streamed description is evaluated only when the expectation fails, so the optional
        // is dereferenced only when it holds an error.
        EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
        auto request = r->firstRequest();
        // Cancelled once read, so the request ends here instead of lingering after the test.
        r->cancel();
        // With no URL request an empty one is returned and the caller's expectations fail rather
        // than crash.
        return request.value_or(URLRequest());
    }
    // The error that ended `r` while its URL request was being built.
    static DZError failure(const RequestPtr& r) {
        EXPECT_TRUE(eventually([&] { return r->isFinished(); }));
        // A failure while building must leave neither a task nor a first URL request behind.
        EXPECT_TRUE(r->tasks().empty());
        EXPECT_FALSE(r->firstRequest());
        // When no error was recorded, an error of another kind comes back so the case's check
        // fails.
        return r->error().value_or(DZError::sessionDeinitialized());
    }

    // gtest constructs the fixture anew for each test, so each one gets its own session.
    std::shared_ptr<Session> session = Session::make(dz::ephemeralConfiguration());
};

using Headers = std::map<std::string, std::optional<std::string>>;

// One row: a factory call and the method, absolute URL, body and headers the URL request it builds
// must have.
struct BuildCase {
    const char* name;
    std::function<RequestPtr(const std::shared_ptr<Session>&)> make;
    std::string method;
    std::string url;
    std::optional<std::string> body;  // none: the URL request has no body
    Headers headers;                  // none: the header is absent
};

// Lets gtest print a failing parameter by its case name instead of a byte dump.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class FactoryBuilds : public Factories, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(FactoryBuilds, TheURLRequestTheArgumentsDescribe) {
    const auto& c = GetParam();
    const auto request = built(c.make(session));
    EXPECT_EQ(request.httpMethod(), c.method);
    ASSERT_TRUE(request.url);
    EXPECT_EQ(request.url->absoluteString(), c.url);
    if (c.body) {
        ASSERT_TRUE(request.httpBody);
        EXPECT_EQ(platform::stringFromData(*request.httpBody), *c.body);
    } else {
        EXPECT_FALSE(request.httpBody) << platform::stringFromData(request.httpBody.value_or(platform::Data()));
    }
    // A header mapped to nullopt must be missing: value() gives nullopt for an absent header.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(request.value(name), value) << name;
    // None of the factories sets a timeout, so each built request keeps 60 seconds.
    EXPECT_EQ(request.timeoutInterval, 60.0);
}

// Keys are given b first, and every expectation built from `ab` lists a first, in query, form and
// JSON alike; the space must come out as %20.
const Parameters ab{{"b", 2}, {"a", "x y"}};
const char* const form = "application/x-www-form-urlencoded; charset=utf-8";
const HTTPHeaders traced{{"X-Trace", "1"}};
// A header that only the modifier adds, so a case can tell the modifier ran.
const RequestModifier markModified = [](URLRequest& r) { r.setValue("yes", "X-Modified"); };

INSTANTIATE_TEST_SUITE_P(
    Session, FactoryBuilds,
    ::testing::Values(
        BuildCase{"RequestDefaultsToAPlainGET", [](auto s) { return request(s, base); }, "GET", base, std::nullopt,
                  {{"Content-Type", std::nullopt}}},
        BuildCase{"DictionaryJoinsAnExistingQuery",
                  [](auto s) { return request(s, base + "?x=0", HTTPMethod::get(), ab); }, "GET",
                  base + "?x=0&a=x%20y&b=2", std::nullopt, {{"Content-Type", std::nullopt}}},
        BuildCase{"DictionaryOfAPOSTIsAFormBody", [](auto s) { return request(s, base, HTTPMethod::post(), ab); },
                  "POST", base, "a=x%20y&b=2", {{"Content-Type", form}}},
        BuildCase{"DictionaryAsJSONWithHeaders",
                  [](auto s) {
                      // The URL is passed already parsed; JSONEncoding writes the dictionary as
                      // the body and sets application/json, and `traced` adds its header.
                      return request(s, URL::make(base).value(), HTTPMethod::patch(), ab,
                                     std::make_shared<JSONEncoding>(), traced);
                  },
                  "PATCH", base, R"({"a":"x y","b":2})", {{"Content-Type", "application/json"}, {"X-Trace", "1"}}},
        BuildCase{"EncodableGoesToTheQueryByDefault",
                  [](auto s) { return request(s, base, HTTPMethod::get(), User{"Jane Doe", "J&D"}); }, "GET",
                  base + "?name=Jane%20Doe&nickname=J%26D", std::nullopt, {}},
        BuildCase{"EncodableThroughAJSONEncoder",
                  [](auto s) {
                      // An absent nickname is left out of the JSON rather than written as null.
                      return request(s, base, HTTPMethod::post(), User{"Jane", std::nullopt},
                                     JSONParameterEncoder::makeSortedKeys());
                  },
                  "POST", base, R"({"name":"Jane"})", {{"Content-Type", "application/json"}}},
        BuildCase{"AbsentEncodableAddsNothing",
                  [](auto s) {
                      // With no value to encode, neither body nor Content-Type is added, while the
                      // given headers still are.
                      return request(s, base, HTTPMethod::post(), std::optional<User>(),
                                     JSONParameterEncoder::makeDefault(), traced);
                  },
                  "POST", base, std::nullopt, {{"Content-Type", std::nullopt}, {"X-Trace", "1"}}},
        BuildCase{"DictionaryThroughANamedEncoder",
                  [](auto s) {
                      return request(s, base, HTTPMethod::put(), Parameters{{"a", 1}},
                                     JSONParameterEncoder::makeDefault());
                  },
                  "PUT", base, R"({"a":1})", {{"Content-Type", "application/json"}}},
        // The modifier turns the GET into a POST before the encoding looks at
        // the method, so the parameters land in the body.
        BuildCase{"ModifierRunsBeforeTheEncoding",
                  [](auto s) {
                      return request(s, base, HTTPMethod::get(), Parameters{{"a", 1}},
                                     std::make_shared<URLEncoding>(), traced, nullptr, [](URLRequest& r) {
                                         r.setHTTPMethod("POST");
                                         r.setValue("yes", "X-Modified");
                                     });
                  },
                  "POST", base, "a=1", {{"Content-Type", form}, {"X-Trace", "1"}, {"X-Modified", "yes"}}},
        BuildCase{"StreamWithEncodableParameters",
                  [](auto s) { return streamRequest(s, base, HTTPMethod::get(), Pair{1, 2}); }, "GET",
                  base + "?a=1&b=2", std::nullopt, {}},
        // A POST would get a form body and its Content-Type if the (empty)
        // parameters ever reached the encoder.
        BuildCase{"StreamWithoutParametersAddsNoQueryOrBody",
                  [](auto s) {
                      return streamRequest(s, base + "?x=0", HTTPMethod::post(), traced, true, nullptr, markModified);
                  },
                  "POST", base + "?x=0", std::nullopt,
                  {{"Content-Type", std::nullopt}, {"X-Trace", "1"}, {"X-Modified", "yes"}}},
        // A web socket opens with a GET whatever else is asked of it.
        BuildCase{"WebSocketWithParametersIsAGETWithAQuery",
                  [](auto s) {
                      // The configured "chat" protocol is not among the built URL request's
                      // headers: the row expects Sec-WebSocket-Protocol absent, while `traced` is
                      // present.
                      return websocketRequest(s, base, WebSocketRequest::Configuration::withProtocol("chat"), Pair{1, 2},
                                              URLEncodedFormParameterEncoder::makeDefault(), traced);
                  },
                  "GET", base + "?a=1&b=2", std::nullopt, {{"X-Trace", "1"}, {"Sec-WebSocket-Protocol", std::nullopt}}},
        BuildCase{"WebSocketWithoutParametersAddsNoQuery",
                  [](auto s) {
                      return websocketRequest(s, base + "?x=0", WebSocketRequest::Configuration::defaults(),
                                              std::nullopt, nullptr, markModified);
                  },
                  "GET", base + "?x=0", std::nullopt, {{"X-Modified", "yes"}}},
        BuildCase{"DownloadWithADictionary",
                  [](auto s) { return download(s, base, HTTPMethod::get(), Parameters{{"a", 1}}); }, "GET",
                  base + "?a=1", std::nullopt, {}},
        BuildCase{"DownloadWithAnEncodable",
                  [](auto s) {
                      // The sorted-keys encoder fixes the body's key order, so it can be compared
                      // as a string.
                      return download(s, base, HTTPMethod::post(), Pair{1, 2}, JSONParameterEncoder::makeSortedKeys(),
                                      traced, nullptr, markModified);
                  },
                  "POST", base, R"({"a":1,"b":2})",
                  {{"Content-Type", "application/json"}, {"X-Trace", "1"}, {"X-Modified", "yes"}}},
        // Upload bodies travel in the uploadable, never in the URL request.
        BuildCase{"UploadOfBytesIsAPOST", [](auto s) { return upload(s, bytes("abc"), base); }, "POST", base,
                  std::nullopt, {{"Content-Type", std::nullopt}}},
        BuildCase{"UploadOfAFileWithMethodAndHeaders",
                  [](auto s) {
                      // /dev/null always exists; the caller's Content-Type is kept because, unlike
                      // a multipart form, nothing replaces it.
                      return upload(s, URL::fileURL("/dev/null"), base, HTTPMethod::put(),
                                    HTTPHeaders{{"Content-Type", "text/plain"}});
                  },
                  "PUT", base, std::nullopt, {{"Content-Type", "text/plain"}}},
        BuildCase{"UploadOfAStreamWithAModifier",
                  [](auto s) {
                      return upload(s, std::make_shared<platform::DataInputStream>(bytes("abc")), base,
                                    HTTPMethod::post(), std::nullopt, nullptr, markModified);
                  },
                  "POST", base, std::nullopt, {{"X-Modified", "yes"}}},
        // The form's own Content-Type replaces the caller's.
        BuildCase{"MultipartFormNamesItsBoundary",
                  [](auto s) {
                      // A fixed boundary makes the expected Content-Type exact.
                      auto form = std::make_shared<MultipartFormData>("fixed.boundary");
                      form->append(bytes("hello"), "greeting");
                      return uploadMultipart(s, form, base, MultipartFormData::encodingMemoryThreshold,
                                             HTTPMethod::put(), HTTPHeaders{{"Content-Type", "text/plain"}}, nullptr,
                                             markModified);
                  },
                  "PUT", base, std::nullopt,
                  {{"Content-Type", "multipart/form-data; boundary=fixed.boundary"}, {"X-Modified", "yes"}}}));

// Four requests share one encoder, built one after another so its records are in order; only the
// two with a Pair reach it.
TEST_F(Factories, TheEncoderSeesTheModifiedRequestAndNeverAbsentParameters) {
    auto encoder = std::make_shared<RecordingEncoder>();
    built(request(session, base, HTTPMethod::get(), Pair{1, 2}, encoder, traced, nullptr, markModified));
    built(download(session, base, HTTPMethod::get(), Pair{1, 2}, encoder, std::nullopt, nullptr, markModified));
    built(streamRequest(session, base, HTTPMethod::get(), std::optional<Pair>(), encoder));
    // An absent encodable never reaches the encoder, for a plain request as for a stream.
    built(request(session, base, HTTPMethod::get(), std::optional<Pair>(), encoder));
    const auto seen = encoder->seen();
    ASSERT_EQ(seen.size(), 2u);
    // Every call saw the request after the modifier ran.
    for (const auto& r : seen) EXPECT_EQ(r.value("X-Modified"), "yes");
    // Only the first request was given `traced`; the download had no headers.
    EXPECT_EQ(seen[0].value("X-Trace"), "1");

    // A dictionary encoding is asked even without parameters (it decides
    // itself), but only after the modifier.
    auto encoding = std::make_shared<RecordingEncoding>();
    // A dictionary encoding with no parameters is still asked once, after the modifier.
    built(request(session, base, HTTPMethod::get(), std::nullopt, encoding, std::nullopt, nullptr, markModified));
    ASSERT_EQ(encoding->seen().size(), 1u);
    EXPECT_EQ(encoding->seen()[0].value("X-Modified"), "yes");
}

struct FailureCase {
    const char* name;
    // Each row gets the recording encoder; rows that don't use it leave it untouched, so its
    // record stays empty either way.
    std::function<RequestPtr(const std::shared_ptr<Session>&, const std::shared_ptr<RecordingEncoder>&)> make;
    // Receives the error the request ended with and checks its kind.
    std::function<void(const DZError&)> check;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FactoryFailures : public Factories, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FactoryFailures, EndTheRequestWithThatErrorAndNoTask) {
    const auto& c = GetParam();
    auto encoder = std::make_shared<RecordingEncoder>();
    const auto r = c.make(session, encoder);
    c.check(failure(r));
    // Nothing after the failing step ran.
    EXPECT_TRUE(encoder->seen().empty());
    // A failing upload must also not have made its uploadable.
    if (auto upload = std::dynamic_pointer_cast<UploadRequest>(r)) {
        EXPECT_FALSE(upload->uploadable());
    }
}

// Throws an error from outside the DZError family; its domain and code are checked after wrapping.
const RequestModifier throwsForeign = [](URLRequest&) { throwError(platform::makeError("test.modifier", 7, "no")); };
// Throws a DZError, which must arrive unchanged rather than wrapped.
const RequestModifier throwsDZError = [](URLRequest&) { throwError(DZError::explicitlyCancelled().asErrorPtr()); };

// A foreign error from the modifier becomes a createURLRequest error whose underlying error keeps
// the original domain and code.
void isForeignModifierError(const DZError& e) {
    ASSERT_TRUE(e.isCreateURLRequestError()) << e.localizedDescription();
    ASSERT_TRUE(e.underlyingError());
    EXPECT_EQ(e.underlyingError()->domain(), "test.modifier");
    EXPECT_EQ(e.underlyingError()->code(), 7);
}
void isModifierDZError(const DZError& e) { EXPECT_TRUE(e.isExplicitlyCancelledError()) << e.localizedDescription(); }
void isJSONEncodingError(const DZError& e) {
    ASSERT_TRUE(e.isParameterEncodingError()) << e.localizedDescription();
    // NaN has no JSON form, so the JSON encoders fail with jsonEncodingFailed.
    EXPECT_EQ(e.parameterEncodingReason()->kind(), DZError::ParameterEncodingFailureReason::Case::jsonEncodingFailed);
}
void isMissingURLRequestSource(const DZError& e) {
    ASSERT_TRUE(e.isCreateURLRequestError()) << e.localizedDescription();
    ASSERT_TRUE(e.underlyingError());
    // The underlying error's description is the fixed text the factories use for a null request
    // source.
    EXPECT_EQ(e.underlyingError()->localizedDescription(), "A request was made without a URL request convertible.");
}
void isInvalidURL(const DZError& e) {
    ASSERT_TRUE(e.isInvalidURLError()) << e.localizedDescription();
    // The invalid-URL error keeps the given convertible, whose description is the string passed
    // in.
    EXPECT_EQ(e.urlConvertible()->description(), "not a url");
}

INSTANTIATE_TEST_SUITE_P(
    Session, FactoryFailures,
    ::testing::Values(
        FailureCase{"UnparsableURL",
                    [](auto s, auto encoder) { return request(s, "not a url", HTTPMethod::get(), Pair{1, 2}, encoder); },
                    isInvalidURL},
        FailureCase{"UnparsableURLOfAMultipartUpload",
                    [](auto s, auto) {
                        // A multipart upload fails on its URL just as a plain request does.
                        return uploadMultipart(s, std::make_shared<MultipartFormData>(), "not a url");
                    },
                    isInvalidURL},
        FailureCase{"ForeignModifierErrorIsWrapped",
                    [](auto s, auto encoder) {
                        return request(s, base, HTTPMethod::get(), Pair{1, 2}, encoder, std::nullopt, nullptr,
                                       throwsForeign);
                    },
                    isForeignModifierError},
        FailureCase{"ModifierDZErrorPassesUnchanged",
                    [](auto s, auto encoder) {
                        return download(s, base, HTTPMethod::get(), Pair{1, 2}, encoder, std::nullopt, nullptr,
                                        throwsDZError);
                    },
                    isModifierDZError},
        FailureCase{"ModifierOfAStream",
                    [](auto s, auto) {
                        // The stream has no parameters, so only the modifier can fail it.
                        return streamRequest(s, base, HTTPMethod::get(), std::nullopt, false, nullptr, throwsForeign);
                    },
                    isForeignModifierError},
        FailureCase{"ModifierOfAnUploadMakesNoBody",
                    [](auto s, auto) {
                        // The modifier fails before the body is made; the check at the end of the
                        // test confirms no uploadable exists.
                        return upload(s, bytes("abc"), base, HTTPMethod::post(), std::nullopt, nullptr, throwsForeign);
                    },
                    isForeignModifierError},
        FailureCase{"DictionaryThatIsNotJSON",
                    [](auto s, auto) {
                        // A dictionary holding NaN, through JSONEncoding.
                        return request(s, base, HTTPMethod::post(), Parameters{{"x", std::nan("")}},
                                       std::make_shared<JSONEncoding>());
                    },
                    isJSONEncodingError},
        FailureCase{"EncodableThatIsNotJSON",
                    [](auto s, auto) {
                        // An encodable holding NaN, through the default JSON encoder.
                        return download(s, base, HTTPMethod::post(), coding_test::member("x", std::nan("")),
                                        JSONParameterEncoder::makeDefault());
                    },
                    isJSONEncodingError},
        // A URL request source left out (null) has no request to make: the
        // request fails as any that cannot make one, instead of the process
        // stopping on the session's queue.
        FailureCase{"NoURLRequestSource",
                    [](auto s, auto) { return request(s, std::shared_ptr<const URLRequestConvertible>()); },
                    isMissingURLRequestSource},
        FailureCase{"NoURLRequestSourceOfADownload",
                    [](auto s, auto) { return download(s, std::shared_ptr<const URLRequestConvertible>()); },
                    isMissingURLRequestSource},
        FailureCase{"NoURLRequestSourceOfAMultipartUpload",
                    [](auto s, auto) {
                        return uploadMultipart(s, std::make_shared<MultipartFormData>(),
                                               std::shared_ptr<const URLRequestConvertible>());
                    },
                    isMissingURLRequestSource},
        FailureCase{"NoURLRequestSourceOfAnUpload",
                    [](auto s, auto) { return upload(s, bytes("abc"), std::shared_ptr<const URLRequestConvertible>()); },
                    isMissingURLRequestSource},
        FailureCase{"NoUploadSource",
                    [](auto s, auto) { return upload(s, std::shared_ptr<const UploadConvertible>()); },
                    isMissingURLRequestSource}));

// An upload whose URL request is made but that has no body source (a null
// one) has nothing to send: it fails as one whose body cannot be made,
// instead of reading through a null pointer on the session's queue.
TEST_F(Factories, UploadWithoutABodySourceFailsMakingItsBody) {
    // The URL request source is valid but the body source is null, so making the URL request
    // succeeds and only making the body fails.
    const auto r = upload(session, std::make_shared<const Upload>(
                                       makeURLRequestConvertible(URLRequest(URL::make(base))), nullptr));
    ASSERT_TRUE(eventually([&] { return r->isFinished(); }));
    // Failing on the body still leaves no task and no uploadable.
    EXPECT_TRUE(r->tasks().empty());
    EXPECT_FALSE(r->uploadable());
    ASSERT_TRUE(r->error());
    // The failure is reported as a createUploadable error, not a createURLRequest one.
    ASSERT_TRUE(r->error()->isCreateUploadableError()) << r->error()->localizedDescription();
    ASSERT_TRUE(r->error()->underlyingError());
    EXPECT_EQ(r->error()->underlyingError()->localizedDescription(), "An upload was made without a body source.");
}

TEST_F(Factories, MultipartFormIsFilledOnTheCallersThreadBeforeTheCallReturns) {
    std::thread::id filledOn;
    std::string boundary;
    const auto r = uploadMultipart(
        session,
        [&](MultipartFormData& form) {
            // Records the thread the closure ran on and the boundary the form chose, to compare
            // after the call returns.
            filledOn = std::this_thread::get_id();
            boundary = form.boundary();
            form.append(bytes("hello"), "greeting");
        },
        base);
    // Compared before waiting for anything, so the closure must already have run, on this thread.
    EXPECT_EQ(filledOn, std::this_thread::get_id());
    // With no method given, the multipart factory makes a POST.
    const auto request = built(r);
    EXPECT_EQ(request.httpMethod(), "POST");
    // The header names the same boundary the form reported inside the closure.
    EXPECT_EQ(request.value("Content-Type"), "multipart/form-data; boundary=" + boundary);
}

// A form left out (null) is a form without parts, as the filling factory
// starts from, rather than a read through a null pointer.
// No form, or an empty callable to fill one, sends an empty form.
TEST_F(Factories, AMultipartUploadGivenNoFormSendsAnEmptyOne) {
    // A null form pointer and an empty std::function both lead to a form with no parts.
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<UploadRequest>()>>> cases = {
        {"no form", [&] { return uploadMultipart(session, std::shared_ptr<MultipartFormData>(), base); }},
        {"an empty filler",
         [&] { return uploadMultipart(session, std::function<void(MultipartFormData&)>(), base); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        const auto request = built(make());
        EXPECT_EQ(request.httpMethod(), "POST");
        // The boundary is chosen by the form, so only the prefix is checked; value_or("") keeps a
        // missing header from being dereferenced.
        EXPECT_TRUE(request.value("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    }
}

// gtest runs suites whose names end in DeathTest before all others; each statement must end the
// process with the given text in its output.
TEST(FactoryArgumentsDeathTest, AURLConvertibleMustBeGiven) {
    EXPECT_DEATH(AnyURLConvertible(std::shared_ptr<const URLConvertible>()), "without a URL convertible");
    // A null C string is refused the same way as a null convertible.
    EXPECT_DEATH(AnyURLConvertible(static_cast<const char*>(nullptr)), "without a URL convertible");
}

} // namespace
