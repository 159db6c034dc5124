// The retry policy, the authentication interceptor, caller-written interceptors
// and the cached-response handler in a real session
// against the local httpbin peer.
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/AuthenticationInterceptor.hpp"
#include "net/policies/CachedResponseHandler.hpp"
#include "net/policies/ClosureEventMonitor.hpp"
#include "net/policies/RetryPolicy.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <future>
#include <stdexcept>
#include <thread>

using namespace dz;
using platform::URLRequest;
using ValidationCase = DZError::ResponseValidationFailureReason::Case;

namespace {

URLRequest httpbin(const std::string& path, const std::string& method = "GET") {
    URLRequest r(platform::URL::make(testpeers::url("httpbin", path)));
    r.setHTTPMethod(method);
    return r;
}

// Counts what the session reports about retries and tasks.
struct Observed {
    std::atomic<int> retrying{0};
    std::atomic<int> tasks{0};
    std::shared_ptr<ClosureEventMonitor> monitor =
        std::make_shared<ClosureEventMonitor>(platform::DispatchQueue::serial("test.policies.monitor"));
    Observed() {
        monitor->callbacks.requestIsRetrying = [this](const auto&) { ++retrying; };
        monitor->callbacks.requestDidCreateTask = [this](const auto&, const auto&) { ++tasks; };
    }
    void settle() const { monitor->queue()->sync([] {}); }
};

std::shared_ptr<Session> sessionWith(std::shared_ptr<RequestInterceptor> interceptor, EventMonitorPtr monitor) {
    Session::Policies policies;
    policies.interceptor = std::move(interceptor);
    return Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, policies,
                         std::vector<EventMonitorPtr>{std::move(monitor)});
}
std::shared_ptr<Session> sessionWith(std::shared_ptr<RequestInterceptor> interceptor, const Observed& observed) {
    return sessionWith(std::move(interceptor), observed.monitor);
}

// The request's data response, once its handler has it.
std::future<DataResponse<platform::Data, DZError>> responseOf(const std::shared_ptr<DataRequest>& request) {
    auto done = std::make_shared<std::promise<DataResponse<platform::Data, DZError>>>();
    request->addDataResponseHandler(
        platform::DispatchQueue::serial("test.policies.handler"), nullptr,
        ResponseSerializerSettings::defaultEmptyResponseCodes(), ResponseSerializerSettings::defaultEmptyRequestMethods(),
        [done](const auto& response) { done->set_value(response); });
    return done->get_future();
}

DataResponse<platform::Data, DZError> fetch(const std::shared_ptr<DataRequest>& request) {
    auto future = responseOf(request->validate());
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

TEST(RetryPolicyEndToEnd, UnavailableServiceIsRetriedUpToTheLimitThenGivesUp) {
    TESTPEERS_REQUIRE();
    Observed observed;
    auto session = sessionWith(makeRetryPolicy(2, 2, 0.05, RetryPolicy::defaultRetryableHTTPMethods(),
                                               RetryPolicy::defaultRetryableHTTPStatusCodes(),
                                               RetryPolicy::defaultRetryableURLErrorCodes()),
                               observed);
    auto get = request(session, httpbin("/status/503"));
    auto response = fetch(get);
    ASSERT_TRUE(response.error());
    ASSERT_TRUE(response.error()->responseValidationReason());
    EXPECT_EQ(response.error()->responseValidationReason()->kind(), ValidationCase::unacceptableStatusCode);
    EXPECT_EQ(response.response->statusCode(), 503);
    EXPECT_EQ(get->retryCount(), 2);
    observed.settle();
    EXPECT_EQ(observed.retrying, 2);
    EXPECT_EQ(observed.tasks, 3);

    // POST is not safe to repeat.
    auto post = request(session, httpbin("/status/503", "POST"));
    EXPECT_TRUE(fetch(post).error());
    EXPECT_EQ(post->retryCount(), 0);
}

// Keeps the bodies of the serialized responses it is told of.
class ParsedBodies final : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
    void requestDidParseSerializedResponse(const std::shared_ptr<DataRequest>&, const std::any& response) override {
        if (const auto* r = std::any_cast<DataResponse<platform::Data, DZError>>(&response)) {
            const auto body = r->value();
            bodies.push_back(body ? std::string(body->begin(), body->end()) : "(failed)");
        }
    }
    std::vector<std::string> bodies; // on the queue only

private:
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.policies.parsed");
};

TEST(EventMonitorEndToEnd, SerializedResponsesReachAMonitorThatTakesThem) {
    TESTPEERS_REQUIRE();
    auto monitor = std::make_shared<ParsedBodies>();
    auto session = sessionWith(nullptr, monitor);
    auto response = fetch(request(session, httpbin("/base64/aGVsbG8=")));
    ASSERT_TRUE(response.value());
    std::vector<std::string> bodies;
    for (int i = 0; i < 200 && bodies.empty(); ++i) {
        monitor->queue()->sync([&] { bodies = monitor->bodies; });
        if (bodies.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(bodies, std::vector<std::string>{"hello"});
}

struct Bearer {
    std::string token;  // empty: revoked, the request goes out unsigned
    bool expired = false;
    bool needsRefresh() const { return expired; }
};

// Signs for httpbin's /bearer and refreshes on another thread.
class BearerAuthenticator {
public:
    using Credential = Bearer;
    std::atomic<int> refreshes{0};
    // Refreshed tokens come back already expired (as with a skewed clock).
    std::atomic<bool> issuesExpired{false};

    void apply(const Bearer& credential, URLRequest& request) {
        if (!credential.token.empty()) request.setValue("Bearer " + credential.token, "Authorization");
    }
    void refresh(const Bearer&, const std::shared_ptr<Session>&,
                 std::function<void(platform::Result<Bearer, platform::ErrorPtr>)> done) {
        const int n = ++refreshes;
        refresher_->asyncAfter(std::chrono::milliseconds(10), [done, n, expired = issuesExpired.load()] {
            done(platform::Result<Bearer, platform::ErrorPtr>::success(Bearer{"fresh" + std::to_string(n), expired}));
        });
    }
    bool requestFailedForAuthentication(const URLRequest&, const platform::HTTPURLResponse& response,
                                        const platform::ErrorPtr&) {
        return response.statusCode() == 401;
    }
    bool requestUsesCredential(const URLRequest& request, const Bearer& credential) {
        const auto header = request.value("Authorization");
        return credential.token.empty() ? !header : header == "Bearer " + credential.token;
    }

private:
    platform::DispatchQueuePtr refresher_ = platform::DispatchQueue::serial("test.policies.refresher");
};

TEST(AuthenticationEndToEnd, RejectedAndExpiredCredentialsAreRefreshedAndTheRequestSucceeds) {
    TESTPEERS_REQUIRE();
    struct Case {
        const char* name;
        Bearer initial;
        std::int64_t retries;  // a rejected request goes out again
    };
    const std::vector<Case> cases = {
        {"revoked: the server answers 401", Bearer{""}, 1},
        {"expired before it is used", Bearer{"old", true}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Observed observed;
        auto authenticator = std::make_shared<BearerAuthenticator>();
        auto interceptor = std::make_shared<AuthenticationInterceptor<BearerAuthenticator>>(authenticator, c.initial);
        auto session = sessionWith(interceptor, observed);
        auto bearer = request(session, httpbin("/bearer"));
        auto response = fetch(bearer);
        ASSERT_FALSE(response.error()) << response.error()->localizedDescription();
        const auto data = response.value().value();
        auto body = nlohmann::json::parse(data.begin(), data.end());
        EXPECT_EQ(body["token"], "fresh1");
        EXPECT_EQ(authenticator->refreshes, 1);
        EXPECT_EQ(bearer->retryCount(), c.retries);
        EXPECT_EQ(interceptor->credential()->token, "fresh1");
    }
}

TEST(AuthenticationEndToEnd, MissingCredentialFailsTheAdaptationWithoutSending) {
    TESTPEERS_REQUIRE();
    Observed observed;
    auto interceptor = std::make_shared<AuthenticationInterceptor<BearerAuthenticator>>(
        std::make_shared<BearerAuthenticator>());
    auto session = sessionWith(interceptor, observed);
    auto response = fetch(request(session, httpbin("/bearer")));
    ASSERT_TRUE(response.error());
    EXPECT_TRUE(response.error()->isRequestAdaptationError());
    auto reason = platform::errorAs<AuthenticationError>(response.error()->underlyingError());
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), AuthenticationError::Case::missingCredential);
    observed.settle();
    EXPECT_EQ(observed.tasks, 0);
}

// The server keeps rejecting and every refreshed token comes back expired:
// once the refresh window is full the request ends with that refusal, instead
// of being retried without end against the first attempt's 401.
TEST(AuthenticationEndToEnd, ARefusedRefreshAfterARejectionEndsTheRequest) {
    TESTPEERS_REQUIRE();
    Observed observed;
    auto authenticator = std::make_shared<BearerAuthenticator>();
    authenticator->issuesExpired = true;
    using Interceptor = AuthenticationInterceptor<BearerAuthenticator>;
    auto interceptor = std::make_shared<Interceptor>(authenticator, Bearer{"rejected"}, Interceptor::RefreshWindow{30, 3});
    auto session = sessionWith(interceptor, observed);
    auto rejected = request(session, httpbin("/status/401"));
    auto future = responseOf(rejected->validate());
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto response = future.get();
    ASSERT_TRUE(response.error());
    EXPECT_TRUE(response.error()->isRequestAdaptationError()) << response.error()->localizedDescription();
    auto reason = platform::errorAs<AuthenticationError>(response.error()->underlyingError());
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), AuthenticationError::Case::excessiveRefresh);
    EXPECT_EQ(authenticator->refreshes, 3);
    EXPECT_EQ(rejected->retryCount(), 1);
    observed.settle();
    EXPECT_EQ(observed.tasks, 1);
}

} // namespace

namespace {

// The session moves a request on once per answer it asked for: an adapter or
// retrier of the caller's that answers twice makes no second task or retry.
TEST(InterceptorEndToEnd, AnAdapterOrRetrierAnsweringTwiceMovesTheRequestOnOnce) {
    TESTPEERS_REQUIRE();
    struct Case {
        const char* name;
        std::shared_ptr<RequestInterceptor> interceptor;
        const char* path;
        std::int64_t retries;
    };
    const std::vector<Case> cases = {
        {"adapter", makeAdapter([](const URLRequest& r, const auto&, AdaptCompletion done) {
             done(AdaptResult::success(r));
             done(AdaptResult::success(r));
         }),
         "/get", 0},
        {"retrier", makeRetrier([](const std::shared_ptr<Request>& r, const auto&, const auto&, RetryCompletion done) {
             if (r->retryCount() > 0) return done(RetryResult::doNotRetry());
             done(RetryResult::retry());
             done(RetryResult::retry());
         }),
         "/status/503", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Observed observed;
        auto session = sessionWith(c.interceptor, observed);
        auto get = request(session, httpbin(c.path));
        auto response = fetch(get);
        EXPECT_EQ(response.response ? response.response->statusCode() : 0, c.retries ? 503 : 200);
        // A second task or retry would be on its way by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        observed.settle();
        EXPECT_EQ(get->retryCount(), c.retries);
        EXPECT_EQ(observed.retrying, c.retries);
        EXPECT_EQ(observed.tasks, c.retries + 1);
    }
}

} // namespace
namespace {

// A step that throws fails the request as a failed adaptation or retry does,
// also when it is not the first one asked: an earlier step that answers later
// on a queue of its own runs the rest of the chain there, and a throw on that
// queue would end the process.
TEST(InterceptorEndToEnd, AThrowingStepAfterOneAnsweringOnItsOwnQueueFailsTheRequest) {
    TESTPEERS_REQUIRE();
    auto elsewhere = platform::DispatchQueue::serial("test.policies.elsewhere");
    auto laterAdapter = makeAdapter([elsewhere](const URLRequest& r, const auto&, AdaptCompletion done) {
        elsewhere->after(0.05, [r, done] { done(AdaptResult::success(r)); });
    });
    auto laterRetrier = makeRetrier([elsewhere](const auto&, const auto&, const auto&, RetryCompletion done) {
        elsewhere->after(0.05, [done] { done(RetryResult::doNotRetry()); });
    });
    auto throwingAdapter = makeAdapter([](const URLRequest&, const auto&, AdaptCompletion) -> void {
        throw std::runtime_error("the signing key is unreadable");
    });
    auto throwingRetrier = makeRetrier([](const auto&, const auto&, const auto&, RetryCompletion) -> void {
        throw std::runtime_error("the retry budget is unreadable");
    });
    struct Case {
        const char* name;
        std::shared_ptr<RequestInterceptor> requestInterceptor;  // asked first
        std::shared_ptr<RequestInterceptor> sessionInterceptor;
        const char* path;
        bool adaptation;  // else the retry failed
        const char* thrown;
    };
    const std::vector<Case> cases = {
        {"adapters of one interceptor", nullptr, makeInterceptor({laterAdapter, throwingAdapter}, {}, {}), "/get", true,
         "the signing key is unreadable"},
        {"the request's adapter, then the session's", laterAdapter, throwingAdapter, "/get", true,
         "the signing key is unreadable"},
        {"retriers of one interceptor", nullptr, makeInterceptor({}, {laterRetrier, throwingRetrier}, {}),
         "/status/503", false, "the retry budget is unreadable"},
        {"the request's retrier, then the session's", laterRetrier, throwingRetrier, "/status/503", false,
         "the retry budget is unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Observed observed;
        auto session = sessionWith(c.sessionInterceptor, observed);
        auto response = fetch(request(session, httpbin(c.path), c.requestInterceptor));
        ASSERT_TRUE(response.error());
        const DZError error = *response.error();
        EXPECT_EQ(error.isRequestAdaptationError(), c.adaptation) << error.localizedDescription();
        EXPECT_EQ(error.isRequestRetryError(), !c.adaptation) << error.localizedDescription();
        ASSERT_TRUE(error.underlyingError());
        EXPECT_EQ(error.underlyingError()->localizedDescription(), c.thrown);
        observed.settle();
        EXPECT_EQ(observed.tasks, c.adaptation ? 0 : 1);
        EXPECT_EQ(observed.retrying, 0);
    }
}

} // namespace
namespace {

// Keeps its completion unanswered until the test answers it.
class HeldCacheAnswer final : public CachedResponseHandler {
public:
    void handleCachedResponse(const std::shared_ptr<platform::URLSessionDataTask>&, const platform::CachedURLResponse&,
                              Completion completion) override {
        held = std::move(completion);
        asked.set_value();
    }
    Completion held;
    std::promise<void> asked;
};

// A handler that has not answered yet holds the task; cancelling the request
// ends it at once, and the handler's late answer changes nothing.
TEST(CachedResponseHandlerEndToEnd, CancelEndsARequestWhoseHandlerHasNotAnswered) {
    TESTPEERS_REQUIRE();
    for (const bool sessionLevel : {false, true}) {
        SCOPED_TRACE(sessionLevel ? "the session's handler" : "the request's handler");
        Observed observed;
        auto handler = std::make_shared<HeldCacheAnswer>();
        Session::Policies policies;
        if (sessionLevel) policies.cachedResponseHandler = handler;
        auto session = Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, policies,
                                     std::vector<EventMonitorPtr>{observed.monitor});
        auto get = request(session, httpbin("/cache/60"));
        if (!sessionLevel) get->setCachedResponseHandler(handler);
        auto finished = responseOf(get);
        ASSERT_EQ(handler->asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        get->cancel();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto response = finished.get();
        ASSERT_TRUE(response.error());
        EXPECT_TRUE(response.error()->isExplicitlyCancelledError());
        handler->held(std::nullopt);
        observed.settle();
        EXPECT_EQ(observed.tasks, 1);
    }
}

} // namespace
namespace {

// The life-cycle events each request reports, by name, in the order a serial
// monitor receives them.
class LifeCycle final : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
    void requestDidCreateInitialURLRequest(const RequestPtr& r, const URLRequest&) override { add(r, "initialURLRequest"); }
    void requestDidCreateURLRequest(const RequestPtr& r, const URLRequest&) override { add(r, "urlRequest"); }
    void requestDidCreateTask(const RequestPtr& r, const TaskPtr&) override { add(r, "task"); }
    void requestDidGatherMetrics(const RequestPtr& r, const platform::URLSessionTaskMetrics&) override { add(r, "metrics"); }
    void requestDidCompleteTaskWithError(const RequestPtr& r, const TaskPtr&, const std::optional<DZError>&) override {
        add(r, "complete");
    }
    void requestIsRetrying(const RequestPtr& r) override { add(r, "retrying"); }
    void requestDidFinish(const RequestPtr& r) override { add(r, "finish"); }
    void requestDidResume(const RequestPtr& r) override { add(r, "resume"); }
    void requestDidResumeTask(const RequestPtr& r, const TaskPtr&) override { add(r, "resumeTask"); }
    void requestDidSuspend(const RequestPtr& r) override { add(r, "suspend"); }
    void requestDidSuspendTask(const RequestPtr& r, const TaskPtr&) override { add(r, "suspendTask"); }
    void requestDidCancel(const RequestPtr& r) override { add(r, "cancel"); }
    void requestDidCancelTask(const RequestPtr& r, const TaskPtr&) override { add(r, "cancelTask"); }

    std::vector<std::string> of(const RequestPtr& r) {
        std::vector<std::string> out;
        queue_->sync([&] { out = seen[r->id()]; });
        return out;
    }

private:
    // By identifier: a request gone since may leave its address to a new one.
    void add(const RequestPtr& r, const char* name) { seen[r->id()].push_back(name); }
    std::map<platform::UUID, std::vector<std::string>> seen; // on the queue only
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.policies.lifecycle");
};

// Every kind, a followed redirect included, reports each step of one attempt
// once and in order.
// One request of each kind on `session`, with the promise its handler keeps
// when the request has ended. Slow ones are answered after seconds.
struct Started {
    const char* kind;
    RequestPtr request;
    std::shared_ptr<std::promise<void>> ended;
};
std::vector<Started> oneOfEachKind(const std::shared_ptr<Session>& session, bool slow = false) {
    // Slow answers: httpbin delays GETs only (a POST to /delay is a quick 405),
    // so a slow POST goes to a peer that never answers.
    auto at = [slow](const char* path) {
        const bool post = path[1] == 'p';
        if (slow && post) {
            URLRequest r(platform::URL::make(testpeers::url("fault.never_answer", path)));
            r.setHTTPMethod("POST");
            return r;
        }
        return httpbin(slow ? "/delay/5" : path, post ? "POST" : "GET");
    };
    static const auto queue = platform::DispatchQueue::serial("test.policies.handler");
    std::vector<Started> made;
    auto start = [&](const char* kind, auto request, auto addHandler) {
        auto ended = std::make_shared<std::promise<void>>();
        addHandler(request, ended);
        made.push_back({kind, request, ended});
    };
    start("data", request(session, at("/redirect/2")),
          [](const auto& r, auto ended) { r->addResponseHandler(queue, [ended](const auto&) { ended->set_value(); }); });
    start("upload", upload(session, platform::Data{'a', 'b'}, at("/post")),
          [](const auto& r, auto ended) { r->addResponseHandler(queue, [ended](const auto&) { ended->set_value(); }); });
    start("download", download(session, at("/bytes/1000")), [](const auto& r, auto ended) {
        r->appendRawResponseHandler(queue, [ended](const auto& response) {
            if (auto file = response.fileURL) std::remove(file->path().c_str());
            ended->set_value();
        });
    });
    start("stream", streamRequest(session, at("/stream/3")), [](const auto& r, auto ended) {
        r->addStreamHandler(queue, [ended](const auto& stream) {
            if (stream.completion()) ended->set_value();
        });
    });
    return made;
}

TEST(EventMonitorEndToEnd, EachKindReportsItsLifeCycleOnceInOrder) {
    TESTPEERS_REQUIRE();
    auto monitor = std::make_shared<LifeCycle>();
    auto session = sessionWith(nullptr, monitor);
    const std::vector<std::string> plain = {"initialURLRequest", "urlRequest", "task",   "resume",
                                            "resumeTask",        "metrics",    "complete", "finish"};
    auto settle = [&](const RequestPtr& r) {
        for (int i = 0; i < 400; ++i) {
            auto events = monitor->of(r);
            if (!events.empty() && events.back() == "finish") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The request may be resumed before or after its task is made.
        auto events = monitor->of(r);
        auto resumed = std::find(events.begin(), events.end(), std::string("resume"));
        if (resumed != events.end() && std::find(events.begin(), events.end(), std::string("task")) > resumed) {
            events.erase(resumed);
            events.insert(std::find(events.begin(), events.end(), std::string("task")) + 1, "resume");
        }
        // The task's resume is told once the task has been resumed, from the thread
        // that resumed it: a thread held up right then (a loaded machine) can let a
        // short task end first. It still comes once, and never before the resume.
        resumed = std::find(events.begin(), events.end(), std::string("resume"));
        auto toldLate = std::find(events.begin(), events.end(), std::string("resumeTask"));
        if (resumed != events.end() && toldLate != events.end() && toldLate > resumed + 1) {
            events.erase(toldLate);
            events.insert(std::find(events.begin(), events.end(), std::string("resume")) + 1, "resumeTask");
        }
        return events;
    };
    for (const auto& started : oneOfEachKind(session)) {
        SCOPED_TRACE(started.kind);
        started.ended->get_future().wait_for(std::chrono::seconds(20));
        EXPECT_EQ(settle(started.request), plain);
    }
}

// A cancel right after the request is made lands anywhere in the session's
// set-up, also between its last look at the cancel and the task's creation;
// the request is finished once, never before its task has ended.
TEST(EventMonitorEndToEnd, ARequestCancelledAtOnceReportsItsCancelAndFinishOnce) {
    TESTPEERS_REQUIRE();
    auto monitor = std::make_shared<LifeCycle>();
    auto session = sessionWith(nullptr, monitor);
    for (int round = 0; round < 20; ++round) {
        // Answers that come late keep each task running until the cancel.
        auto made = oneOfEachKind(session, true);
        if (round > 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        for (auto& started : made) started.request->cancel();
        for (auto& started : made)
            ASSERT_EQ(started.ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The monitor hears of each finish on its own queue, which may lag the
        // handlers on a busy machine; a second finish would come soon after.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (auto& started : made) {
            while (std::chrono::steady_clock::now() < deadline) {
                auto events = monitor->of(started.request);
                if (std::count(events.begin(), events.end(), std::string("finish")) > 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (auto& started : made) {
            SCOPED_TRACE(started.kind);
            auto events = monitor->of(started.request);
            std::string joined;
            for (auto& e : events) joined += e + " ";
            EXPECT_EQ(std::count(events.begin(), events.end(), std::string("cancel")), 1) << round << ": " << joined;
            EXPECT_EQ(std::count(events.begin(), events.end(), std::string("finish")), 1) << round << ": " << joined;
            EXPECT_LE(std::count(events.begin(), events.end(), std::string("task")), 1) << round << ": " << joined;
        }
    }
}

// A request waiting out a retry's delay holds no task, so the session's
// invalidation meanwhile cannot end it through one; it still ends, as
// invalidated, at once rather than when the delay is over, instead of going
// out on the invalid session and never hearing back.
TEST(RetryPolicyEndToEnd, ARetryWaitingWhenTheSessionIsInvalidatedEndsTheRequest) {
    TESTPEERS_REQUIRE();
    struct Case {
        const char* name;
        bool cancelTasks;  // else the session finishes its tasks, then becomes invalid
        bool answerAfter;  // the retrier answers once the session is invalid
    };
    for (const Case c : {Case{"invalidated and cancelled", true, false},
                         Case{"finishing tasks, then invalidated", false, false},
                         Case{"invalidated before the retrier answered", true, true}}) {
        SCOPED_TRACE(c.name);
        Observed observed;
        auto asked = std::make_shared<std::promise<RetryCompletion>>();
        auto session = sessionWith(makeRetrier([asked](const std::shared_ptr<Request>& r, const auto&, const auto&,
                                                       RetryCompletion done) {
                                       if (r->retryCount() > 0) return done(RetryResult::doNotRetry());
                                       asked->set_value(done);
                                   }),
                                   observed);
        auto get = request(session, httpbin("/status/503"));
        auto finished = responseOf(get);
        auto answer = asked->get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto done = answer.get();
        auto settleRoot = [&] {
            for (int i = 0; i < 4; ++i) session->rootQueue()->sync([] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        if (!c.answerAfter) {
            done(RetryResult::retryWithDelay(60));
            settleRoot();  // the delay is under way
        }
        if (c.cancelTasks) {
            session->session()->invalidateAndCancel();
        } else {
            session->session()->finishTasksAndInvalidate();
        }
        if (c.answerAfter) {
            settleRoot();  // the session knows it is invalid
            done(RetryResult::retryWithDelay(60));
        }
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto response = finished.get();
        ASSERT_TRUE(response.error());
        EXPECT_TRUE(response.error()->isSessionInvalidatedError()) << response.error()->localizedDescription();
        observed.settle();
        EXPECT_EQ(observed.tasks, 1);
    }
}

} // namespace
namespace {

// A request cancelled while it waits out a retry's long delay ends at once,
// whether the task's failure or a failing serializer asked for the retry,
// instead of when the delay is over.
TEST(RetryPolicyEndToEnd, CancelDuringARetryDelayEndsTheRequestAtOnce) {
    TESTPEERS_REQUIRE();
    struct Case {
        const char* name;
        const char* path;  // /status/503 fails validation; /status/200 has no body to serialize
        bool validate;
        bool cancelledError;  // else the error that asked for the retry stays
    };
    const std::vector<Case> cases = {
        {"the task's failure", "/status/503", true, false},
        {"a failing serializer", "/status/200", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Observed observed;
        auto asked = std::make_shared<std::promise<void>>();
        auto session = sessionWith(makeRetrier([asked](const std::shared_ptr<Request>&, const auto&, const auto&,
                                                       RetryCompletion done) {
                                       done(RetryResult::retryWithDelay(60));
                                       asked->set_value();
                                   }),
                                   observed);
        auto get = request(session, httpbin(c.path));
        if (c.validate) get->validate();
        auto finished = responseOf(get);
        ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The answer reaches the session, and its delay is set going, a few
        // blocks of the root queue later.
        for (int i = 0; i < 4; ++i) session->rootQueue()->sync([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        get->cancel();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto response = finished.get();
        ASSERT_TRUE(response.error());
        EXPECT_EQ(response.error()->isExplicitlyCancelledError(), c.cancelledError)
            << response.error()->localizedDescription();
        observed.settle();
        EXPECT_EQ(observed.retrying, 0);
        EXPECT_EQ(observed.tasks, 1);

        // Nothing waits for the delay's end any more: the request and its
        // session go once the caller lets go of them, and so does the delay's
        // timer, with the session's root queue and the request's memory it
        // would hold for the rest of the minute.
        std::weak_ptr<Session> weakSession = session;
        std::weak_ptr<Request> weakRequest = get;
        std::weak_ptr<platform::DispatchQueue> weakRootQueue = session->rootQueue();
        get.reset();
        session.reset();
        auto allGone = [&] { return weakSession.expired() && weakRequest.expired() && weakRootQueue.expired(); };
        for (int i = 0; i < 200 && !allGone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(weakSession.expired());
        EXPECT_TRUE(weakRequest.expired());
        EXPECT_TRUE(weakRootQueue.expired());
    }
}

} // namespace
