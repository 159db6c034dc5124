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

// After the library: its printed forms must not meet std::quoted first.
#include "../servers/Peers.hpp"
#include "tests/ProcessCounts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

namespace dz {
namespace {

using platform::URLRequest;
using Response = DataResponse<std::optional<platform::Data>, DZError>;

class EventLog : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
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
    void taskDidComplete(const SessionPtr&, const TaskPtr&, const platform::ErrorPtr&) override { add("session.complete"); }

private:
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.integration.monitor");
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class SessionIntegration : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }

    std::shared_ptr<Session> makeSession(Session::Policies policies = {}) {
        return Session::make(ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, std::move(policies),
                             std::vector<std::shared_ptr<EventMonitor>>{monitor});
    }
    static URLRequest get(const std::string& path) {
        URLRequest r(platform::URL::make(testpeers::url("httpbin", path)));
        r.setHTTPMethod("GET");
        return r;
    }
    Response await(const std::shared_ptr<DataRequest>& request, double seconds = 20) {
        auto promise = std::make_shared<std::promise<Response>>();
        request->addResponseHandler(queue, [promise](const Response& r) { promise->set_value(r); });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::duration<double>(seconds)), std::future_status::ready);
        return future.get();
    }
    static int status(const Response& r) { return r.response ? r.response->statusCode() : 0; }
    static nlohmann::json body(const Response& r) {
        return r.data ? nlohmann::json::parse(platform::stringFromData(*r.data)) : nlohmann::json();
    }

    std::shared_ptr<EventLog> monitor = std::make_shared<EventLog>();
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.integration.handlers");
};

TEST_F(SessionIntegration, RequestRunsThroughEveryStepInOrder) {
    auto session = makeSession();
    auto response = await(request(session, get("/get")));
    EXPECT_EQ(status(response), 200);
    EXPECT_FALSE(response.result.isFailure());
    for (int i = 0; i < 1000 && monitor->events().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto events = monitor->events();
    // The platform's completion and metrics come in either order; the request
    // hears of its completion only after both.
    auto platformCompletion = std::find(events.begin(), events.end(), "session.complete");
    ASSERT_NE(platformCompletion, events.end());
    events.erase(platformCompletion);
    EXPECT_EQ(events, (std::vector<std::string>{"initial", "urlRequest", "task", "resumeTask", "metrics", "complete",
                                                "finish"}));
    std::promise<std::size_t> active;
    session->withAllRequests([&](const RequestSet& set) { active.set_value(set.size()); });
    EXPECT_EQ(active.get_future().get(), 0u);
}

TEST_F(SessionIntegration, AdapterChangesWhatIsSent) {
    auto session = makeSession();
    auto adapter = makeAdapter([](const URLRequest& in, const std::shared_ptr<Session>&, AdaptCompletion done) {
        auto out = in;
        out.setValue("adapted", "X-Durizovad-Test");
        std::thread([done, out] { done(AdaptResult::success(out)); }).detach();
    });
    auto response = await(request(session, get("/headers"), adapter));
    EXPECT_EQ(body(response)["headers"].value("X-Durizovad-Test", ""), "adapted");
}

TEST_F(SessionIntegration, FailedAttemptsAreRetriedUntilTheRetrierDeclines) {
    std::atomic<int> asked{0};
    auto retrier = makeRetrier([&](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                   RetryCompletion done) {
        ++asked;
        done(r->retryCount() < 2 ? RetryResult::retryWithDelay(0.01) : RetryResult::doNotRetry());
    });
    Session::Policies policies;
    policies.interceptor = retrier;
    auto session = makeSession(policies);
    auto r = request(session, get("/status/500"));
    r->validate();
    auto response = await(r);
    EXPECT_EQ(r->retryCount(), 2);
    EXPECT_EQ(r->tasks().size(), 3u);
    EXPECT_GE(asked.load(), 3);
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isResponseValidationError());
}

TEST_F(SessionIntegration, RedirectPolicyDecidesWhetherARedirectIsFollowed) {
    for (bool follow : {true, false}) {
        Session::Policies policies;
        policies.redirectHandler = follow ? RedirectHandler::follow() : RedirectHandler::doNotFollow();
        auto session = makeSession(policies);
        auto response = await(request(session, get("/redirect/1")));
        EXPECT_EQ(status(response), follow ? 200 : 302) << follow;
    }
}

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
    auto r = request(session, get("/delay/10"));
    auto started = std::chrono::steady_clock::now();
    auto promise = std::make_shared<std::promise<Response>>();
    r->addResponseHandler(queue, [promise](const Response& response) { promise->set_value(response); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r->cancel();
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto response = future.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(r->isCancelled());
}

TEST_F(SessionIntegration, DroppingTheSessionEndsItsRequestsWithSessionDeinitialized) {
    auto session = makeSession();
    auto r = request(session, get("/delay/10"));
    auto promise = std::make_shared<std::promise<Response>>();
    r->addResponseHandler(queue, [promise](const Response& response) { promise->set_value(response); });
    for (int i = 0; i < 500 && r->tasks().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    std::promise<std::size_t> active;
    session->withAllRequests([&](const RequestSet& set) { active.set_value(set.size()); });
    EXPECT_EQ(active.get_future().get(), 0u);
}

TEST_F(SessionIntegration, DefaultMonitorListPostsNotificationsOnTheMainQueue) {
    auto session = Session::make(ephemeralConfiguration());
    std::shared_ptr<DataRequest> r;
    auto finished = std::make_shared<std::promise<bool>>();
    std::once_flag once;
    auto observation = platform::NotificationCenter::defaultCenter().addObserver(
        RequestNotification::didFinish, [&, finished](const platform::Notification& n) {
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
    auto retrier = makeRetrier([&](const RequestPtr&, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                   RetryCompletion done) {
        done(RetryResult::retryWithDelay(0.3));
        ++retriesAsked;
    });
    auto round = [&] {
        Session::Policies policies;
        policies.interceptor = retrier;
        std::weak_ptr<Session> weak;
        std::vector<std::future<Response>> ends;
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
        for (auto& end : ends) EXPECT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(weak.expired());
    };
    round();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t fds = testcounts::openDescriptors();
    const std::size_t threads = testcounts::threads();
    for (int i = 0; i < 30 && !HasFailure(); ++i) round();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((testcounts::openDescriptors() > fds || testcounts::threads() > threads) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(testcounts::openDescriptors(), fds);
    EXPECT_LE(testcounts::threads(), threads);
}

} // namespace
} // namespace dz
