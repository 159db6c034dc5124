// Sessions end to end through the real URL loading layer against the local
// httpbin: the pipeline's events, retries, adaptation, redirect policy,
// authentication, cancellation, teardown and notifications.
#include "net/core/Session.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/CompositeEventMonitor.hpp"
#include "net/policies/DurizovadNotifications.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/SessionRequests.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/URLError.hpp"

// After the library: its printed forms must not meet std::quoted first.
#include "../servers/Peers.hpp"
#include "tests/ProcessCounts.hpp"
#include "DeliveryCounter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace dz {
namespace {

using platform::URLRequest;
using Response = DataResponse<std::optional<platform::Data>, DZError>;
using testsupport::DeliveryCounter;

// Records each pipeline callback as a short name in arrival order. The callbacks append while the
// test thread reads, so both sides take the mutex. RequestRunsThroughEveryStepInOrder compares
// this list with the expected sequence.
class EventLog : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
    // Returns a copy taken under the lock, so the caller can compare it freely while later
    // callbacks keep appending.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void requestDidCreateInitialURLRequest(const RequestPtr&, const URLRequest&) override { add("initial"); }
    void requestDidAdaptInitialRequestToAdaptedRequest(const RequestPtr&, const URLRequest&, const URLRequest&) override {
        add("adapted");
    }
    void requestDidCreateURLRequest(const RequestPtr&, const URLRequest&) override { add("urlRequest"); }
    void requestDidCreateTask(const RequestPtr&, const TaskPtr&) override { add("task"); }
    void requestDidResumeTask(const RequestPtr&, const TaskPtr&) override { add("resumeTask"); }
    void requestDidGatherMetrics(const RequestPtr&, const platform::URLSessionTaskMetrics&) override { add("metrics"); }
    void requestDidCompleteTaskWithError(const RequestPtr&, const TaskPtr&, const std::optional<DZError>&) override {
        add("complete");
    }
    void requestIsRetrying(const RequestPtr&) override { add("retrying"); }
    void requestDidFinish(const RequestPtr&) override { add("finish"); }
    // This is the session-level completion from the platform side. It is logged as
    // "session.complete", and the ordering test removes it before comparing, because it lands
    // before or after "metrics".
    void taskDidComplete(const SessionPtr&, const TaskPtr&, const platform::ErrorPtr&) override { add("session.complete"); }

private:
    // Takes the name by value and moves it in, so each literal is copied once.
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Each log has its own serial queue, returned by queue().
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.integration.monitor");
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// What each request went through, as its monitor heard it: the transitions in
// order and how often it finished.
class TransitionLog : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
    // Each transition appends one letter to that request's string: R for resume, S for suspend, C
    // for cancel, F for finish. So "RFCF" reads as resumed, finished, cancelled, finished.
    void requestDidResume(const RequestPtr& r) override { add(r, 'R'); }
    void requestDidSuspend(const RequestPtr& r) override { add(r, 'S'); }
    void requestDidCancel(const RequestPtr& r) override { add(r, 'C'); }
    void requestDidFinish(const RequestPtr& r) override { add(r, 'F'); }
    // Returns a copy of the whole map, keyed by each request id's UUID string. Callers can look up
    // or index it without holding the lock.
    std::map<std::string, std::string> byRequest() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void add(const RequestPtr& r, char event) {
        std::lock_guard lock(mutex_);
        // operator[] creates an empty string for a request's first event, so requests need no
        // registering before they report.
        log_[r->id().uuidString()] += event;
    }
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.integration.transitions");
    mutable std::mutex mutex_;
    std::map<std::string, std::string> log_;
};

// Transitions by name: after a cancel no resume or suspend is reported, and
// a request finishes exactly once.
void expectCancelIsFinalAndOneFinish(const std::string& id, const std::string& events) {
    // Only the first C is located. With no C at all, only the F count is checked. Example: "RSRCF"
    // passes: C is at index 3, there is no R, S or second C after it, and there is exactly one F.
    // "RCRF" fails, because an R follows the C.
    const auto cancel = events.find('C');
    if (cancel != std::string::npos) {
        EXPECT_EQ(events.find_first_of("RS", cancel), std::string::npos) << id << ": " << events;
        EXPECT_EQ(events.find('C', cancel + 1), std::string::npos) << id << ": " << events;
    }
    // This check holds whether or not a cancel happened. "RFF" or "F" with no preceding R would
    // pass the cancel checks but fail or pass here purely on the F count.
    EXPECT_EQ(std::count(events.begin(), events.end(), 'F'), 1) << id << ": " << events;
}

// Every session built through makeSession reports to both logs. The fixture's serial queue is
// where the tests run their response handlers. Google Test builds a new fixture per test, so the
// logs start empty each time.
class SessionIntegration : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }

    // Passes the two logs as the session's monitor list, together with an ephemeral configuration
    // and the caller's policies.
    std::shared_ptr<Session> makeSession(Session::Policies policies = {}) {
        return Session::make(ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, std::move(policies),
                             std::vector<std::shared_ptr<EventMonitor>>{monitor, transitions});
    }
    // Builds a plain GET to the local httpbin. Tests pick paths that make the server answer in a
    // chosen way: delayed, redirected, failing or echoing.
    static URLRequest get(const std::string& path) {
        URLRequest r(platform::URL::make(testpeers::url("httpbin", path)));
        r.setHTTPMethod("GET");
        return r;
    }
    // Registers a handler that fulfils a promise, then waits up to `seconds`. The wait is an
    // EXPECT, not an ASSERT. On timeout, a failure is recorded, but future.get() then still blocks
    // until the handler runs.
    Response await(const std::shared_ptr<DataRequest>& request, double seconds = 20) {
        auto promise = std::make_shared<std::promise<Response>>();
        // The promise is held by shared_ptr so the handler's captured copy keeps it alive for as
        // long as the request keeps the handler.
        request->addResponseHandler(queue, [promise](const Response& r) { promise->set_value(r); });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::duration<double>(seconds)), std::future_status::ready);
        return future.get();
    }
    // Yields 0 when there is no HTTP response at all. This happens, for example, for a request
    // cancelled before any headers arrived.
    static int status(const Response& r) { return r.response ? r.response->statusCode() : 0; }
    // An empty body gives a null JSON value. A body that is not JSON makes nlohmann::json::parse
    // throw, which fails the calling test with an exception.
    static nlohmann::json body(const Response& r) {
        return r.data ? nlohmann::json::parse(platform::stringFromData(*r.data)) : nlohmann::json();
    }

    // One of the public calls a caller may make on a running request, picked
    // by `op`; response handlers and curl receivers count their deliveries.
    void drive(DataRequest& r, unsigned op, DeliveryCounter& responses, DeliveryCounter& curls) {
        // op is reduced modulo 12. Resume appears at both 0 and 2, so it is chosen twice as often
        // as suspend. Example: op 13 gives 13 % 12 = 1, which is suspend.
        switch (op % 12) {
        case 0: r.resume(); break;
        case 1: r.suspend(); break;
        case 2: r.resume(); break;
        case 3: {
            // Each new handler gets the next index in the counter. Its delivery marks that index,
            // so the test can later require exactly one call per index.
            const auto i = responses.add();
            // The counter is captured by reference, so it must outlive every delivery. The tests
            // wait with allCalledWithin and then sleep before the counters go out of scope.
            r.addResponseHandler(queue, [&responses, i](const Response&) { responses.called(i); });
            break;
        }
        case 4: r.validate(); break;
        case 5: r.setDownloadProgressHandler(queue, [](const platform::Progress&) {}); break;
        case 6: {
            const auto i = curls.add();
            r.registerCURLHandler(queue, [&curls, i](const std::string&) { curls.called(i); });
            break;
        }
        // The results are discarded. These cases only exercise the getters while other threads
        // change the request's state.
        case 7: (void)r.cURLDescription(); (void)r.description(); break;
        case 8: (void)r.tasks(); (void)r.metrics(); (void)r.allMetrics(); (void)r.task(); break;
        case 9: (void)r.state(); (void)r.error(); (void)r.retryCount(); (void)r.response(); break;
        case 10: r.setURLSessionTaskHandler(queue, [](const Request::TaskPtr&) {}); break;
        case 11: r.setURLRequestHandler(queue, [](const URLRequest&) {}); break;
        }
    }

    // Checks every request's transitions and finishes once they have ended.
    void expectEachEndedOnce(const std::vector<std::shared_ptr<DataRequest>>& requests) {
        // The log is copied once. Later transitions reported after this point are not seen by this
        // check.
        const auto log = transitions->byRequest();
        for (const auto& r : requests) {
            auto it = log.find(r->id().uuidString());
            // A request with no logged transition fails here. ASSERT_NE returns only from this
            // helper, and the calling test carries on.
            ASSERT_NE(it, log.end());
            expectCancelIsFinalAndOneFinish(it->first, it->second);
        }
    }

    std::shared_ptr<EventLog> monitor = std::make_shared<EventLog>();
    std::shared_ptr<TransitionLog> transitions = std::make_shared<TransitionLog>();
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.integration.handlers");
};

// A fresh session has no other requests, so every logged event belongs to this one GET.
TEST_F(SessionIntegration, RequestRunsThroughEveryStepInOrder) {
    auto session = makeSession();
    auto response = await(request(session, get("/get")));
    EXPECT_EQ(status(response), 200);
    EXPECT_FALSE(response.result.isFailure());
    // Polls for up to 1000 × 2 ms = 2 s until 8 events arrive: the seven expected ones plus
    // "session.complete".
    for (int i = 0; i < 1000 && monitor->events().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto events = monitor->events();
    // The platform's completion and metrics come in either order; the request
    // hears of its completion only after both.
    auto platformCompletion = std::find(events.begin(), events.end(), "session.complete");
    ASSERT_NE(platformCompletion, events.end());
    events.erase(platformCompletion);
    // After the platform completion is removed, the remaining seven must match this exact order.
    EXPECT_EQ(events, (std::vector<std::string>{"initial", "urlRequest", "task", "resumeTask", "metrics", "complete",
                                                "finish"}));
    // withAllRequests hands the active set to a callback. The promise lets the test wait for the
    // size whether the callback runs at once or later. Zero means the finished request was dropped
    // from the session's active set.
    std::promise<std::size_t> active;
    session->withAllRequests([&](const RequestSet& set) { active.set_value(set.size()); });
    EXPECT_EQ(active.get_future().get(), 0u);
}

TEST_F(SessionIntegration, AdapterChangesWhatIsSent) {
    auto session = makeSession();
    // The adapter answers from a detached thread, so the adapted request is handed back from
    // outside the pipeline's own queue.
    auto adapter = makeAdapter([](const URLRequest& in, const std::shared_ptr<Session>&, AdaptCompletion done) {
        auto out = in;
        // setValue takes the value first and the header name second, as with the Content-Type call
        // further down.
        out.setValue("adapted", "X-Durizovad-Test");
        std::thread([done, out] { done(AdaptResult::success(out)); }).detach();
    });
    auto response = await(request(session, get("/headers"), adapter));
    // httpbin's /headers echoes the request headers it received. The adapted header is therefore
    // proof of what was actually sent.
    EXPECT_EQ(body(response)["headers"].value("X-Durizovad-Test", ""), "adapted");
}

TEST_F(SessionIntegration, FailedAttemptsAreRetriedUntilTheRetrierDeclines) {
    std::atomic<int> asked{0};
    // Retries with a 10 ms delay while retryCount is 0 or 1, and declines at 2. The result is
    // three attempts in all: the first plus two retries.
    auto retrier = makeRetrier([&](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                   RetryCompletion done) {
        ++asked;
        done(r->retryCount() < 2 ? RetryResult::retryWithDelay(0.01) : RetryResult::doNotRetry());
    });
    Session::Policies policies;
    policies.interceptor = retrier;
    auto session = makeSession(policies);
    auto r = request(session, get("/status/500"));
    // Validation turns httpbin's 500 into a failure. The test expects that failure, a
    // response-validation error, to be what drives the retries and what the handler finally gets.
    r->validate();
    auto response = await(r);
    EXPECT_EQ(r->retryCount(), 2);
    EXPECT_EQ(r->tasks().size(), 3u);
    // One ask per failed attempt gives 3. The check is "at least" so that further asks do not fail
    // it.
    EXPECT_GE(asked.load(), 3);
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isResponseValidationError());
}

TEST_F(SessionIntegration, RedirectPolicyDecidesWhetherARedirectIsFollowed) {
    for (bool follow : {true, false}) {
        Session::Policies policies;
        policies.redirectHandler = follow ? RedirectHandler::follow() : RedirectHandler::doNotFollow();
        auto session = makeSession(policies);
        // /redirect/1 answers with a single 302. When followed, the final response is 200. When
        // not followed, the 302 itself is delivered.
        auto response = await(request(session, get("/redirect/1")));
        EXPECT_EQ(status(response), follow ? 200 : 302) << follow;
    }
}

// A modifying policy's answer is what goes out next, with its own method,
// fields and body; answering nothing keeps the redirect, body and all, as the
// response, and its metrics count no redirect.
TEST_F(SessionIntegration, AModifyingRedirectPolicySendsWhatItAnswers) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        Session::Policies policies;
        // The policy edits the proposed next request: PUT, one added header and a new body.
        // Returning nullopt stops the redirect instead.
        policies.redirectHandler = std::make_shared<Redirector>(Redirector::Behavior::modify(
            [answers](auto&, const URLRequest& next, auto&) -> std::optional<URLRequest> {
                if (!answers) return std::nullopt;
                URLRequest changed = next;
                changed.setHTTPMethod("PUT");
                changed.setValue("kept", "X-Redirected");
                changed.httpBody = platform::dataFromString("moved body");
                return changed;
            }));
        auto session = makeSession(policies);
        // httpbin's redirect-to answers 302 with Location /anything. /anything echoes method,
        // headers and data, which is how the test sees what the policy made.
        auto response = await(request(session, get("/redirect-to?url=/anything&status_code=302")));
        ASSERT_TRUE(response.metrics);
        if (answers) {
            ASSERT_EQ(status(response), 200);
            auto echoed = body(response);
            EXPECT_EQ(echoed["method"], "PUT");
            EXPECT_EQ(echoed["headers"]["X-Redirected"], "kept");
            EXPECT_EQ(echoed["data"], "moved body");
            // With the answer followed, the metrics hold two transactions: the 302 and the PUT.
            // That counts as one redirect.
            EXPECT_EQ(response.metrics->redirectCount, 1);
            EXPECT_EQ(response.metrics->transactionMetrics.size(), 2u);
        } else {
            EXPECT_EQ(status(response), 302);
            // When the redirect is not followed, the 302's own headers reach the handler. The
            // Location value is checked as given.
            EXPECT_EQ(response.response->value("Location"), "/anything");
            EXPECT_EQ(response.metrics->redirectCount, 0);
            EXPECT_EQ(response.metrics->transactionMetrics.size(), 1u);
        }
    }
}

// Both requests share one session. The second must answer the challenge with its own wrong
// password and get 401, even though the first stored a working one with forSession persistence.
TEST_F(SessionIntegration, RequestCredentialAnswersTheAuthenticationChallenge) {
    auto session = makeSession();
    auto ok = request(session, get("/basic-auth/user/pass"));
    ok->setCredential("user", "pass", platform::URLCredentialPersistence::forSession);
    EXPECT_EQ(status(await(ok)), 200);
    auto wrong = request(session, get("/basic-auth/user/pass"));
    wrong->setCredential("user", "nope", platform::URLCredentialPersistence::forSession);
    EXPECT_EQ(status(await(wrong)), 401);
}

TEST_F(SessionIntegration, CancellingARunningRequestEndsItPromptly) {
    auto session = makeSession();
    // /delay/10 keeps the server from answering for ten seconds. An end within 5 s can therefore
    // only come from the cancel.
    auto r = request(session, get("/delay/10"));
    auto started = std::chrono::steady_clock::now();
    auto promise = std::make_shared<std::promise<Response>>();
    r->addResponseHandler(queue, [promise](const Response& response) { promise->set_value(response); });
    // 200 ms gives the request time to be under way before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r->cancel();
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto response = future.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(response.result.isFailure());
    // The failure must be an explicit cancel, not a timeout or network error.
    EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(r->isCancelled());
}

TEST_F(SessionIntegration, DroppingTheSessionEndsItsRequestsWithSessionDeinitialized) {
    auto session = makeSession();
    auto r = request(session, get("/delay/10"));
    auto promise = std::make_shared<std::promise<Response>>();
    r->addResponseHandler(queue, [promise](const Response& response) { promise->set_value(response); });
    // Polls for up to 500 × 2 ms = 1 s until a task exists. This way the session goes while the
    // request is in flight, not before it started.
    for (int i = 0; i < 500 && r->tasks().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Releases the test's only reference to the session. The running request's handler must then
    // receive a sessionDeinitialized failure.
    session.reset();
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto response = future.get();
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isSessionDeinitializedError());
}

TEST_F(SessionIntegration, ManyConcurrentRequestsAllFinishAndAreForgotten) {
    auto session = makeSession();
    std::vector<std::future<Response>> futures;
    // Forty requests go to distinct /anything paths. Each handler fulfils its own promise, so
    // every one is waited for separately, up to 30 s.
    for (int i = 0; i < 40; ++i) {
        auto promise = std::make_shared<std::promise<Response>>();
        futures.push_back(promise->get_future());
        request(session, get("/anything/" + std::to_string(i)))
            ->addResponseHandler(queue, [promise](const Response& r) { promise->set_value(r); });
    }
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(status(f.get()), 200);
    }
    // After all forty answered, the session's active set must be empty again.
    std::promise<std::size_t> active;
    session->withAllRequests([&](const RequestSet& set) { active.set_value(set.size()); });
    EXPECT_EQ(active.get_future().get(), 0u);
}

TEST_F(SessionIntegration, DefaultMonitorListPostsNotificationsOnTheMainQueue) {
    // Made with the configuration alone, so the session uses its default monitor list. That is
    // what posts the notification under test.
    auto session = Session::make(ephemeralConfiguration());
    std::shared_ptr<DataRequest> r;
    auto finished = std::make_shared<std::promise<bool>>();
    std::once_flag once;
    // The observation token lives until the test ends. It is declared after r, so it is destroyed
    // before r, and the observer never reads r after r is gone.
    auto observation = platform::NotificationCenter::defaultCenter().addObserver(
        RequestNotification::didFinish, [&, finished](const platform::Notification& n) {
            // The null check comes first. Before r is assigned, a notification carrying no request
            // would otherwise compare equal to the still-empty r.
            if (requestOf(n) && requestOf(n) == std::static_pointer_cast<Request>(r))
                std::call_once(once, [&] { finished->set_value(platform::DispatchQueue::isMainThread()); });
        });
    r = request(session, get("/get"));
    await(r);
    auto future = finished->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

// Sessions made, used and dropped over and over: one with a request answered, one
// still running, and one waiting out a retry delay when the session goes (the delay
// keeps the session until it ends). Each gives back its threads and descriptors,
// and nothing keeps the session itself.
TEST_F(SessionIntegration, SessionsDroppedInEveryStateGiveBackThreadsAndDescriptors) {
    std::atomic<int> retriesAsked{0};
    // The retrier always asks for a retry after 0.3 s. The /status/500 request therefore loops
    // until its session is dropped.
    auto retrier = makeRetrier([&](const RequestPtr&, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                   RetryCompletion done) {
        done(RetryResult::retryWithDelay(0.3));
        // The counter is bumped only after done, so the wait loop below sees an ask whose answer
        // has already been given.
        ++retriesAsked;
    });
    // Each round builds a session with three requests: /get answered with 200, /delay/10 still
    // running, and /status/500 validated so it fails and sits in a retry delay. The round then
    // drops the session.
    auto round = [&] {
        Session::Policies policies;
        policies.interceptor = retrier;
        std::weak_ptr<Session> weak;
        std::vector<std::future<Response>> ends;
        // Snapshot of the ask count. The poll below waits up to 2000 × 2 ms = 4 s for this round's
        // first retry ask.
        const int asked = retriesAsked.load();
        {
            auto session = makeSession(policies);
            weak = session;
            EXPECT_EQ(status(await(request(session, get("/get")))), 200);
            for (const char* path : {"/delay/10", "/status/500"}) {
                auto r = request(session, get(path));
                if (std::string(path) == "/status/500") r->validate();
                auto promise = std::make_shared<std::promise<Response>>();
                ends.push_back(promise->get_future());
                r->addResponseHandler(queue, [promise](const Response& response) { promise->set_value(response); });
            }
            // The retry is asked for once the failed attempt has ended.
            for (int i = 0; i < 2000 && retriesAsked.load() == asked; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // After the scope, only the requests' own handlers remain. Both unfinished requests must
        // end within 10 s, and the session must then expire within another 10 s.
        for (auto& end : ends) EXPECT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(weak.expired());
    };
    // The first round's leftovers become part of the baseline, after a 200 ms settle. Only growth
    // across later rounds counts.
    round();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t fds = testcounts::openDescriptors();
    const std::size_t threads = testcounts::threads();
    // Thirty more rounds, stopping early once a failure is recorded.
    for (int i = 0; i < 30 && !HasFailure(); ++i) round();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Threads and descriptors may close a little after the session expires. The counts are polled
    // for up to 10 s before the final checks, which also allow ending below the baseline.
    while ((testcounts::openDescriptors() > fds || testcounts::threads() > threads) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(testcounts::openDescriptors(), fds);
    EXPECT_LE(testcounts::threads(), threads);
}

// Several callers at once drive running requests through every public call:
// transitions, handlers of every kind, validators and all the getters. Every
// response handler and curl receiver is called exactly once, cancel is final,
// and each request finishes once.
TEST_F(SessionIntegration, RequestsDrivenFromManyThreadsAtOnceEndOnceWithEveryHandlerCalledOnce) {
    auto session = makeSession();
    // Six paths give different response shapes: delayed, dripped, streamed, plain, failing and raw
    // bytes.
    const std::vector<std::string> paths{"/delay/1", "/drip?duration=1&numbytes=20&delay=0", "/stream/20", "/get",
                                         "/status/500", "/bytes/64"};
    std::vector<std::shared_ptr<DataRequest>> requests;
    for (const auto& path : paths) requests.push_back(request(session, get(path)));
    // A curl receiver registered before the first URL request is replaced by a
    // later one; these callers come once every request has one.
    for (auto& r : requests)
        for (int i = 0; i < 1000 && r->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    DeliveryCounter responses;
    DeliveryCounter curls;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            // Each of six callers starts at t × 7919 and steps by 13. The request is step % 6 and
            // the op is step / 6 + t. Example for t = 0: step 0 gives request 0 resume; step 13
            // gives request 1 op 2 resume; step 26 gives request 2 op 4 validate.
            unsigned step = static_cast<unsigned>(t) * 7919u;
            while (!stop.load()) {
                auto& r = requests[step % requests.size()];
                drive(*r, step / static_cast<unsigned>(requests.size()) + static_cast<unsigned>(t), responses, curls);
                step += 13;
            }
        });
    }
    // After 1.5 s of driving, indices 0, 2 and 4 are cancelled: /delay/1, /stream/20 and
    // /status/500.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // One more caller cancels half of them while the others keep going.
    for (std::size_t i = 0; i < requests.size(); i += 2) requests[i]->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& t : callers) t.join();
    // A caller's last call may have been a suspend. Each request is resumed once more so it can
    // still end and deliver to its handlers.
    for (auto& r : requests) r->resume();

    EXPECT_TRUE(responses.allCalledWithin(std::chrono::seconds(20)));
    EXPECT_TRUE(curls.allCalledWithin(std::chrono::seconds(5)));
    // The extra 300 ms lets any second delivery show up before the exactly-once counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int c : responses.snapshot()) EXPECT_EQ(c, 1);
    for (int c : curls.snapshot()) EXPECT_EQ(c, 1);
    for (auto& r : requests) EXPECT_TRUE(r->isCancelled() || r->isFinished()) << r->description();
    expectEachEndedOnce(requests);
}

// New requests keep coming while other threads cancel everything the session
// runs: each request still ends exactly once, cancelled or answered.
TEST_F(SessionIntegration, CancellingAllRequestsWhileNewOnesArriveEndsEachOnce) {
    auto session = makeSession();
    DeliveryCounter responses;
    DeliveryCounter cancelAlls;
    std::mutex madeMutex;
    std::vector<std::shared_ptr<DataRequest>> made;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each maker builds 25 requests, alternating /get for even i and /delay/1 for odd
                // i.
                auto r = request(session, get(i % 2 ? "/delay/1" : "/get"));
                const auto n = responses.add();
                r->addResponseHandler(queue, [&responses, n](const Response&) { responses.called(n); });
                // (i + t) % 5 == 0 cancels a request right after its handler is added. For t = 0
                // that is i = 0, 5, 10, 15 and 20.
                if ((i + t) % 5 == 0) r->cancel();
                std::lock_guard lock(madeMutex);
                made.push_back(std::move(r));
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto n = cancelAlls.add();
                // Every cancelAllRequests call gets its own counter slot. Each completion must run
                // exactly once, even when calls overlap.
                session->cancelAllRequests(queue, [&cancelAlls, n] { cancelAlls.called(n); });
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    // The makers are joined first, then the cancellers are stopped. This keeps cancelAll running
    // for the whole time requests are being made. Entries 3 and up in threads are the cancellers.
    for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();
    stop = true;
    for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();

    EXPECT_TRUE(responses.allCalledWithin(std::chrono::seconds(30)));
    EXPECT_TRUE(cancelAlls.allCalledWithin(std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int c : responses.snapshot()) EXPECT_EQ(c, 1);
    for (int c : cancelAlls.snapshot()) EXPECT_EQ(c, 1);
    // All threads are joined, so made is read without its mutex.
    expectEachEndedOnce(made);
    std::promise<std::size_t> active;
    session->withAllRequests([&](const RequestSet& set) { active.set_value(set.size()); });
    EXPECT_EQ(active.get_future().get(), 0u);
}

// Handlers that make the next request and cancel a sibling from inside: the
// chain runs to its end and every request ends once.
TEST_F(SessionIntegration, RequestsMadeAndCancelledFromEachOthersHandlersAllEnd) {
    auto session = makeSession();
    DeliveryCounter responses;
    std::mutex madeMutex;
    std::vector<std::shared_ptr<DataRequest>> made;
    // next captures itself by reference, so keep's handler can start the next pair. next, session
    // and responses must outlive the last handler. The test waits for all sixteen before
    // returning.
    std::function<void(int)> next = [&](int depth) {
        if (depth == 0) return;
        auto keep = request(session, get("/get"));
        auto doomed = request(session, get("/delay/2"));
        const auto a = responses.add();
        const auto b = responses.add();
        // keep's handler cancels its sibling, which is usually still waiting on /delay/2, and then
        // makes the next pair. This nests the chain inside handlers.
        keep->addResponseHandler(queue, [&, a, depth, doomed](const Response&) {
            doomed->cancel();
            next(depth - 1);
            responses.called(a);
        });
        // doomed's handler cancels keep, which may already have finished. Its queue argument is
        // nullptr, unlike keep's.
        doomed->addResponseHandler(nullptr, [&, b, keep](const Response&) {
            keep->cancel();
            responses.called(b);
        });
        std::lock_guard lock(madeMutex);
        made.push_back(keep);
        made.push_back(doomed);
    };
    next(8);
    EXPECT_TRUE(responses.allCalledWithin(std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // next(8) makes eight pairs, so sixteen handlers each ran once.
    EXPECT_EQ(responses.snapshot(), std::vector<int>(16, 1));
    std::lock_guard lock(madeMutex);
    for (auto& r : made) EXPECT_TRUE(r->isCancelled() || r->isFinished());
}

// The session goes while other threads still drive its requests: every
// handler is called once and nothing outlives the session's teardown.
TEST_F(SessionIntegration, SessionDroppedWhileOtherThreadsDriveItsRequests) {
    std::weak_ptr<Session> weak;
    std::vector<std::shared_ptr<DataRequest>> requests;
    DeliveryCounter responses;
    // Nothing in this test ever checks the curls counter.
    DeliveryCounter curls; // a receiver registered before the first URL request may be replaced: not checked
    {
        auto session = makeSession();
        weak = session;
        for (const char* path : {"/delay/3", "/drip?duration=2&numbytes=10&delay=0", "/get", "/stream/5"})
            requests.push_back(request(session, get(path)));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            unsigned step = static_cast<unsigned>(t);
            while (!stop.load()) {
                auto& r = requests[step % requests.size()];
                // Roughly one step in 41 cancels instead of driving. For t = 0, step 6 cancels
                // request 2 (/get) and step 47 cancels request 3 (/stream/5).
                if (step % 41 == 6)
                    r->cancel();
                else
                    drive(*r, step / static_cast<unsigned>(requests.size()), responses, curls);
                ++step;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop = true;
    for (auto& t : callers) t.join();
    // As above, a final resume undoes any suspend a caller left behind.
    for (auto& r : requests) r->resume();
    EXPECT_TRUE(responses.allCalledWithin(std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int c : responses.snapshot()) EXPECT_EQ(c, 1);
}

// Failing attempts retried after short delays while other threads cancel
// them at any moment: whether the cancel meets the retrier deciding, the
// delay or a fresh attempt, every handler is called once and the request
// ends cancelled or with its last failure.
TEST_F(SessionIntegration, RetriesRacingCancelsEndEachRequestOnce) {
    auto retrier = makeRetrier([](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                  RetryCompletion done) {
        // Attempts 0 to 3 retry after 0.005 × (count % 3) s, which is 0, 5, 10 and 0 ms. At count
        // 4 the retrier declines, so a request makes at most five attempts. The answer comes from
        // a detached thread.
        const auto count = r->retryCount();
        std::thread([done, count] {
            done(count < 4 ? RetryResult::retryWithDelay(0.005 * static_cast<double>(count % 3))
                           : RetryResult::doNotRetry());
        }).detach();
    });
    Session::Policies policies;
    policies.interceptor = retrier;
    auto session = makeSession(policies);
    DeliveryCounter responses;
    std::vector<std::shared_ptr<DataRequest>> requests;
    for (int i = 0; i < 24; ++i) {
        auto r = request(session, get("/status/500"));
        r->validate();
        const auto n = responses.add();
        // The JSON handler sees the same validation failure on each attempt, so the retrier is
        // consulted after each one.
        r->addJSONResponseHandler(queue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                  ResponseSerializerSettings::defaultEmptyRequestMethods(), {},
                                  [&responses, n](const auto&) { responses.called(n); });
        requests.push_back(std::move(r));
    }
    std::vector<std::thread> cancellers;
    for (int t = 0; t < 3; ++t) {
        cancellers.emplace_back([&, t] {
            // Thread t takes every third request starting at t, eight each. Before each cancel it
            // sleeps 7 × (i % 5) ms, which is 0 to 28 ms.
            for (std::size_t i = static_cast<std::size_t>(t); i < requests.size(); i += 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(7 * (i % 5)));
                requests[i]->cancel();
                const auto n = responses.add();
                // A handler added after the cancel must also be called exactly once.
                requests[i]->addResponseHandler(queue, [&responses, n](const Response&) { responses.called(n); });
            }
        });
    }
    for (auto& t : cancellers) t.join();
    EXPECT_TRUE(responses.allCalledWithin(std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int c : responses.snapshot()) EXPECT_EQ(c, 1);
    const auto log = transitions->byRequest();
    for (auto& r : requests) {
        EXPECT_TRUE(r->isCancelled() || r->isFinished());
        auto it = log.find(r->id().uuidString());
        ASSERT_NE(it, log.end());
        const auto& events = it->second;
        // These checks are looser than expectCancelIsFinalAndOneFinish. They require at most one C
        // and at least one F, and they allow more than one F.
        EXPECT_LE(std::count(events.begin(), events.end(), 'C'), 1) << events;
        if (r->isCancelled()) {
            // If no C was logged, find returns npos, and find_first_of from npos also returns
            // npos. The check then passes without testing anything.
            EXPECT_EQ(events.find_first_of("RS", events.find('C')), std::string::npos) << events;
        }
        EXPECT_GE(std::count(events.begin(), events.end(), 'F'), 1) << events;
    }
}

// A handler added after the finish may send the request round again (its
// serializer fails and the retrier asks for another attempt). A handler added
// while that attempt runs waits for it like the first one: neither is served
// from the half-done attempt, and the request finishes once more, not twice.
TEST_F(SessionIntegration, HandlerAddedWhileALateHandlersRetryRunsWaitsForThatAttempt) {
    std::atomic<bool> allowRetry{false};
    auto retrier = makeRetrier([&](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                   RetryCompletion done) {
        // allowRetry starts false, so the first finish is final. Once it is set, only the attempt
        // with retryCount 0 is retried, so at most two tasks exist.
        done(allowRetry.load() && r->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
    });
    Session::Policies policies;
    policies.interceptor = retrier;
    auto session = makeSession(policies);
    // Every attempt takes a second and fails validation.
    auto r = request(session, get("/delay/1"));
    // Only 201 is accepted, so httpbin's 200 fails validation on every attempt.
    r->validate(std::vector<int>{201});
    ASSERT_TRUE(await(r).result.isFailure());
    ASSERT_TRUE(r->isFinished());

    // allowRetry is set before the late JSON handler is added. That handler's serializer fails,
    // and the retrier now allows a second attempt.
    allowRetry = true;
    using JSONResponse = DataResponse<nlohmann::json, DZError>;
    auto late = std::make_shared<std::promise<JSONResponse>>();
    r->addJSONResponseHandler(queue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                              ResponseSerializerSettings::defaultEmptyRequestMethods(), {},
                              [late](const JSONResponse& response) { late->set_value(response); });
    // Waits up to 2 s for the retry to start, then 200 ms more. The next handler is added well
    // inside the second one-second attempt.
    for (int i = 0; i < 1000 && r->retryCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(r->retryCount(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> secondAttemptEnded{false};
    DeliveryCounter calls;
    const auto n = calls.add();
    r->addResponseHandler(queue, [&, n](const Response& response) {
        const auto task = r->lastTask();
        // Records whether the latest task had completed when this handler ran. It must have, so
        // the handler was not served from the attempt still running.
        secondAttemptEnded = task && task->state() == platform::URLSessionTask::State::completed;
        EXPECT_EQ(status(response), 200);
        EXPECT_TRUE(response.result.isFailure() && response.result.error().isResponseValidationError());
        calls.called(n);
    });
    EXPECT_TRUE(calls.allCalledWithin(std::chrono::seconds(10)));
    auto lateFuture = late->get_future();
    ASSERT_EQ(lateFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto lateResponse = lateFuture.get();
    ASSERT_TRUE(lateResponse.response);
    EXPECT_EQ(lateResponse.response->statusCode(), 200);
    // 1.2 s is longer than the second attempt. After it, exactly two tasks exist, and the log is
    // resume, finish, finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(secondAttemptEnded.load());
    EXPECT_EQ(calls.snapshot(), std::vector<int>{1});
    EXPECT_EQ(r->tasks().size(), 2u);
    EXPECT_EQ(transitions->byRequest()[r->id().uuidString()], "RFF");
}

// Refuses every body; a request that failed stays failed.
struct RefusingSerializer final : DataResponseSerializerProtocol<std::optional<platform::Data>> {
    // Passes on the incoming error when there is one, and makes a new error otherwise. serialize
    // never succeeds, so any response it handles ends as a failure.
    Serialized<std::optional<platform::Data>> serialize(const std::optional<URLRequest>&, const HTTPResponsePtr&,
                                                        const std::optional<platform::Data>&,
                                                        const platform::ErrorPtr& error) const override {
        return tl::unexpected(error ? error : platform::makeError("test.integration", 1, "refused"));
    }
};

// A handler added after the finish whose serializer fails sends the request
// round again; a cancel that stops that attempt ends the late handler
// cancelled, while the handler served before keeps what the first attempt
// (which ended well) gave it. The request ends cancelled and finishes once
// more.
TEST_F(SessionIntegration, CancelStoppingALateHandlersRetryLeavesEarlierHandlersTheirAttempt) {
    auto retrier = makeRetrier([](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                  RetryCompletion done) {
        // Retries once, for the attempt with retryCount 0, and declines after that.
        done(r->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
    });
    Session::Policies policies;
    policies.interceptor = retrier;
    auto session = makeSession(policies);
    // Every attempt takes a second: time to cancel the second one while it runs.
    auto r = request(session, get("/delay/1"));
    // The first attempt uses the plain response handler and succeeds with the delayed 200.
    const auto first = await(r);
    ASSERT_TRUE(first.result.isSuccess());
    ASSERT_TRUE(r->isFinished());

    auto late = std::make_shared<std::promise<Response>>();
    // The refusing serializer turns the finished success into a failure. The retrier then starts a
    // second task, which the poll below waits for for up to 2 s.
    r->responseWithDataSerializer<RefusingSerializer>(queue, std::make_shared<const RefusingSerializer>(),
                                                      [late](const Response& response) { late->set_value(response); });
    for (int i = 0; i < 1000 && r->tasks().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(r->tasks().size(), 2u);
    r->cancel();
    auto lateFuture = late->get_future();
    ASSERT_EQ(lateFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto lateResponse = lateFuture.get();
    ASSERT_TRUE(lateResponse.result.isFailure());
    EXPECT_TRUE(lateResponse.result.error().isExplicitlyCancelledError());

    const auto tasks = r->tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(r->retryCount(), 1);
    EXPECT_TRUE(r->isCancelled());
    // The first handler's response is the first task's, and that task ended
    // well; the second task was stopped.
    EXPECT_TRUE(first.response && first.response == tasks[0]->response());
    EXPECT_FALSE(tasks[0]->error());
    ASSERT_TRUE(tasks[1]->error());
    EXPECT_EQ(tasks[1]->error()->code(), platform::URLError::cancelled);
    std::string events;
    // Polls for up to 1 s for the full sequence: resume, finish after the first attempt, cancel,
    // and the finish of the second round.
    for (int i = 0; i < 500 && events != "RFCF"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        events = transitions->byRequest()[r->id().uuidString()];
    }
    EXPECT_EQ(events, "RFCF");
}

// What curl sends when the request's curl command text is pasted into a
// shell (without its "$ " prompt): httpbin's echo of that request.
nlohmann::json echoOfPastedCommand(const std::string& text) {
    // mkstemp replaces the XXXXXX suffix in place with a unique name and opens the file. If it
    // fails, the empty JSON returned makes the caller's is_object check fail.
    char path[] = "/tmp/dz-pasted-curl-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    // rfind("$ ", 0) == 0 tests only for a prefix, so only a leading prompt is stripped. For
    // example, "$ curl -X POST ..." becomes "curl -X POST ...".
    const std::string script = text.substr(text.rfind("$ ", 0) == 0 ? 2 : 0) + "\n";
    (void)!write(fd, script.data(), script.size());
    close(fd);
    std::string out;
    // bash runs without startup files, so only the script runs. stderr is discarded, so only
    // curl's output, httpbin's JSON echo, is read.
    const std::string command = std::string("bash --norc --noprofile ") + path + " 2>/dev/null";
    if (FILE* shell = popen(command.c_str(), "r")) {
        char buffer[4096];
        // Reads in 4096-byte chunks until fread returns 0 at end of output.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) out.append(buffer, n);
        pclose(shell);
    }
    unlink(path);
    // With exceptions off, output that is not JSON yields a discarded value. is_object is false
    // for it, so the test reports the command instead of throwing.
    return nlohmann::json::parse(out, nullptr, false);
}

// The command text is there to send the request again by hand. Curl takes a
// "-d" value that begins with "@" as the name of a file to send instead, and
// a header given as "Name: " with nothing after the colon as one to leave
// out; such a body and such a header must still reach the server as they are.
TEST_F(SessionIntegration, PastedCurlCommandSendsWhatTheRequestSent) {
    // The first body starts with "@". The second holds quotes, backslashes, $HOME and backticks,
    // which a shell would expand unless the command quotes them.
    const std::vector<std::string> bodies{"@alice see you at 5", R"(say "hi" \" $HOME `id` C:\path!)"};
    auto session = makeSession();
    for (const auto& text : bodies) {
        URLRequest post(platform::URL::make(testpeers::url("httpbin", "/anything")));
        post.setHTTPMethod("POST");
        post.setValue("text/plain", "Content-Type");
        // One header has an empty value and one holds only spaces. The ASSERTs below first confirm
        // that the server received both as empty strings.
        post.setValue("", "X-Empty");
        post.setValue("  ", "X-Blank");
        post.httpBody = platform::dataFromString(text);
        auto r = request(session, post);
        const auto sent = body(await(r));
        ASSERT_EQ(sent["data"], text);
        const auto command = r->cURLDescription();
        const auto pasted = echoOfPastedCommand(command);
        ASSERT_TRUE(pasted.is_object()) << command;
        EXPECT_EQ(pasted["method"], "POST") << command;
        EXPECT_EQ(pasted["data"], sent["data"]) << command;
        // The "absent" default separates a header that never arrived from one that arrived empty.
        ASSERT_EQ(sent["headers"].value("X-Empty", "absent"), "");
        EXPECT_EQ(pasted["headers"].value("X-Empty", "absent"), "") << command;
        ASSERT_EQ(sent["headers"].value("X-Blank", "absent"), "");
        EXPECT_EQ(pasted["headers"].value("X-Blank", "absent"), "") << command;
    }
}

} // namespace
} // namespace dz
