// Data and stream requests through a real session against the local httpbin
// and fault servers.
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/SessionRequests.hpp"
#include "platform/foundation/URLError.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <unistd.h>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

using namespace dz;
using platform::Data;
using platform::URL;
using platform::URLRequest;
using ValidationCase = DZError::ResponseValidationFailureReason::Case;
using SerializationCase = DZError::ResponseSerializationFailureReason::Case;

namespace {

// What httpbin's /get echoes back.
struct Echo {
    // Filled from the echo's "url" member; the tests check only that it contains the path asked
    // for.
    std::string url;
    // Query parameters by name, with each value kept as a string. For example, "/get?a=1&b=two"
    // yields {a: "1", b: "two"}.
    std::map<std::string, std::string> args;
};
// nlohmann::json finds this by argument-dependent lookup when a decoder reads an Echo. at() throws
// when a key is missing, so JSON of another shape, such as the /headers echo, fails to decode
// instead of leaving members empty.
void from_json(const nlohmann::json& j, Echo& e) {
    j.at("url").get_to(e.url);
    j.at("args").get_to(e.args);
}

// A file nginx serves for the length of one test. Its bytes are known here, so
// a body read back is checked against them, never against another download:
// a second answer of the same server can differ (httpbin's seeded /bytes draws
// from one generator shared by all its threads, so concurrent requests change
// each other's bytes).
class ServedFile {
public:
    // The file name carries the process id, so test runs in parallel processes each write their
    // own file in nginx's static directory. The URL path is that same name.
    ServedFile(const std::string& stem, const Data& bytes)
        : name_("/" + stem + "-" + std::to_string(::getpid()) + ".bin"),
          path_(testpeers::at("static_dir").get<std::string>() + name_) {
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // body is on disk before the constructor returns and before any request can ask for it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Removes the file when the test's scope ends, including when an ASSERT returns from the test
    // early.
    ~ServedFile() { std::remove(path_.c_str()); }
    // Copying is deleted so exactly one owner removes the file, once.
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    // Each call builds a fresh request for the same served name. Any number of requests can read
    // the file while this object lives.
    URLRequest request() const { return URLRequest(URL::make(testpeers::url("nginx_http", name_))); }

private:
    std::string name_;
    std::string path_;
};

// Bytes without a short period, so a piece lost, repeated or moved anywhere
// in a body shows as a mismatch.
Data noise(std::size_t size) {
    // The vector has size elements, so the loop below writes every byte exactly once.
    Data bytes(size);
    // Fixed seed: the same size always gives the same bytes, and the test compares against this
    // buffer, not against another download.
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : bytes) {
        // One xorshift step of shifts 13, 17 and 5 on a 32-bit state. Its sequence does not repeat
        // within the sizes used here.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the top 8 bits of the state as this byte.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Default settings passed to every handler below. They decide which status codes and methods may
// answer with an empty body without a serialization error.
const EmptyResponseCodes kEmptyCodes = ResponseSerializerSettings::defaultEmptyResponseCodes();
const EmptyRequestMethods kEmptyMethods = ResponseSerializerSettings::defaultEmptyRequestMethods();

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TESTPEERS_REQUIRE();
        // Each test gets a new ephemeral session, so no cookies, cache or connections carry over
        // from an earlier test.
        session = Session::make(dz::ephemeralConfiguration());
    }

    // A stream handler sees only the chunks that arrive after it was added, and
    // adding one starts the request: a test that checks that several handlers
    // see the whole body adds them all on a session that waits for resume().
    static std::shared_ptr<Session> startingOnResume() {
        // Requests made on this session stay unstarted until resume() is called. With immediate
        // start, the first handler added would start the transfer and a later one would miss the
        // chunks that had already arrived.
        return Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, /*startRequestsImmediately=*/false);
    }

    // Builds a request to the httpbin peer at path. The path may carry a query string, which is
    // kept as given.
    static URLRequest get(const std::string& path, const std::string& method = "GET") {
        URLRequest r(URL::make(testpeers::url("httpbin", path)));
        r.setHTTPMethod(method);
        return r;
    }

    template <class T>
    static DataResponse<T, DZError> await(std::future<DataResponse<T, DZError>> f) {
        // Records a test failure when no response has come within 20 seconds. get() then hands
        // back the response.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return f.get();
    }

    std::future<DataResponse<nlohmann::json, DZError>> json(const std::shared_ptr<DataRequest>& r) {
        // The promise sits behind a shared_ptr because a lambda that held a std::promise by value
        // could not be copied. This way the handler keeps the promise alive after json() returns.
        auto p = std::make_shared<std::promise<DataResponse<nlohmann::json, DZError>>>();
        // Handlers run on the fixture's serial queue. The braced argument is left empty.
        r->addJSONResponseHandler(queue, nullptr, kEmptyCodes, kEmptyMethods, {},
                                  [p](const auto& response) { p->set_value(response); });
        return p->get_future();
    }
    std::future<DataResponse<std::string, DZError>> text(const std::shared_ptr<DataRequest>& r,
                                                         std::optional<StringEncoding> encoding = std::nullopt) {
        auto p = std::make_shared<std::promise<DataResponse<std::string, DZError>>>();
        r->addStringResponseHandler(queue, nullptr, encoding, kEmptyCodes, kEmptyMethods,
                                    [p](const auto& response) { p->set_value(response); });
        return p->get_future();
    }
    std::future<DataResponse<Data, DZError>> data(const std::shared_ptr<DataRequest>& r) {
        auto p = std::make_shared<std::promise<DataResponse<Data, DZError>>>();
        r->addDataResponseHandler(queue, nullptr, kEmptyCodes, kEmptyMethods,
                                  [p](const auto& response) { p->set_value(response); });
        return p->get_future();
    }

    std::shared_ptr<Session> session;
    // One serial queue for all handlers, so handlers added on it run one at a time and in the
    // order their events come.
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.handlers");
};

// Polls `condition` until it holds or `timeout` has passed; answers it.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::seconds timeout) {
    // Uses a steady clock, so changes to the wall clock cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is checked once more before each deadline test, so a condition that
        // becomes true on the last poll still returns true.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls every 5 ms. A 10 s timeout is at most about 2000 checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the request's transfer is paused (for a lagging reader).
bool transferPaused(const DataStreamRequest& request) {
    // lastTask() may be null before any task exists. The null check makes that case count as not
    // paused.
    const auto task = request.lastTask();
    // Only the underlying task's state counts as paused. The request's own state stays resumed, as
    // SlowReaderPausesTheTransfer checks.
    return task && task->state() == platform::URLSessionTask::State::suspended;
}

} // namespace

TEST_F(EndToEnd, GetAndPostRoundTrips) {
    auto getRequest = get("/get?greeting=hello");
    // A custom header that httpbin echoes back under "headers", which proves the header was sent.
    getRequest.setValue("yes", "X-Probe");
    // On the fixture's session, the request starts as soon as json() adds its handler.
    auto got = await(json(request(session, getRequest)));
    // On failure, the error's text is printed beside the assertion.
    ASSERT_TRUE(got.value()) << got.error()->localizedDescription();
    EXPECT_EQ((*got.value())["args"]["greeting"], "hello");
    EXPECT_EQ((*got.value())["headers"]["X-Probe"], "yes");
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->statusCode(), 200);
    // Metrics are filled in for a completed request.
    EXPECT_TRUE(got.metrics);

    auto post = get("/post", "POST");
    post.setValue("application/json", "Content-Type");
    // The body is raw JSON text. The Content-Type set above makes httpbin parse it into its "json"
    // member, where n comes back as the number 42.
    post.httpBody = platform::dataFromString(R"({"n":42})");
    auto posted = await(json(request(session, post)));
    ASSERT_TRUE(posted.value());
    EXPECT_EQ((*posted.value())["json"]["n"], 42);
}

TEST_F(EndToEnd, ValidateWithStatusCodesAndContentTypes) {
    // A case names its path, the validators it adds and the validation failure it expects. nullopt
    // means the response must succeed.
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::shared_ptr<DataRequest>&)> validate;
        std::optional<ValidationCase> failure;
    };
    // Each case runs on its own request in the loop below, on the shared session.
    const std::vector<Case> cases = {
        {"default passes a 2xx JSON", "/get", [](const auto& r) { r->validate(); }, std::nullopt},
        {"default fails a 404 on its status", "/status/404", [](const auto& r) { r->validate(); },
         ValidationCase::unacceptableStatusCode},
        {"explicit codes admit a 418", "/status/418", [](const auto& r) { r->validate(std::vector<int>{418}); },
         std::nullopt},
        {"content type matches", "/get",
         [](const auto& r) { r->validate(std::vector<std::string>{"application/json"}); }, std::nullopt},
        {"content type does not match", "/get",
         [](const auto& r) { r->validate(std::vector<std::string>{"text/html"}); },
         ValidationCase::unacceptableContentType},
        {"Accept header decides the default", "/html", [](const auto& r) { r->validate(); },
         ValidationCase::unacceptableContentType},
        {"a caller's foreign error is wrapped", "/get",
         [](const auto& r) {
             // A custom validator gets the request, the response and the body. Here it returns a
             // plain platform error, which the request wraps as customValidationFailed with that
             // error as the underlying one.
             r->validate([](const auto&, const auto&, const auto& data) {
                 EXPECT_TRUE(data && !data->empty()); // the body is there to look at
                 return ValidationResult::failure(platform::makeError("test.validate", 9, "no"));
             });
         },
         ValidationCase::customValidationFailed},
        {"a caller's DZError is kept as it is", "/get",
         [](const auto& r) {
             r->validate([](const auto&, const auto&, const auto&) {
                 // A DZError returned by a validator is passed on unwrapped, so its own reason,
                 // dataFileNil, is what the response carries.
                 return ValidationResult::failure(DZError::responseValidationFailed(
                     DZError::ResponseValidationFailureReason::dataFileNil()).asErrorPtr());
             });
         },
         ValidationCase::dataFileNil},
        {"after the first failure later validators do nothing", "/status/500",
         [](const auto& r) {
             // Only 200 is accepted, so /status/500 fails here first. The validator after it must
             // never run.
             r->validate(std::vector<int>{200});
             r->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
                 ADD_FAILURE() << "ran after a failed validator";
                 return ValidationResult::success();
             });
         },
         ValidationCase::unacceptableStatusCode},
        {"a caller's validator that throws fails as if it had returned what it threw", "/get",
         [](const auto& r) {
             // A thrown std::exception counts as a failure with the exception's text "no", checked
             // as the underlying error's description below.
             r->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
                 throw std::runtime_error("no");
             });
             r->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
                 ADD_FAILURE() << "ran after a validator that threw";
                 return ValidationResult::success();
             });
         },
         ValidationCase::customValidationFailed},
        {"a DZError thrown by a caller's validator is kept as it is", "/get",
         [](const auto& r) {
             r->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
                 // Throwing a DZError keeps it as it is, just like returning one.
                 throw DZError::responseValidationFailed(DZError::ResponseValidationFailureReason::dataFileNil());
             });
         },
         ValidationCase::dataFileNil},
        {"empty callables check nothing and the next validator still runs", "/status/500",
         [](const auto& r) {
             // Default-constructed, and so empty, callables are skipped instead of being called.
             // Only the status check that follows decides the result.
             r->validate(DataRequest::Validation());
             r->validate(std::function<std::vector<std::string>()>());
             r->validate(std::vector<int>{200});
         },
         ValidationCase::unacceptableStatusCode},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the case's name.
        SCOPED_TRACE(c.name);
        auto urlRequest = get(c.path);
        // Only the /html case sets Accept to JSON. The default validation then checks the content
        // type against Accept, so httpbin's HTML page fails on its content type.
        if (c.path == "/html") urlRequest.setValue("application/json", "Accept");
        auto r = request(session, urlRequest);
        // Validators are added before data() adds the response handler. That handler starts the
        // request, since this session starts requests immediately.
        c.validate(r);
        auto response = await(data(r));
        if (!c.failure) {
            EXPECT_TRUE(response.value()) << response.error()->localizedDescription();
            continue;
        }
        ASSERT_TRUE(response.error());
        ASSERT_TRUE(response.error()->responseValidationReason());
        EXPECT_EQ(response.error()->responseValidationReason()->kind(), *c.failure);
        if (*c.failure == ValidationCase::unacceptableStatusCode) {
            // Reads the expected code from the path: "/status/" is 8 characters, so "/status/404"
            // gives substr "404", then 404.
            EXPECT_EQ(response.error()->responseCode(), std::stol(c.path.substr(8)));
        }
        if (*c.failure == ValidationCase::customValidationFailed) {
            // Both custom-failure cases produce the text "no", one through a returned error and
            // one through a thrown exception.
            EXPECT_EQ(response.error()->underlyingError()->localizedDescription(), "no");
        }
    }
}

TEST_F(EndToEnd, EmptyBodiesOfHeadAnd204And205) {
    // A HEAD response has no body. The default empty methods let it serialize to empty Data
    // instead of an error.
    const auto head = await(data(request(session, get("/get", "HEAD"))));
    ASSERT_TRUE(head.value()) << head.error()->localizedDescription();
    EXPECT_TRUE(head.value()->empty());
    // 204 and 205 are among the default empty codes, so the text serializer gives "" and the JSON
    // serializer gives null instead of failing.
    for (const char* path : {"/status/204", "/status/205"}) {
        const auto t = await(text(request(session, get(path))));
        ASSERT_TRUE(t.value()) << path;
        EXPECT_EQ(*t.value(), "") << path;
        const auto j = await(json(request(session, get(path))));
        ASSERT_TRUE(j.value()) << path;
        EXPECT_TRUE(j.value()->is_null()) << path;
    }
    // A 200 with no body is not an allowed empty response: neither the code nor the GET method is
    // in the empty defaults, so serialization fails.
    const auto empty200 = await(data(request(session, get("/status/200"))));
    ASSERT_TRUE(empty200.error());
    ASSERT_TRUE(empty200.error()->responseSerializationReason());
    EXPECT_EQ(empty200.error()->responseSerializationReason()->kind(), SerializationCase::inputDataNilOrZeroLength);
}

TEST_F(EndToEnd, DecodableValueAndItsFailures) {
    // Like the fixture's helpers, but for a decoded Echo read through a JSONDecoder. Each call
    // makes its own request and waits for its response.
    auto decode = [&](const std::string& path) {
        auto p = std::make_shared<std::promise<DataResponse<Echo, DZError>>>();
        request(session, get(path))
            ->addDecodableResponseHandler<Echo>(queue, nullptr, std::make_shared<JSONDecoder>(), kEmptyCodes,
                                                     kEmptyMethods,
                                                     [p](const auto& response) { p->set_value(response); });
        return await(p->get_future());
    };
    const auto ok = decode("/get?a=1&b=two");
    ASSERT_TRUE(ok.value()) << ok.error()->localizedDescription();
    EXPECT_EQ(ok.value()->args, (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));
    EXPECT_NE(ok.value()->url.find("/get"), std::string::npos);
    // The time taken to decode is recorded and is never negative.
    EXPECT_GE(ok.serializationDuration, 0.0);

    // An HTML body is not JSON, so decoding fails.
    const auto html = decode("/html");
    ASSERT_TRUE(html.error());
    EXPECT_EQ(html.error()->responseSerializationReason()->kind(), SerializationCase::decodingFailed);

    // 204 is an allowed empty code, but Echo has no empty value. The error names the type asked
    // for instead.
    const auto empty = decode("/status/204");
    ASSERT_TRUE(empty.error());
    EXPECT_EQ(empty.error()->responseSerializationReason()->kind(), SerializationCase::invalidEmptyResponse);
    EXPECT_EQ(empty.error()->responseSerializationReason()->type(), "Echo");

    // JSON of the wrong shape is a decoding failure too.
    const auto shape = decode("/headers");
    ASSERT_TRUE(shape.error());
    EXPECT_EQ(shape.error()->responseSerializationReason()->kind(), SerializationCase::decodingFailed);
}

TEST_F(EndToEnd, TextInTheResponseCharsetOrAnExplicitOne) {
    // "café" in UTF-8, served as text/html; charset=utf-8.
    const std::string path = "/base64/Y2Fmw6k=";
    const auto named = await(text(request(session, get(path))));
    ASSERT_TRUE(named.value()) << named.error()->localizedDescription();
    // With no encoding given, the body is read in its UTF-8 charset and comes back unchanged.
    EXPECT_EQ(*named.value(), "caf\xC3\xA9");
    // An explicit encoding wins over the response's charset.
    const auto latin1 = await(text(request(session, get(path)), StringEncoding::isoLatin1));
    ASSERT_TRUE(latin1.value());
    // Read as ISO Latin 1, each byte of the multi-byte character becomes a character of its own.
    // Each of those is then stored as UTF-8, which makes the text longer than the body.
    EXPECT_EQ(*latin1.value(), "caf\xC3\x83\xC2\xA9");
    const auto ascii = await(text(request(session, get(path)), StringEncoding::ascii));
    ASSERT_TRUE(ascii.error());
    // A byte above 127 cannot be ASCII. The error names the encoding that failed.
    EXPECT_EQ(ascii.error()->failedStringEncoding(), StringEncoding::ascii);
    // No charset at all: ISO Latin 1.
    const auto plain = await(text(request(session, get("/robots.txt"))));
    ASSERT_TRUE(plain.value());
    // Latin 1 maps every byte, so a body without a charset always converts, and the expected line
    // can be found in it.
    EXPECT_NE(plain.value()->find("Disallow: /deny"), std::string::npos);
}

// -------------------------------------------------------------------------
// Streams.

namespace {

// What one stream handler collected: each chunk as a string, in arrival order, then the completion
// it heard.
struct StreamOutcome {
    std::vector<std::string> chunks;
    // Empty until the completion arrives.
    std::optional<DataStreamRequest::Completion> completion;
};

} // namespace

TEST_F(EndToEnd, StreamOfLinesReachesSeveralHandlers) {
    // Requests wait for resume(), so both handlers below are in place before the first chunk.
    const auto held = startingOnResume();
    auto r = streamRequest(held, get("/stream/5"));
    auto raw = std::make_shared<StreamOutcome>();
    auto texts = std::make_shared<StreamOutcome>();
    std::promise<void> rawDone, textDone;
    // raw is shared by value. The promises are captured by reference, which holds because the test
    // waits on them before its scope ends.
    r->addStreamHandler(queue, [&, raw](const DataStreamRequest::Stream<Data, Never>& s) {
        if (auto v = s.value()) raw->chunks.emplace_back(v->begin(), v->end());
        if (s.completion()) {
            raw->completion = *s.completion();
            rawDone.set_value();
        }
    });
    // The text handler runs on a queue of its own, separate from the raw handler's queue, so the
    // two run independently.
    r->addStringStreamHandler(platform::DispatchQueue::serial("test.text"),
                              [&, texts](const DataStreamRequest::Stream<std::string, Never>& s) {
                                  if (auto v = s.value()) texts->chunks.push_back(*v);
                                  if (s.completion()) {
                                      texts->completion = *s.completion();
                                      textDone.set_value();
                                  }
                              });
    // Starts the transfer now that both handlers are added.
    r->resume();
    ASSERT_EQ(rawDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(textDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string rawBody, textBody;
    for (const auto& c : raw->chunks) rawBody += c;
    for (const auto& c : texts->chunks) textBody += c;
    // The text handler must see the same body as the raw one, joined the same way. A lost or
    // doubled chunk on either side shows up as a mismatch.
    EXPECT_EQ(rawBody, textBody);
    int lines = 0;
    // Counts the newlines: each match moves at one past it. httpbin's /stream/5 sends five JSON
    // lines, each ending in '\n'.
    for (std::size_t at = 0; (at = rawBody.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 5);
    ASSERT_TRUE(raw->completion->response);
    EXPECT_EQ(raw->completion->response->statusCode(), 200);
    // A completed stream with no error, since this stream's failure type is Never.
    EXPECT_FALSE(raw->completion->error);
}

TEST_F(EndToEnd, DripArrivesInPiecesAndAHandlerCanCancelIt) {
    // The whole drip.
    {
        const auto held = startingOnResume();
        // Five bytes over half a second, so they are likely to arrive in more than one piece.
        auto r = streamRequest(held, get("/drip?numbytes=5&duration=0.5&delay=0"));
        auto total = std::make_shared<std::size_t>(0);
        auto serialized = std::make_shared<std::string>();
        std::promise<std::optional<DZError>> done, serializedDone;
        r->addStreamHandler(queue, [&, total](const DataStreamRequest::Stream<Data, Never>& s) {
            // Sums the chunk sizes instead of the chunks. Only the total of 5 is checked.
            if (auto v = s.value()) *total += v->size();
            if (s.completion()) done.set_value(s.completion()->error);
        });
        // A pass-through serializer hands each chunk on as Data. Unlike the raw handler, its
        // failure type is DZError.
        r->addSerializedStreamHandler(std::make_shared<const PassthroughStreamSerializer>(),
                                      platform::DispatchQueue::serial("test.serialized"),
                                      [&, serialized](const DataStreamRequest::Stream<Data, DZError>& s) {
                                          if (auto v = s.value()) serialized->append(v->begin(), v->end());
                                          if (s.completion()) serializedDone.set_value(s.completion()->error);
                                      });
        r->resume();
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // An empty optional error means the drip ended without an error.
        EXPECT_FALSE(f.get());
        EXPECT_EQ(*total, 5u);
        auto g = serializedDone.get_future();
        ASSERT_EQ(g.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(g.get());
        EXPECT_EQ(*serialized, "*****"); // httpbin drips asterisks
    }
    // Cancelled from the handler on the first piece of a long drip.
    {
        // The shared session starts at once, so adding the handler starts the transfer. The drip
        // of 10 s is long enough that a cancel clearly cuts it short.
        auto r = streamRequest(session, get("/drip?numbytes=50&duration=10&delay=0"));
        auto pieces = std::make_shared<int>(0);
        std::promise<std::optional<DZError>> done;
        const auto start = std::chrono::steady_clock::now();
        r->addStreamHandler(queue, [&, pieces](const DataStreamRequest::Stream<Data, Never>& s) {
            // Cancels only on the first piece. The pre-increment makes the condition true once
            // even if more pieces are already queued.
            if (s.value() && ++*pieces == 1) s.cancel();
            if (s.completion()) done.set_value(s.completion()->error);
        });
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto error = f.get();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isExplicitlyCancelledError());
        // Finishing well under the drip's 10 s shows the cancel stopped the transfer instead of
        // waiting it out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_TRUE(r->isCancelled());
    }
}

// A chunked body sent a few bytes at a time, its characters cut anywhere:
// the raw, pass-through and text handlers each get exactly the bytes sent,
// once and in order, the text with no replacement character, then one
// completion; an exported stream reads the same bytes. A body that ends
// inside a character gives its text with one U+FFFD at the end.
TEST_F(EndToEnd, ABodyArrivingInPiecesReachesEveryHandlerWholeOnce) {
    // bytes is what the fault server sends, and text is what a text handler must assemble from it.
    struct Case {
        const char* path;
        std::string bytes; // as sent
        std::string text;  // as a text handler gets it
    };
    // The first case cuts a long multi-byte text into odd pieces. The second ends in the middle of
    // a character, so its text ends in one replacement character instead of the last bytes.
    const Case cases[] = {
        {"/chunked-utf8?pieces=odd", testpeers::multiByteText(), testpeers::multiByteText()},
        {"/utf8-cut-at-end?pieces=1", "clef \xf0\x9d\x84", "clef \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A raw-reply fault server. The path picks both the body and how it is cut.
        const URLRequest request(URL::make(testpeers::url("fault.raw_reply", c.path)));
        const auto held = startingOnResume();
        auto r = streamRequest(held, request);
        struct Outcome {
            std::string joined;
            std::size_t pieces = 0;
            int completions = 0;
            bool valueAfterCompletion = false;
            std::optional<DZError> error;
        };
        // All three handlers, on three queues, report through note() into one map, so the map is
        // guarded by this mutex.
        std::mutex lock;
        std::map<std::string, Outcome> outcomes;
        // One promise per handler: 0 raw, 1 passthrough, 2 text.
        std::promise<void> done[3];
        // A non-null value counts a piece. Otherwise error points to the completion's error, and
        // the call counts a completion.
        auto note = [&](const std::string& who, const std::string* value, const std::optional<DZError>* error,
                        std::promise<void>& finished) {
            std::lock_guard guard(lock);
            auto& o = outcomes[who];
            if (value) {
                // Marks any piece that arrives after a completion already seen.
                o.valueAfterCompletion |= o.completions > 0;
                o.joined += *value;
                ++o.pieces;
                return;
            }
            // Only the first completion fulfills the promise, since calling set_value twice on a
            // std::promise throws. Later completions are still counted, so the check below sees
            // them.
            if (++o.completions == 1) {
                if (*error) o.error = **error;
                finished.set_value();
            }
        };
        r->addStreamHandler(queue, [&](const DataStreamRequest::Stream<Data, Never>& s) {
            if (auto v = s.value()) {
                const std::string bytes(v->begin(), v->end());
                // The raw chunk is copied into a string so all handlers' pieces can be compared
                // with the same type.
                note("raw", &bytes, nullptr, done[0]);
            }
            if (auto end = s.completion()) note("raw", nullptr, &end->error, done[0]);
        });
        r->addSerializedStreamHandler(std::make_shared<const PassthroughStreamSerializer>(),
                                      platform::DispatchQueue::serial("test.passthrough"),
                                      [&](const DataStreamRequest::Stream<Data, DZError>& s) {
                                          if (auto v = s.value()) {
                                              const std::string bytes(v->begin(), v->end());
                                              note("passthrough", &bytes, nullptr, done[1]);
                                          }
                                          if (auto end = s.completion()) note("passthrough", nullptr, &end->error, done[1]);
                                      });
        r->addStringStreamHandler(platform::DispatchQueue::serial("test.text"),
                                  [&](const DataStreamRequest::Stream<std::string, Never>& s) {
                                      // The text handler's value is a string already, so its
                                      // address is passed directly.
                                      if (auto v = s.value()) note("text", &*v, nullptr, done[2]);
                                      if (auto end = s.completion()) note("text", nullptr, &end->error, done[2]);
                                  });
        r->resume();
        // Waits for all three handlers before looking at the map. An ASSERT failure here ends the
        // test.
        for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a second completion would come now
        std::lock_guard guard(lock);
        for (const auto& [who, o] : outcomes) {
            SCOPED_TRACE(who);
            EXPECT_EQ(o.completions, 1);
            EXPECT_FALSE(o.valueAfterCompletion);
            EXPECT_FALSE(o.error);
            // Only a body over 100 bytes is required to come in more than one piece. The short
            // second body may come in one.
            if (c.bytes.size() > 100) EXPECT_GT(o.pieces, 1u); // chunked: one piece a chunk at least
            // Compares sizes first, so a mismatch shows a short count before the long content
            // check below.
            EXPECT_EQ(o.joined.size(), (who == "text" ? c.text : c.bytes).size());
            // The text handler is checked against the decoded text, and the other two against the
            // raw bytes.
            EXPECT_TRUE(o.joined == (who == "text" ? c.text : c.bytes)) << o.joined;
        }

        // A second request for the same body, exported as an input stream with a 64-byte buffer.
        // Reads of 7 bytes never line up with the buffer or the chunks, so pieces are cut at every
        // offset.
        auto exported = streamRequest(session, request)->makeInputStream(64);
        exported->open();
        std::string read;
        std::uint8_t buffer[7];
        long n;
        while ((n = exported->read(buffer, sizeof buffer)) > 0) read.append(buffer, buffer + n);
        // 0 means the stream ended cleanly, not with an error.
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(read == c.bytes) << read.size() << " bytes read of " << c.bytes.size();
    }
}

TEST_F(EndToEnd, StreamValidationAndHeadHandler) {
    // The shared session starts the request when its first handler is added, so the validators set
    // before that apply to this request.
    auto r = streamRequest(session, get("/status/404"));
    // Empty callables check nothing; the default pair after them still does.
    r->validate(DataStreamRequest::Validation());
    r->validate(std::function<std::vector<std::string>()>());
    r->validate();
    std::promise<std::optional<DZError>> done;
    r->addStreamHandler(queue, [&](const DataStreamRequest::Stream<Data, Never>& s) {
        if (s.completion()) done.set_value(s.completion()->error);
    });
    // No timeout: the test waits for the completion for as long as it takes.
    const auto error = done.get_future().get();
    ASSERT_TRUE(error);
    // The default validation rejects 404, and the error carries the status code.
    EXPECT_EQ(error->responseCode(), 404);

    // A caller's validation that throws fails the stream with what it threw.
    auto throwing = streamRequest(session, get("/get"));
    // A stream validator takes two arguments and has no body to look at.
    throwing->validate([](const auto&, const auto&) -> ValidationResult { throw std::runtime_error("no"); });
    std::promise<std::optional<DZError>> throwingDone;
    throwing->addStreamHandler(queue, [&](const DataStreamRequest::Stream<Data, Never>& s) {
        if (s.completion()) throwingDone.set_value(s.completion()->error);
    });
    // The thrown exception becomes customValidationFailed, with the exception's text as the
    // underlying error's description.
    const auto thrown = throwingDone.get_future().get();
    ASSERT_TRUE(thrown);
    ASSERT_TRUE(thrown->responseValidationReason());
    EXPECT_EQ(thrown->responseValidationReason()->kind(), ValidationCase::customValidationFailed);
    EXPECT_EQ(thrown->underlyingError()->localizedDescription(), "no");

    // Cancelling at the response head: no body reaches the handler.
    auto cancelled = streamRequest(session, get("/bytes/1000"));
    auto chunks = std::make_shared<int>(0);
    // Answering cancel when the response head arrives stops the request before any body is
    // delivered.
    cancelled->setHTTPResponseHandler(queue, [](const auto&, auto answer) { answer(Request::ResponseDisposition::cancel); });
    std::promise<std::optional<DZError>> cancelledDone;
    cancelled->addStreamHandler(queue, [&, chunks](const DataStreamRequest::Stream<Data, Never>& s) {
        if (s.value()) ++*chunks;
        if (s.completion()) cancelledDone.set_value(s.completion()->error);
    });
    const auto cancelError = cancelledDone.get_future().get();
    ASSERT_TRUE(cancelError);
    EXPECT_TRUE(cancelError->isExplicitlyCancelledError());
    // The handler was never called with a value, only with the completion.
    EXPECT_EQ(*chunks, 0);
}

// A data request's response head: the handler is asked again on every
// attempt, each attempt's body starts afresh, and a cancel there ends the
// request as explicitly cancelled before any body is kept.
TEST_F(EndToEnd, HeadHandlerOfADataRequestOnEveryAttemptAndCancellingThere) {
    // Asks for a retry on the first failure only. The counter is atomic because retry() may be
    // called from the session's own threads.
    struct RetryOnce final : RequestInterceptor {
        std::atomic<int> asked{0};
        void retry(const std::shared_ptr<Request>&, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                   RetryCompletion completion) override {
            // The post-increment makes only the first call see 0. Two calls leave asked at 2.
            completion(asked++ == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
        }
    };
    auto retrier = std::make_shared<RetryOnce>();
    Session::Policies policies;
    policies.interceptor = retrier;
    // A session with the retrying interceptor. Its requests start immediately.
    auto retrying = Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, policies, {});
    // Random bytes are never JSON: the first attempt's failure asks for a retry.
    auto r = request(retrying, get("/bytes/64"));
    auto heads = std::make_shared<std::atomic<int>>(0);
    // Counts response heads. With a retry, the head handler is asked again on the second attempt.
    r->setHTTPResponseHandler(queue, [heads](const auto&) { ++*heads; });
    // JSON decoding fails on both attempts. The second failure is not retried, so that error is
    // the final result.
    const auto retried = await(json(r));
    EXPECT_TRUE(retried.error());
    EXPECT_EQ(retrier->asked, 2);
    EXPECT_EQ(*heads, 2);
    ASSERT_TRUE(retried.data);
    // Only the last attempt's 64 bytes are kept. Had the first attempt's body carried over, the
    // size would be 128.
    EXPECT_EQ(retried.data->size(), 64u);

    auto cancelled = request(session, get("/bytes/2048"));
    // Cancel at the response head, as in the stream test, but for a data request.
    cancelled->setHTTPResponseHandler(queue, [](const auto&, auto answer) { answer(Request::ResponseDisposition::cancel); });
    auto p = std::make_shared<std::promise<DataResponse<std::optional<Data>, DZError>>>();
    // A plain response handler gets the optional Data as it is. Being empty here shows no body was
    // kept.
    cancelled->addResponseHandler(queue, [p](const auto& response) { p->set_value(response); });
    const auto response = await(p->get_future());
    ASSERT_TRUE(response.error());
    EXPECT_TRUE(response.error()->isExplicitlyCancelledError());
    EXPECT_FALSE(response.data);
    EXPECT_TRUE(cancelled->isCancelled());
}

// The exported stream read to the end gives exactly the bytes served, while
// the reader's small buffer holds the transfer back; a body the server cuts
// off ends the stream with an error.
TEST_F(EndToEnd, InputStreamReadToTheEnd) {
    // 200000 bytes of noise. Read through a 1024-byte stream buffer, the reader's pace holds back
    // the transfer many times over.
    const Data expected = noise(200000);
    const ServedFile served("read-to-the-end", expected);

    // Reads with a 777-byte buffer, which lines up with neither the stream's buffer nor any chunk
    // size. It returns the bytes and the last read's result.
    auto readAll = [](std::shared_ptr<platform::InputStream> input) {
        input->open();
        Data received;
        std::uint8_t buffer[777];
        long n;
        while ((n = input->read(buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
        return std::make_pair(received, n);
    };
    auto streamed = streamRequest(session, served.request());
    // The stream is exported before any handler, and the request starts when exported.
    auto [bytes, last] = readAll(streamed->makeInputStream(1024));
    EXPECT_EQ(last, 0);
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);

    // The fault server here sends part of a body and then closes the connection. The path's first
    // number, 3000, is the number of bytes expected before the cut.
    URLRequest cut(URL::make(testpeers::url("fault.close_mid_body", "/3000/10000")));
    auto failing = streamRequest(session, cut);
    auto input = failing->makeInputStream(512);
    auto [partial, end] = readAll(input);
    // The read after the last byte returns -1, and the stream's status and error both show the
    // failure.
    EXPECT_EQ(end, -1);
    EXPECT_EQ(input->streamStatus(), platform::StreamStatus::error);
    // The stream's error is a DZError.
    EXPECT_TRUE(DZError::castFromError(input->streamError()));
    // Every byte that came before the connection was lost is read, then the error.
    EXPECT_EQ(partial.size(), 3000u);
    // Expects each received byte to be its index modulo 251. ASSERT stops at the first mismatch,
    // so a broken body logs one index instead of thousands.
    for (std::size_t i = 0; i < partial.size(); ++i) ASSERT_EQ(partial[i], i % 251) << i;
}

// A reader that falls behind pauses the transfer instead of letting the
// buffer grow with the body; reading on resumes it, and nothing is lost.
TEST_F(EndToEnd, SlowReaderPausesTheTransfer) {
    // A body large enough that loopback cannot deliver it before the pause lands.
    Data expected(32u << 20);
    // Index modulo 251 gives a pattern that does not repeat with any power-of-two period, so a
    // piece moved by a buffer-sized offset still shows as a mismatch.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i % 251);
    const ServedFile served("slow-reader", expected);

    auto streamed = streamRequest(session, served.request());
    // A 64 KiB buffer against a 32 MiB body (33554432 bytes): the buffer fills long before the
    // body ends, which is what makes the transfer pause.
    auto input = streamed->makeInputStream(64 * 1024);
    input->open();
    Data received;
    std::vector<std::uint8_t> buffer(16 * 1024);
    // One read starts the flow. The test then stops reading so the buffer fills.
    long n = input->read(buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);

    // Stop reading until the transfer has paused.
    EXPECT_TRUE(waitUntil([&] { return transferPaused(*streamed); }, std::chrono::seconds(10)));
    EXPECT_TRUE(streamed->isResumed()); // the request itself never left its state

    while ((n = input->read(buffer.data(), buffer.size())) > 0) received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A reader that gives up while the transfer is paused for it lets the
// transfer go on to its end instead of keeping it, and the request, paused
// for ever.
TEST_F(EndToEnd, AReaderThatStopsReadingLetsTheRequestFinish) {
    // 32 MiB of the byte 7. Only whether the request finishes matters here, not the content.
    const Data body(32u << 20, 7);
    const ServedFile served("abandoned-reader", body);

    auto streamed = streamRequest(session, served.request());
    auto input = streamed->makeInputStream(64 * 1024);
    input->open();
    std::vector<std::uint8_t> buffer(16 * 1024);
    ASSERT_GT(input->read(buffer.data(), buffer.size()), 0);

    // Waits until the transfer is held back for this reader before closing it.
    ASSERT_TRUE(waitUntil([&] { return transferPaused(*streamed); }, std::chrono::seconds(10)));

    // Closing the reader while paused must release the transfer. Otherwise isFinished() below
    // would never become true.
    input->close();
    EXPECT_TRUE(waitUntil([&] { return streamed->isFinished(); }, std::chrono::seconds(20)));
    // Finishing after the reader has gone is not an error.
    EXPECT_FALSE(streamed->error());
}

namespace {

// The transfer of a request paused for a lagging reader, with that reader
// having read its first bytes.
struct PausedForReader {
    // The stream request whose transfer is paused.
    std::shared_ptr<DataStreamRequest> request;
    // The exported stream that the transfer is paused for.
    std::shared_ptr<platform::InputStream> input;
    // The bytes read so far, which is the first read only.
    Data received;
};

// Reads `input` to its end onto `received`; answers the last read's result.
long readToEnd(platform::InputStream& input, Data& received) {
    // Reads 16 KiB at a time and appends each read. Callers check the result, 0 at a clean end and
    // negative on error.
    std::vector<std::uint8_t> buffer(16 * 1024);
    long n;
    while ((n = input.read(buffer.data(), buffer.size())) > 0)
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    return n;
}

PausedForReader pauseForReader(const std::shared_ptr<Session>& session, const URLRequest& request) {
    // The request starts when its body is exported on the next line.
    PausedForReader paused{streamRequest(session, request), nullptr, {}};
    paused.input = paused.request->makeInputStream(64 * 1024);
    paused.input->open();
    std::vector<std::uint8_t> buffer(16 * 1024);
    const long n = paused.input->read(buffer.data(), buffer.size());
    EXPECT_GT(n, 0);
    // Keeps the first read's bytes, so a caller that reads on can compare the whole body.
    if (n > 0) paused.received.assign(buffer.begin(), buffer.begin() + n);
    // Only a stream reader's small buffer and a large body make this true within 10 s. Every
    // caller serves 32 MiB.
    EXPECT_TRUE(waitUntil([&] { return transferPaused(*paused.request); }, std::chrono::seconds(10)));
    return paused;
}

} // namespace

// Exporting the body again while the transfer waits for the earlier reader
// hands the transfer to the new reader: it goes on, and the new stream reads
// to a clean end.
TEST_F(EndToEnd, ExportingAgainWhilePausedLetsTheNewReaderReadOn) {
    const ServedFile served("export-again-paused", Data(32u << 20, 3));
    auto paused = pauseForReader(session, served.request());

    // A second export of the same request while the transfer is paused for the first one.
    auto second = paused.request->makeInputStream(64 * 1024);
    second->open();
    // The new reader's buffer refills at once and holds the transfer back again,
    // so only reading shows that the transfer went on; a transfer still held
    // for the earlier reader would leave this read waiting for good.
    auto reading = std::async(std::launch::async, [&] {
        Data rest;
        const long last = readToEnd(*second, rest);
        return std::pair(last, rest.size());
    });
    const bool inTime = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Cancelling ends the stream, so the blocked read returns and reading.get() below cannot wait
    // for ever.
    if (!inTime) paused.request->cancel(); // ends the stream, and so the read
    // get() comes before the ASSERT so the thread is joined on every path.
    const auto [last, size] = reading.get();
    ASSERT_TRUE(inTime) << "the transfer stayed held back for the earlier reader";
    EXPECT_EQ(last, 0);
    // The new reader read something after the transfer went on.
    EXPECT_GT(size, 0u);
    EXPECT_TRUE(waitUntil([&] { return paused.request->isFinished(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(paused.request->error());
}

// A caller's suspend and resume of a request paused for its reader does not
// let the transfer run ahead of a reader that is still not reading: the body
// would otherwise pile up in memory.
TEST_F(EndToEnd, ResumingARequestPausedForItsReaderKeepsItHeldBack) {
    Data expected(32u << 20);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i % 251);
    const ServedFile served("resume-held-back", expected);
    auto paused = pauseForReader(session, served.request());

    // A caller's suspend and resume must not undo the pause held for the reader.
    paused.request->suspend();
    paused.request->resume();
    // Five seconds without finishing shows the transfer is still held back, since an unheld
    // loopback transfer of 32 MiB would likely be done by then.
    EXPECT_FALSE(waitUntil([&] { return paused.request->isFinished(); }, std::chrono::seconds(5)));

    // Reading on from the first read gives the rest, and the total must match the 32 MiB exactly.
    EXPECT_EQ(readToEnd(*paused.input, paused.received), 0);
    ASSERT_EQ(paused.received.size(), expected.size());
    EXPECT_TRUE(paused.received == expected);
}

// Stream handlers of every kind added from several threads while the body
// streams in, the request suspended, resumed and finally cancelled by others:
// each handler hears of the end exactly once, and no piece after it.
TEST_F(EndToEnd, StreamHandlersAddedFromManyThreadsWhileStreamingEachEndOnce) {
    // A line stream and a byte drip, each about a second or less of body.
    for (const char* path : {"/stream/40", "/drip?numbytes=40&duration=1&delay=0"}) {
        auto r = streamRequest(session, get(path));
        // Per added handler: how many completions it heard, and how many pieces came after the
        // first completion.
        struct Seen {
            std::atomic<int> completions{0};
            std::atomic<int> afterCompletion{0};
        };
        std::mutex seenMutex;
        std::vector<std::shared_ptr<Seen>> seen;
        // Registers a new record under the mutex, since four threads add records at once.
        auto track = [&] {
            auto s = std::make_shared<Seen>();
            std::lock_guard lock(seenMutex);
            seen.push_back(s);
            return s;
        };
        // A piece counts as late only after a completion has been recorded.
        auto note = [](const std::shared_ptr<Seen>& s, bool isCompletion) {
            if (isCompletion)
                s->completions += 1;
            else if (s->completions.load() > 0)
                s->afterCompletion += 1;
        };
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // Four threads, each cycling through the five actions. The offset t makes the threads
        // start on different actions.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    const auto s = track();
                    switch ((i + t) % 5) {
                    case 0:
                        r->addStreamHandler(queue, [s, note](const DataStreamRequest::Stream<Data, Never>& e) {
                            note(s, e.completion() != nullptr);
                        });
                        break;
                    case 1:
                        // A null queue here. The test requires this handler to hear its completion
                        // once, as with the others.
                        r->addStringStreamHandler(nullptr, [s, note](const DataStreamRequest::Stream<std::string, Never>& e) {
                            note(s, e.completion() != nullptr);
                        });
                        break;
                    case 2:
                        r->addSerializedStreamHandler(std::make_shared<const PassthroughStreamSerializer>(), queue,
                                                      [s, note](const DataStreamRequest::Stream<Data, DZError>& e) {
                                                          note(s, e.completion() != nullptr);
                                                      });
                        break;
                    case 3:
                        r->suspend();
                        // No handler is added, so the record is marked complete at once and the
                        // final wait does not hang on it.
                        r->resume();
                        s->completions = 1; // nothing to hear
                        break;
                    case 4:
                        (void)r->cURLDescription();
                        (void)r->tasks();
                        s->completions = 1;
                        break;
                    }
                    // A 2 ms pause between actions keeps the threads from spinning.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Cancels after 400 ms of adding, while the threads are still adding handlers, so some
        // handlers are added after the request has ended.
        r->cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Stops the threads 50 ms after the cancel, so each thread may still add handlers after
        // the end.
        stop = true;
        for (auto& t : threads) t.join();
        // Every handler must hear a completion, including those added after the cancel.
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(seenMutex);
                return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s->completions.load() >= 1; });
            },
            std::chrono::seconds(20)))
            << path;
        // Leaves 200 ms for a second completion or a late piece to arrive before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(seenMutex);
        for (const auto& s : seen) {
            EXPECT_EQ(s->completions.load(), 1) << path;
            EXPECT_EQ(s->afterCompletion.load(), 0) << path;
        }
    }
}

namespace {

// Keeps the decision on a redirect until told; the request's connection
// stays busy meanwhile.
class HeldRedirect final : public RedirectHandler {
public:
    // Holds the completion instead of answering, so the request waits on its redirect with its
    // connection still busy.
    void handleRedirect(const std::shared_ptr<platform::URLSessionTask>&, const URLRequest&,
                        const std::shared_ptr<const platform::HTTPURLResponse>&, Completion completion) override {
        std::lock_guard lock(mutex_);
        held_ = std::move(completion);
        // Set once only, since a second redirect on the same handler would throw on this promise.
        asked_.set_value();
    }
    std::future<void> asked() { return asked_.get_future(); }
    void refuse() {
        // The completion is taken out under the lock and then called outside it, so the callback
        // never runs while mutex_ is held.
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(held_);
        }
        // nullopt refuses the redirect, so the request ends with the 302 itself. A second call
        // finds held_ empty and does nothing.
        if (completion) completion(std::nullopt);
    }

private:
    // Guards held_, which handleRedirect and refuse may reach from different threads.
    std::mutex mutex_;
    Completion held_;
    std::promise<void> asked_;
};

} // namespace

// A server whose status line claims HTTP/2 over an HTTP/1.1 connection, plain
// or agreed by TLS, gives no answer, and must not make the client send other
// requests on a connection still busy with one: each of them would be given
// the answer meant for another request.
TEST_F(EndToEnd, AStatusLineClaimingHTTP2LeavesEveryRequestItsOwnAnswer) {
    // The TLS peer's certificate comes from the run's own authority.
    setenv("SSL_CERT_FILE", testpeers::url("ca_cert").c_str(), 1);
    // Clears the variable when the test's scope ends, including after an ASSERT returns early.
    struct Unset {
        ~Unset() { unsetenv("SSL_CERT_FILE"); }
    } unset;
    // Six rounds alternate plain and TLS (even and odd), and round / 2 numbers them 0 to 2 in the
    // trace.
    for (int round = 0; round < 6; ++round) {
        const std::string peer = round % 2 ? "fault.raw_reply_tls" : "fault.raw_reply";
        SCOPED_TRACE(peer + " " + std::to_string(round / 2));
        const auto raw = [&](const std::string& name) { return URLRequest(URL::make(testpeers::url(peer, "/" + name))); };
        // A new session each round, so no connection state carries over from the last round.
        auto s = Session::make(dz::ephemeralConfiguration());
        // A connection kept busy: its redirect waits for a decision.
        auto held = std::make_shared<HeldRedirect>();
        auto asked = held->asked();
        // This request's redirect is held open, which keeps its connection busy through the steps
        // below.
        auto busy = request(s, raw("big-redirect"));
        busy->setRedirectHandler(held);
        auto busyDone = data(busy);
        // Waits until the redirect is being held, so the connection is surely busy before the
        // other requests start.
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);

        const auto claimed = await(data(request(s, raw("claims-http2"))));
        ASSERT_FALSE(claimed.value());
        ASSERT_TRUE(claimed.error()->underlyingError());
        // The reply that claims HTTP/2 fails as a bad server response, not as a valid answer.
        EXPECT_EQ(claimed.error()->underlyingError()->code(), platform::URLError::Code::badServerResponse);

        std::vector<std::future<DataResponse<Data, DZError>>> others;
        // Even requests ask for one path and odd ones for another. Each body must match its own
        // path, so a reply delivered to the wrong request shows here.
        for (int i = 0; i < 4; ++i) others.push_back(data(request(s, raw(i % 2 ? "moved%20here" : "caf%C3%A9"))));
        for (int i = 0; i < 4; ++i) {
            const auto got = await(std::move(others[i]));
            ASSERT_TRUE(got.value()) << i << ": " << got.error()->localizedDescription();
            EXPECT_EQ(platform::stringFromData(*got.value()), i % 2 ? "space" : "utf8") << i;
        }
        // Releases the busy connection. The held request then ends with the redirect response
        // itself.
        held->refuse();
        const auto ended = await(std::move(busyDone));
        ASSERT_TRUE(ended.response);
        // A refused redirect leaves the 302 as the response.
        EXPECT_EQ(ended.response->statusCode(), 302);
    }
}

// Data and stream requests over HTTP/2, many at once on one session: each gets
// its own answer and validation, a stream its chunks in order, and the metrics
// name the protocol.
TEST_F(EndToEnd, DataAndStreamRequestsOverHTTP2EachGetTheirOwnAnswer) {
    // The TLS peers' certificates come from the run's own authority.
    setenv("SSL_CERT_FILE", testpeers::url("ca_cert").c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("SSL_CERT_FILE"); }
    } unset;
    // Builds a request to the peer named by key, at path.
    const auto h2 = [](const std::string& key, const std::string& path) { return URLRequest(URL::make(testpeers::url(key, path))); };
    auto s = Session::make(dz::ephemeralConfiguration());
    // Twenty-four echo requests at once on one session, so they share its HTTP/2 connections.
    constexpr int count = 24;
    std::vector<std::future<DataResponse<nlohmann::json, DZError>>> echoes;
    for (int i = 0; i < count; ++i) {
        // The query number i lets each response be matched to its own request.
        auto r = request(s, h2("httpbin_h2", "/get?i=" + std::to_string(i)));
        r->validate();
        echoes.push_back(json(r));
    }
    auto refused = request(s, h2("httpbin_h2", "/status/404"));
    refused->validate();
    auto refusedDone = data(refused);
    // A file served by nginx over HTTP/2, compared below with the same file read from disk.
    auto lines = data(request(s, h2("nginx_https_h2", testpeers::file("lines"))));

    auto stream = streamRequest(s, h2("httpbin_h2", "/stream/20"));
    stream->validate();
    auto streamed = std::make_shared<StreamOutcome>();
    std::promise<void> streamDone;
    // streamed is shared by value, and streamDone is captured by reference, which holds since the
    // test waits on it before its scope ends.
    stream->addStreamHandler(queue, [&, streamed](const DataStreamRequest::Stream<Data, Never>& e) {
        if (auto v = e.value()) streamed->chunks.emplace_back(v->begin(), v->end());
        if (e.completion()) {
            streamed->completion = *e.completion();
            streamDone.set_value();
        }
    });

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const auto got = await(std::move(echoes[i]));
        ASSERT_TRUE(got.value()) << got.error()->localizedDescription();
        EXPECT_EQ((*got.value())["args"]["i"], std::to_string(i));
        ASSERT_TRUE(got.metrics);
        // The last transaction is the one that produced the response. It must have used HTTP/2.
        EXPECT_EQ(got.metrics->transactionMetrics.back().networkProtocolName, "h2");
    }
    const auto notFound = await(std::move(refusedDone));
    ASSERT_TRUE(notFound.error());
    ASSERT_TRUE(notFound.error()->responseValidationReason());
    EXPECT_EQ(notFound.error()->responseValidationReason()->kind(), ValidationCase::unacceptableStatusCode);
    EXPECT_EQ(notFound.error()->responseCode(), 404);

    const auto file = await(std::move(lines));
    ASSERT_TRUE(file.value()) << file.error()->localizedDescription();
    std::ifstream in(testpeers::localFile("lines"), std::ios::binary);
    // Reads the whole local file into a string for the comparison.
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(platform::stringFromData(*file.value()) == expected) << file.value()->size();

    ASSERT_EQ(streamDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string body;
    for (const auto& c : streamed->chunks) body += c;
    int n = 0;
    // Splits the body at each newline: at starts each line and end is its newline. Each line must
    // be JSON whose id is its own index, so lines out of order or lost fail.
    for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1, ++n) {
        const auto line = nlohmann::json::parse(body.substr(at, end - at), nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << body.substr(at, end - at);
        EXPECT_EQ(line["id"], n);
    }
    // Exactly the 20 lines that /stream/20 sends.
    EXPECT_EQ(n, 20);
    ASSERT_TRUE(streamed->completion);
    EXPECT_FALSE(streamed->completion->error);
    ASSERT_TRUE(streamed->completion->metrics);
    EXPECT_EQ(streamed->completion->metrics->transactionMetrics.back().networkProtocolName, "h2");
}

// What a caller reads of a failure is its whole text, with the values of the
// exchange filled in: the status, the response's own media type, the
// acceptable types as sent (sorted), the encoding used and the type asked for.
TEST_F(EndToEnd, FailuresReadAsTheirTextsWithTheExchangesValues) {
    // Each case makes its own request and returns the failure's text, checked against expected.
    struct Case {
        const char* name;
        std::function<std::string()> run; // answers the failure's text
        std::string expected;
    };
    // Records a failure when there is no error, and returns a placeholder text so the comparison
    // still fails with something readable.
    const auto failureText = [](const auto& response) {
        EXPECT_TRUE(response.error());
        return response.error() ? response.error()->localizedDescription() : std::string("(no error)");
    };
    const std::vector<Case> cases = {
        {"status outside the default range",
         [&] {
             auto r = request(session, get("/status/404"));
             r->validate();
             return failureText(await(data(r)));
         },
         "Response status code was unacceptable: 404."},
        {"media type outside the given list",
         [&] {
             auto r = request(session, get("/get"));
             // The types are listed sorted in the text: image/png comes before text/html.
             r->validate(std::vector<std::string>{"text/html", "image/png"});
             return failureText(await(data(r)));
         },
         "Response Content-Type \"application/json\" does not match any acceptable types: image/png,text/html."},
        {"media type outside the Accept header, pieces as split",
         [&] {
             auto urlRequest = get("/html");
             // Split at the comma, the second piece keeps its leading space. Sorted, " text/plain"
             // comes first because a space sorts before 'a', which gives the two spaces after the
             // colon in the expected text.
             urlRequest.setValue("application/json, text/plain", "Accept");
             auto r = request(session, urlRequest);
             r->validate();
             return failureText(await(data(r)));
         },
         "Response Content-Type \"text/html\" does not match any acceptable types:  text/plain,application/json."},
        {"text not in the encoding asked for",
         [&] { return failureText(await(text(request(session, get("/base64/Y2Fmw6k=")), StringEncoding::ascii))); },
         "String could not be serialized with encoding: Western (ASCII)."},
        {"empty body where none is allowed",
         [&] { return failureText(await(data(request(session, get("/status/200"))))); },
         "Response could not be serialized, input data was nil or zero length."},
        {"empty body for a type without an empty value",
         [&] {
             // Echo has no empty value, so a 204 fails and the text names the type.
             auto p = std::make_shared<std::promise<DataResponse<Echo, DZError>>>();
             request(session, get("/status/204"))
                 ->addDecodableResponseHandler<Echo>(queue, nullptr, std::make_shared<JSONDecoder>(), kEmptyCodes,
                                                     kEmptyMethods,
                                                     [p](const auto& response) { p->set_value(response); });
             return failureText(await(p->get_future()));
         },
         "Empty response could not be serialized to type: Echo. Use Empty as the expected type for such responses."},
        {"cancelled by the caller",
         [&] {
             // A 10-second delay, so the cancel below lands well before any answer.
             auto r = request(session, get("/delay/10"));
             auto f = data(r);
             // Cancels right after the handler has started the request.
             r->cancel();
             return failureText(await(std::move(f)));
         },
         "Request explicitly cancelled."},
        {"nothing listens",
         [&] {
             // The case relies on nothing listening at that address and port, which gives a
             // connection failure.
             URLRequest refused(URL::make("http://127.0.0.1:9/"));
             return failureText(await(data(request(session, refused))));
         },
         "URLSessionTask failed with error: " +
             platform::URLError::localizedDescription(platform::URLError::cannotConnectToHost)},
    };
    // Each case runs under its name, so a wrong text names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}
