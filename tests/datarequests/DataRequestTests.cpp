#include "RequestHarness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

using namespace dz;
using namespace harness;
using platform::HTTPURLResponse;
using platform::URL;

namespace {

// Plays the session for retry questions: answers from a script, records what
// it was asked, and on a retry starts a new attempt with `nextBody`.
class ScriptedDelegate final : public RequestDelegate {
public:
    std::deque<RetryResult> answers;
    std::atomic<int> questions{0};
    std::atomic<int> retries{0};
    std::function<void(const std::shared_ptr<Request>&)> onRetry;
    std::function<void()> onQuestion;

    platform::URLSessionConfiguration sessionConfiguration() const override { return {}; }
    bool startImmediately() const override { return false; }
    void cleanup(const std::shared_ptr<Request>&) override {}
    void retryResult(const std::shared_ptr<Request>& request, const DZError&,
                     std::function<void(RetryResult)> completion) override {
        ++questions;
        if (onQuestion) onQuestion();
        RetryResult answer = RetryResult::doNotRetry();
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        request->underlyingQueue()->async([completion, answer] { completion(answer); });
    }
    void retryRequest(const std::shared_ptr<Request>& request, std::optional<double>) override {
        ++retries;
        request->underlyingQueue()->async([this, request] {
            request->prepareForRetry();
            if (onRetry) onRetry(request);
        });
    }
};

// A serializer that fails while the body is "bad" and counts its runs.
struct BodyMustBeGood final : DataResponseSerializerProtocol<std::string> {
    mutable std::atomic<int> runs{0};
    Serialized<std::string> serialize(const std::optional<platform::URLRequest>&, const HTTPResponsePtr&,
                                      const std::optional<Data>& data, const ErrorPtr& error) const override {
        ++runs;
        if (error) return tl::unexpected(error);
        const std::string body = data ? std::string(data->begin(), data->end()) : "";
        if (body != "good") return tl::unexpected(platform::makeError("test.body", 1, "body was " + body));
        return body;
    }
};

void finish(const std::shared_ptr<Request>& request) {
    onQueue(request->underlyingQueue(), [&] { request->finish(); });
}

} // namespace

TEST(DataRequest, BufferStartsAtTheFirstChunkEvenAnEmptyOne) {
    Queues q;
    auto request = makeData(q);
    EXPECT_FALSE(request->data());
    request->appendReceivedData({});
    ASSERT_TRUE(request->data());
    EXPECT_TRUE(request->data()->empty());
    request->appendReceivedData(bytes("ab"));
    request->appendReceivedData({});
    request->appendReceivedData(bytes("c"));
    EXPECT_EQ(request->data(), bytes("abc"));
    // Without a task the total is unknown; the completed count mirrors the buffer.
    EXPECT_EQ(request->downloadProgress()->totalUnitCount(), -1);
    EXPECT_EQ(request->downloadProgress()->completedUnitCount(), 3);
    onQueue(q.root, [&] { request->reset(); });
    EXPECT_FALSE(request->data());
}

// A handler given as an empty callable is nobody to tell; the handlers
// after it still run, and nothing stops the process.
TEST(DataRequest, EmptyResponseHandlersAreToldNothing) {
    Queues q;
    auto request = makeData(q);
    request->appendReceivedData(bytes("abc"));
    Latch ran(2);
    request->addResponseHandler(q.root, nullptr);
    request->addResponseHandler(q.root, [&](const auto&) { ran.countDown(); });
    request->addStringResponseHandler(q.root, nullptr, std::nullopt, {}, {}, nullptr);
    request->addStringResponseHandler(q.root, nullptr, std::nullopt, {}, {}, [&](const auto&) { ran.countDown(); });
    finish(request);
    EXPECT_TRUE(ran.wait(std::chrono::seconds(5)));
    drain(q.serialization);
    drain(q.root);
}

// A caller who names no queue (a null one) gets the default of every call
// that takes one: the handler runs on the main queue, and nothing stops the
// process when the work is dispatched.
TEST(DataRequest, HandlersGivenNoQueueRunOnTheMainQueue) {
    using Register = std::function<void(const std::shared_ptr<DataRequest>&, std::function<void()> ran)>;
    const auto onMain = [](const std::function<void()>& ran) {
        EXPECT_TRUE(platform::DispatchQueue::main()->isCurrent());
        ran();
    };
    const std::vector<std::pair<const char*, Register>> cases = {
        {"plain response", [&](auto r, auto ran) { r->addResponseHandler(nullptr, [=](const auto&) { onMain(ran); }); }},
        {"serialized response",
         [&](auto r, auto ran) {
             r->template responseWithDataSerializer<DataResponseSerializer>(
                 nullptr, std::make_shared<const DataResponseSerializer>(), [=](const auto&) { onMain(ran); });
         }},
        {"string response",
         [&](auto r, auto ran) {
             r->addStringResponseHandler(nullptr, nullptr, std::nullopt, {}, {}, [=](const auto&) { onMain(ran); });
         }},
        {"response head",
         [&](auto r, auto ran) {
             r->setHTTPResponseHandler(nullptr, DataRequest::PlainResponseHandler([=](const auto&) { onMain(ran); }));
         }},
        {"URL request", [&](auto r, auto ran) { r->setURLRequestHandler(nullptr, [=](const auto&) { onMain(ran); }); }},
        {"cURL description",
         [&](auto r, auto ran) { r->registerCURLHandler(nullptr, [=](const auto&) { onMain(ran); }); }},
    };
    for (const auto& [name, registerHandler] : cases) {
        SCOPED_TRACE(name);
        Queues q;
        auto request = makeData(q);
        Latch ran(1);
        registerHandler(request, [&] { ran.countDown(); });
        onQueue(q.root, [&] {
            request->didCreateURLRequest(platform::URLRequest(URL::make("http://127.0.0.1/")));
        });
        request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200), [](auto) {});
        request->appendReceivedData(bytes("abc"));
        finish(request);
        EXPECT_TRUE(ran.wait(std::chrono::seconds(5)));
        drain(q.serialization);
        drain(q.root);
        drain(platform::DispatchQueue::main());
    }
}

// A handler added from another thread while the request finishes runs
// exactly once: the finishing pass must not clear it away unseen. The request
// below adds it at the worst moment, right after the pass found no serializer
// left, as a caller racing the finish would.
TEST(DataRequest, HandlerAddedWhileTheRequestFinishesRunsOnce) {
    class RacedRequest final : public DataRequest {
    public:
        using DataRequest::DataRequest;
        std::function<void()> onEmpty;
        Work nextResponseSerializer() override {
            auto next = DataRequest::nextResponseSerializer();
            if (!next && onEmpty) std::exchange(onEmpty, nullptr)();
            return next;
        }
    };
    Queues q;
    auto request = std::make_shared<RacedRequest>(platform::UUID(), nullptr, q.root, q.serialization, nullptr,
                                                  nullptr, std::weak_ptr<RequestDelegate>());
    std::atomic<int> runs{0};
    Latch ran(1);
    request->onEmpty = [&] {
        request->addResponseHandler(q.root, [&](const auto&) {
            ++runs;
            ran.countDown();
        });
    };
    finish(request);
    EXPECT_TRUE(ran.wait(std::chrono::seconds(5)));
    drain(q.serialization);
    drain(q.root);
    EXPECT_EQ(runs.load(), 1);
}

// A cancel that finds the task ended finishes the request at once, while the
// last pieces of the body may still be on their way from the session. Such a
// piece comes after the end: a handler added later is served the body the
// earlier ones had, and the progress stays where it ended.
TEST(DataRequest, APieceArrivingAfterACancelThatFoundTheTaskEndedLeavesTheBodyAsItEnded) {
    Queues q;
    auto request = makeData(q);
    const auto task = std::make_shared<EndedTask>();
    onQueue(q.root, [&] {
        request->didCreateTask(task);
        request->appendReceivedData(bytes("body"));
    });
    auto dataOfNextResponse = [&] {
        std::promise<std::optional<Data>> seen;
        request->addResponseHandler(q.root, [&](const auto& response) { seen.set_value(response.data); });
        return seen.get_future().get();
    };
    request->cancel();
    EXPECT_EQ(dataOfNextResponse(), bytes("body"));

    onQueue(q.root, [&] {
        request->appendReceivedData(bytes("late"));
        request->didCompleteTask(task, std::nullopt);
    });
    EXPECT_EQ(dataOfNextResponse(), bytes("body"));
    EXPECT_EQ(request->data(), bytes("body"));
    EXPECT_EQ(request->downloadProgress()->completedUnitCount(), 4);
    EXPECT_TRUE(request->error()->isExplicitlyCancelledError());
}

TEST(DataRequest, ResponseHeadWithoutAHandlerIsAllowedOnTheUnderlyingQueue) {
    Queues q;
    auto request = makeData(q);
    std::promise<Request::ResponseDisposition> told;
    request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200),
                                [&](Request::ResponseDisposition d) {
                                    EXPECT_TRUE(q.root->isCurrent());
                                    told.set_value(d);
                                });
    EXPECT_EQ(told.get_future().get(), Request::ResponseDisposition::allow);
    EXPECT_FALSE(request->isCancelled());
}

// A response-head handler that answers more than once: the first answer
// decides, for the platform and for the request alike. A later cancel must not
// mark a request cancelled whose task the platform lets run on to its end.
TEST(DataRequest, OnlyTheFirstAnswerToTheResponseHeadCounts) {
    using D = Request::ResponseDisposition;
    for (const auto& answers : {std::vector<D>{D::allow, D::cancel}, std::vector<D>{D::cancel, D::allow},
                                std::vector<D>{D::cancel, D::cancel}}) {
        SCOPED_TRACE(answers.front() == D::allow ? "allow first" : "cancel first");
        Queues q;
        auto request = makeData(q);
        request->setHTTPResponseHandler(q.root, [&](const auto&, auto answer) {
            for (const auto a : answers) answer(a);
        });
        Log<D> told;
        request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200),
                                    [&](D d) { told.add(d); });
        drain(q.root);
        drain(q.root);
        EXPECT_EQ(told.items(), std::vector<D>{answers.front()});
        EXPECT_EQ(request->isCancelled(), answers.front() == D::cancel);
        EXPECT_EQ(request->error().has_value(), answers.front() == D::cancel);
    }
}

// Registering a second handler replaces the first; a plain handler answers allow.
TEST(DataRequest, PlainResponseHandlerReplacesTheEarlierOneAndAllows) {
    Queues q;
    auto request = makeData(q);
    std::atomic<int> first{0}, second{0};
    request->setHTTPResponseHandler(q.root, [&](const auto&, auto answer) {
        ++first;
        answer(Request::ResponseDisposition::cancel);
    });
    request->setHTTPResponseHandler(q.root, DataRequest::PlainResponseHandler([&](const auto&) { ++second; }));
    std::promise<Request::ResponseDisposition> told;
    request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200),
                                [&](Request::ResponseDisposition d) { told.set_value(d); });
    EXPECT_EQ(told.get_future().get(), Request::ResponseDisposition::allow);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// Response-head handlers given as empty callables answer as no handler does:
// the response is allowed and the request goes on.
TEST(DataRequest, EmptyResponseHeadHandlersAllow) {
    using D = Request::ResponseDisposition;
    const std::vector<std::pair<const char*, std::function<void(const std::shared_ptr<DataRequest>&, Queues&)>>> cases = {
        {"plain", [](auto r, Queues& q) { r->setHTTPResponseHandler(q.root, DataRequest::PlainResponseHandler()); }},
        {"with an answer",
         [](auto r, Queues& q) { r->setHTTPResponseHandler(q.root, DataRequest::DispositionHandler()); }},
    };
    for (const auto& [name, registerEmpty] : cases) {
        SCOPED_TRACE(name);
        Queues q;
        auto request = makeData(q);
        registerEmpty(request, q);
        std::promise<D> told;
        request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200),
                                    [&](D d) { told.set_value(d); });
        EXPECT_EQ(told.get_future().get(), D::allow);
        EXPECT_FALSE(request->isCancelled());
    }
}

// The head asked about with an empty completion has nobody to answer: the
// handler, when there is one, still sees it, and nothing stops the process.
TEST(DataRequest, AResponseHeadAskedWithAnEmptyCompletionAnswersNobody) {
    for (const bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with a handler" : "without a handler");
        Queues q;
        auto request = makeData(q);
        std::atomic<int> seen{0};
        if (withHandler)
            request->setHTTPResponseHandler(q.root, DataRequest::PlainResponseHandler([&](const auto&) { ++seen; }));
        request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200), nullptr);
        drain(q.root);
        drain(q.root);
        EXPECT_EQ(seen.load(), withHandler ? 1 : 0);
        EXPECT_FALSE(request->isCancelled());
    }
}

// Both records are built before either handler runs; a failed request gives
// the plain handler its error and no data.
TEST(DataRequest, HandlersRunAfterEveryRecordOfThePassIsBuilt) {
    Queues q;
    auto request = makeData(q);
    request->setError(DZError::sessionTaskFailed(platform::makeError("test.net", 2, "refused")));
    Log<std::string> order;
    Latch done(2);
    auto handlerQueue = platform::DispatchQueue::make("test.handlers");
    request->addResponseHandler(handlerQueue, [&](const DataResponse<std::optional<Data>, DZError>& r) {
        order.add("plain");
        EXPECT_FALSE(r.data);
        ASSERT_TRUE(r.error());
        EXPECT_TRUE(r.error()->isSessionTaskError());
        EXPECT_EQ(r.serializationDuration, 0);
        done.countDown();
    });
    request->addDataResponseHandler(handlerQueue, nullptr, {204, 205}, {HTTPMethod::head()},
                                    [&](const DataResponse<Data, DZError>& r) {
                                        order.add("data");
                                        // The request's error comes back unchanged.
                                        ASSERT_TRUE(r.error());
                                        EXPECT_TRUE(r.error()->isSessionTaskError());
                                        done.countDown();
                                    });
    finish(request);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order.items(), (std::vector<std::string>{"plain", "data"}));

    // A handler added after the finish is served from the stored state.
    Latch late(1);
    request->addResponseHandler(handlerQueue, [&](const auto& r) {
        EXPECT_TRUE(r.error());
        late.countDown();
    });
    ASSERT_TRUE(late.wait());
}

// Data handlers on one request with an empty body, each with its own
// empty-body settings: each follows its own, whether it takes the defaults
// (which handlers may share) or not.
TEST(DataRequest, EachDataHandlerAppliesItsOwnEmptyBodySettings) {
    struct Case {
        const char* name;
        std::string method;
        EmptyRequestMethods methods;
        bool acceptsEmpty;
    };
    const auto defaults = ResponseSerializerSettings::defaultEmptyRequestMethods();
    const std::vector<Case> cases = {
        {"GET, defaults", "GET", defaults, false},
        {"GET, GET allowed", "GET", {HTTPMethod::get()}, true},
        {"GET, nothing allowed", "GET", {}, false},
        {"HEAD, defaults", "HEAD", defaults, true},
        {"HEAD, GET allowed", "HEAD", {HTTPMethod::get()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queues q;
        auto request = makeData(q);
        platform::URLRequest urlRequest(URL::make("http://example.invalid/empty"));
        urlRequest.setHTTPMethod(c.method);
        onQueue(q.root, [&] { request->didCreateInitialURLRequest(urlRequest); });
        // A handler that takes the defaults beside the one under test.
        Latch done(2);
        std::atomic<bool> defaultSucceeded{false}, succeeded{false};
        auto handlerQueue = platform::DispatchQueue::serial("test.handlers");
        request->addDataResponseHandler(handlerQueue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                        defaults, [&](const DataResponse<Data, DZError>& r) {
                                            defaultSucceeded = r.value().has_value();
                                            done.countDown();
                                        });
        request->addDataResponseHandler(handlerQueue, nullptr, {204, 205}, c.methods,
                                        [&](const DataResponse<Data, DZError>& r) {
                                            succeeded = r.value().has_value();
                                            if (r.error()) {
                                                EXPECT_TRUE(r.error()->isResponseSerializationError());
                                            }
                                            done.countDown();
                                        });
        finish(request);
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(defaultSucceeded.load(), c.method == "HEAD");
        EXPECT_EQ(succeeded.load(), c.acceptsEmpty);
    }
}

// Two serializing handlers that both fail: the first is not retried, the
// second is; neither runs until the new attempt, then each runs once with
// the final attempt's body.
TEST(DataRequest, RetriedRequestCallsEachHandlerOnceWithTheFinalAttempt) {
    Queues q;
    auto delegate = std::make_shared<ScriptedDelegate>();
    delegate->answers = {RetryResult::doNotRetry(), RetryResult::retry()};
    auto request = makeData(q, delegate);
    delegate->onRetry = [](const std::shared_ptr<Request>& r) {
        auto data = std::static_pointer_cast<DataRequest>(r);
        data->appendReceivedData(bytes("good"));
        r->finish();
    };
    request->appendReceivedData(bytes("bad"));
    auto serializer = std::make_shared<const BodyMustBeGood>();
    Log<std::string> results;
    Latch done(2);
    auto handlerQueue = platform::DispatchQueue::make("test.handlers");
    for (int i = 0; i < 2; ++i)
        request->responseWithDataSerializer<BodyMustBeGood>(
            handlerQueue, serializer, [&](const DataResponse<std::string, DZError>& r) {
                results.add(r.value() ? *r.value() : "failure");
                done.countDown();
            });
    finish(request);
    ASSERT_TRUE(done.wait());
    drain(q.root);
    EXPECT_EQ(results.items(), (std::vector<std::string>{"good", "good"}));
    EXPECT_EQ(delegate->questions, 2);
    EXPECT_EQ(delegate->retries, 1);
    EXPECT_EQ(serializer->runs, 4);
}

// A cancelled request is never offered for retry; a foreign serializer error
// is wrapped as customSerializationFailed.
TEST(DataRequest, CancelledRequestIsNotOfferedForRetry) {
    Queues q;
    auto delegate = std::make_shared<ScriptedDelegate>();
    auto request = makeData(q, delegate);
    request->appendReceivedData(bytes("bad"));
    request->cancel();
    drain(q.root);
    Latch done(1);
    request->responseWithDataSerializer<BodyMustBeGood>(
        q.root, std::make_shared<const BodyMustBeGood>(), [&](const DataResponse<std::string, DZError>& r) {
            ASSERT_TRUE(r.error());
            done.countDown();
        });
    finish(request);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(delegate->questions, 0);
}

// A serializer of the caller's that throws instead of returning its failure
// fails its own response like one that returns it: a DZError as it is, any
// other error as customSerializationFailed. The process goes on.
TEST(DataRequest, AThrowingOrMissingSerializerFailsItsResponse) {
    struct Throwing final : DataResponseSerializerProtocol<std::string> {
        std::function<void()> raise;
        Serialized<std::string> serialize(const std::optional<platform::URLRequest>&, const HTTPResponsePtr&,
                                          const std::optional<Data>&, const ErrorPtr&) const override {
            raise();
            return "unreached";
        }
    };
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::function<void(const DZError&)> check;
    };
    const auto customFailureSaying = [](std::string text) {
        return [text](const DZError& e) {
            ASSERT_TRUE(e.responseSerializationReason());
            EXPECT_EQ(e.responseSerializationReason()->kind(),
                      DZError::ResponseSerializationFailureReason::Case::customSerializationFailed);
            ASSERT_TRUE(e.underlyingError());
            EXPECT_EQ(e.underlyingError()->localizedDescription(), text);
        };
    };
    const std::vector<Case> cases = {
        {"a standard exception", [] { throw std::runtime_error("no luck"); }, customFailureSaying("no luck")},
        {"a DZError", [] { throw DZError::explicitlyCancelled(); },
         [](const DZError& e) { EXPECT_TRUE(e.isExplicitlyCancelledError()); }},
        // A serializer left out (null) has nothing to run and fails the same way.
        {"no serializer", nullptr, customFailureSaying("No serializer was given.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queues q;
        auto request = makeData(q);
        request->appendReceivedData(bytes("body"));
        std::shared_ptr<Throwing> serializer;
        if (c.raise) {
            serializer = std::make_shared<Throwing>();
            serializer->raise = c.raise;
        }
        std::promise<std::optional<DZError>> seen;
        request->responseWithDataSerializer<Throwing>(
            q.root, serializer, [&](const DataResponse<std::string, DZError>& r) { seen.set_value(r.error()); });
        finish(request);
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto error = future.get();
        ASSERT_TRUE(error);
        c.check(*error);
    }
}

TEST(DataRequest, DoNotRetryWithErrorReplacesTheFailure) {
    Queues q;
    auto delegate = std::make_shared<ScriptedDelegate>();
    delegate->answers = {RetryResult::doNotRetryWithError(DZError::explicitlyCancelled().asErrorPtr())};
    auto request = makeData(q, delegate);
    request->appendReceivedData(bytes("bad"));
    std::promise<std::optional<DZError>> seen;
    request->responseWithDataSerializer<BodyMustBeGood>(
        q.root, std::make_shared<const BodyMustBeGood>(),
        [&](const DataResponse<std::string, DZError>& r) { seen.set_value(r.error()); });
    finish(request);
    const auto error = seen.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isExplicitlyCancelledError());
}

// The monitor hears of each record as it is built: the plain one, then the
// serialized one before the session is asked about its failure; the handlers
// run only after both.
TEST(DataRequest, MonitorHearsOfEachRecordBeforeItsRetryQuestion) {
    Queues q;
    Log<std::string> order;
    auto delegate = std::make_shared<ScriptedDelegate>();
    delegate->onQuestion = [&] { order.add("retry question"); };
    auto request = makeData(q, delegate, std::make_shared<ParseReports>(order));
    request->appendReceivedData(bytes("bad"));
    Latch done(2);
    request->addResponseHandler(q.root, [&](const auto&) {
        order.add("plain handler");
        done.countDown();
    });
    request->responseWithDataSerializer<BodyMustBeGood>(q.root, std::make_shared<const BodyMustBeGood>(),
                                                        [&](const auto&) {
                                                            order.add("text handler");
                                                            done.countDown();
                                                        });
    finish(request);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order.items(), (std::vector<std::string>{"parsed data", "parsed text", "retry question", "plain handler",
                                                       "text handler"}));
}

TEST(DataRequestDeathTest, DoNotRetryWithAForeignErrorStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Queues q;
            auto delegate = std::make_shared<ScriptedDelegate>();
            delegate->answers = {RetryResult::doNotRetryWithError(platform::makeError("test", 1, "foreign"))};
            auto request = makeData(q, delegate);
            request->appendReceivedData(bytes("bad"));
            Latch never(1);
            request->responseWithDataSerializer<BodyMustBeGood>(q.root, std::make_shared<const BodyMustBeGood>(),
                                                                [&](const auto&) { never.countDown(); });
            finish(request);
            never.wait(std::chrono::seconds(5));
        },
        "Received retryError was not already DZError");
}
