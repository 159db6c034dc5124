/*
 * Test doubles for request and session tests. FakeURLSession hands out FakeTasks that write
 * resume, suspend and cancel to a shared Log, and it keeps each task so a test can finish it
 * later. TestRequest builds plain data tasks over that session and lets tests add serializers, and
 * RecordingMonitor writes each request event's name to its own Log on its own queue.
 * SessionFixture joins these into a Session over a serial root queue. A test then calls perform,
 * picks tasks from the fake session, finishes them with completeTask, and waits with settle, drain
 * or eventually before reading the logs.
 */
#pragma once
// Test doubles for the request and session suites: a URL session whose tasks
// only record what was done to them, a request kind over it, a monitor that
// records event names, and a delegate whose answers a test chooses.
#include "net/core/Request.hpp"
#include "net/core/Session.hpp"
#include "net/core/SessionDelegate.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/policies/CachedResponseHandler.hpp"
#include "net/policies/CompositeEventMonitor.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dz::testing {

using platform::URLRequest;
using TaskPtr = std::shared_ptr<platform::URLSessionTask>;

// Thread-safe list of strings.
class Log {
public:
    void add(std::string entry) {
        // Every member takes the same mutex, so tasks, monitors and the test thread can log at the
        // same time.
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers can inspect entries after the lock is released.
        return entries_;
    }
    std::size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Polls until `condition` holds; false after `seconds`.
template <class F>
bool eventually(F&& condition, double seconds = 5) {
    // The deadline is fixed once; condition is checked before the deadline, so a condition that
    // turns true on the last poll still returns true. With seconds = 0.01 that is about ten 1 ms
    // polls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets every block queued so far on `queue` (and what they queue there in
// turn, a few rounds deep) run.
inline void drain(const platform::DispatchQueuePtr& queue, int rounds = 8) {
    // On a serial queue each empty sync returns only after everything queued before it has run. A
    // block queued by a block during round i sits behind the sync of round i+1, so chains up to
    // rounds deep finish.
    for (int i = 0; i < rounds; ++i) queue->sync([] {});
}

// A task that only records what happens to it.
class FakeTask final : public platform::URLSessionDataTask {
public:
    FakeTask(std::uint64_t id, URLRequest request, std::shared_ptr<Log> log)
        : URLSessionDataTask(id, std::move(request)), log_(std::move(log)) {}
    // Each override logs and then calls the base, so the real state change still happens and tests
    // can count calls.
    void resume() override {
        log_->add("task.resume");
        URLSessionDataTask::resume();
    }
    void suspend() override {
        log_->add("task.suspend");
        URLSessionDataTask::suspend();
    }
    void cancel() override {
        log_->add("task.cancel");
        URLSessionDataTask::cancel();
    }
    // Sets the completed state directly, as completeTask does before the delegate callbacks.
    void markCompleted() { setState(State::completed); }
    void setHTTPResponse(int status) {
        // The response is built from the original request's URL with the given status, so the task
        // must have been made from a request that has a URL.
        setResponse(platform::HTTPURLResponse::make(*originalRequest()->url, status));
    }

private:
    std::shared_ptr<Log> log_;
};

class FakeURLSession final : public platform::URLSession {
public:
    FakeURLSession(platform::URLSessionConfiguration configuration,
                   std::shared_ptr<platform::URLSessionDelegate> delegate,
                   std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<Log> log)
        : URLSession(std::move(configuration), std::move(delegate), std::move(queue)), log_(std::move(log)) {}

    std::shared_ptr<platform::URLSessionDataTask> dataTask(const URLRequest& request) override {
        // Identifiers come from the base session; tasks are stored in creation order under the
        // lock, so tasks()[0] is the first one made.
        auto task = std::make_shared<FakeTask>(nextTaskIdentifier(), request, log_);
        std::lock_guard lock(mutex_);
        tasks_.push_back(task);
        return task;
    }
    // Only logs and does not call the base, so no stored task is cancelled by this.
    void invalidateAndCancel() override { log_->add("session.invalidateAndCancel"); }
    std::vector<std::shared_ptr<FakeTask>> tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }

private:
    std::shared_ptr<Log> log_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeTask>> tasks_;
};

// The plainest request kind: a data task, set up from its convertible.
class TestRequest : public Request {
public:
    TestRequest(platform::UUID id, URLRequestConvertiblePtr convertible, platform::DispatchQueuePtr underlying,
                platform::DispatchQueuePtr serialization, std::shared_ptr<EventMonitor> monitor,
                std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate)
        : Request(std::move(id), std::move(underlying), std::move(serialization), std::move(monitor),
                  std::move(interceptor), std::move(delegate)),
          convertible_(std::move(convertible)) {}

    SetupKind sessionSetupKind() const override { return SetupKind::plain; }
    std::shared_ptr<const URLRequestConvertible> convertible() const override { return convertible_; }
    TaskPtr makeTaskForRequest(const URLRequest& request, platform::URLSession& session) override {
        // Plain setup: every URL request becomes a data task of the given session, which in the
        // fixture is a FakeTask.
        return session.dataTask(request);
    }

    // What a data request's serializing entry does: ask for a retry when the
    // request failed, else record `deliver`.
    void appendRetryingSerializer(std::function<void()> deliver) {
        // Captures the request weakly so the stored serializer does not keep it alive. The work
        // hops to the underlying queue, where a failed, uncancelled request with a delegate is
        // offered for retry. If a retry is required the request is retried after the delay and
        // deliver is not recorded; otherwise, and for successes or cancelled requests, deliver is
        // recorded as the completion.
        appendResponseSerializer([weak = weak_from_this(), deliver] {
            auto self = std::static_pointer_cast<TestRequest>(weak.lock());
            self->underlyingQueue()->async([self, deliver] {
                auto delegate = self->delegate();
                auto error = self->error();
                if (!self->isCancelled() && error && delegate) {
                    delegate->retryResult(self, *error, [self, delegate, deliver](RetryResult result) {
                        if (result.retryRequired()) {
                            delegate->retryRequest(self, result.delay());
                        } else {
                            self->recordResponseSerializerCompletion(deliver);
                        }
                    });
                    return;
                }
                self->recordResponseSerializerCompletion(deliver);
            });
        });
    }
    // A serializer that records `deliver` as its completion at once.
    void appendSerializer(std::function<void()> onSerializationQueue, std::function<void()> deliver) {
        // No queue hop: the optional hook runs on whatever queue called the serializer, then
        // deliver is recorded straight away.
        appendResponseSerializer([weak = weak_from_this(), onSerializationQueue, deliver] {
            auto self = weak.lock();
            if (onSerializationQueue) onSerializationQueue();
            self->recordResponseSerializerCompletion(deliver);
        });
    }
    using Request::appendValidator;

private:
    URLRequestConvertiblePtr convertible_;
};

// Records every request event (and a few session ones) by name, on its queue.
class RecordingMonitor : public EventMonitor {
public:
    // Each monitor gets its own serial queue unless one is passed, so its events arrive after a
    // hop that settle drains.
    explicit RecordingMonitor(platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.monitor"))
        : queue_(std::move(queue)) {}
    platform::DispatchQueuePtr queue() const override { return queue_; }
    // Shared so a test can keep the log after the monitor is gone or clear it between phases.
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::vector<std::string> events() const { return log->entries(); }

    // Each override records a single fixed name; tests compare the sequence of these names against
    // expected event orders.
    void requestDidCreateInitialURLRequest(const RequestPtr&, const URLRequest&) override { log->add("didCreateInitialURLRequest"); }
    void requestDidFailToCreateURLRequestWithError(const RequestPtr&, const DZError&) override {
        log->add("didFailToCreateURLRequest");
    }
    void requestDidAdaptInitialRequestToAdaptedRequest(const RequestPtr&, const URLRequest&, const URLRequest&) override {
        log->add("didAdaptInitialRequest");
    }
    void requestDidFailToAdaptURLRequestWithError(const RequestPtr&, const URLRequest&, const DZError&) override {
        log->add("didFailToAdaptURLRequest");
    }
    void requestDidCreateURLRequest(const RequestPtr&, const URLRequest&) override { log->add("didCreateURLRequest"); }
    void requestDidCreateTask(const RequestPtr&, const TaskPtr&) override { log->add("didCreateTask"); }
    void requestDidGatherMetrics(const RequestPtr&, const platform::URLSessionTaskMetrics&) override {
        log->add("didGatherMetrics");
    }
    void requestDidFailTaskEarlyWithError(const RequestPtr&, const TaskPtr&, const DZError&) override {
        log->add("didFailTaskEarly");
    }
    void requestDidCompleteTaskWithError(const RequestPtr&, const TaskPtr&, const std::optional<DZError>&) override {
        log->add("didCompleteTask");
    }
    void requestIsRetrying(const RequestPtr&) override { log->add("isRetrying"); }
    void requestDidFinish(const RequestPtr&) override { log->add("didFinish"); }
    void requestDidResume(const RequestPtr&) override { log->add("didResume"); }
    void requestDidResumeTask(const RequestPtr&, const TaskPtr&) override { log->add("didResumeTask"); }
    void requestDidSuspend(const RequestPtr&) override { log->add("didSuspend"); }
    void requestDidSuspendTask(const RequestPtr&, const TaskPtr&) override { log->add("didSuspendTask"); }
    void requestDidCancel(const RequestPtr&) override { log->add("didCancel"); }
    void requestDidCancelTask(const RequestPtr&, const TaskPtr&) override { log->add("didCancelTask"); }

private:
    platform::DispatchQueuePtr queue_;
};

inline URLRequest makeGET(const std::string& url = "https://example.test/get") {
    URLRequest request(platform::URL::make(url));
    request.setHTTPMethod("GET");
    return request;
}

inline Session::Policies interceptorPolicy(std::shared_ptr<RequestInterceptor> interceptor) {
    Session::Policies policies;
    policies.interceptor = std::move(interceptor);
    return policies;
}

// A session over a fake URL session, with its root queue and a recording
// monitor behind the composite.
struct SessionFixture {
    // Default member initializers run before the constructor body, so taskLog, monitor, rootQueue
    // and delegate already exist when urlSession and session are built from them.
    std::shared_ptr<Log> taskLog = std::make_shared<Log>();
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
    platform::DispatchQueuePtr rootQueue = platform::DispatchQueue::serial("test.session.rootQueue");
    std::shared_ptr<SessionDelegate> delegate = std::make_shared<SessionDelegate>();
    std::shared_ptr<FakeURLSession> urlSession;
    std::shared_ptr<Session> session;

    explicit SessionFixture(bool startImmediately = true, Session::Policies policies = {},
                            platform::URLSessionConfiguration configuration = platform::URLSessionConfiguration::ephemeral()) {
        // The URL session's delegate queue targets rootQueue, so delegate callbacks are serialized
        // with the session's own work.
        auto queue = std::make_shared<platform::OperationQueue>("test.session.rootQueue.sessionDelegate", rootQueue, 1);
        urlSession = std::make_shared<FakeURLSession>(std::move(configuration), delegate, queue, taskLog);
        // The recording monitor is the only one given, so it sits behind the session's composite
        // monitor.
        session = Session::make(urlSession, delegate, rootQueue, startImmediately, nullptr, nullptr,
                                std::move(policies), {monitor});
    }

    std::shared_ptr<TestRequest> makeRequest(URLRequestConvertiblePtr convertible,
                                             std::shared_ptr<RequestInterceptor> interceptor = nullptr) {
        // The request shares the session's root and serialization queues and event monitor, and
        // points back to the session only weakly as its delegate.
        return std::make_shared<TestRequest>(platform::UUID(), std::move(convertible), session->rootQueue(),
                                             session->serializationQueue(), session->eventMonitor(),
                                             std::move(interceptor), std::weak_ptr<RequestDelegate>(session));
    }
    std::shared_ptr<TestRequest> perform(URLRequest request = makeGET(),
                                         std::shared_ptr<RequestInterceptor> interceptor = nullptr) {
        auto r = makeRequest(makeURLRequestConvertible(std::move(request)), std::move(interceptor));
        // Returns the request right after handing it over; its URL request and task are made later
        // on the session's queues, so tests settle or poll before looking.
        session->perform(r);
        return r;
    }
    // Delivers both end events of `task` through the session delegate.
    void completeTask(const std::shared_ptr<FakeTask>& task, platform::ErrorPtr error = nullptr, int status = 200) {
        // Runs synchronously on the root queue, so the lambda's reference captures stay valid. The
        // response and completed state are set before the delegate hears about the task, and the
        // metrics callback comes before completion.
        rootQueue->sync([&] {
            task->setHTTPResponse(status);
            task->markCompleted();
            delegate->didFinishCollectingMetrics(*urlSession, task, platform::URLSessionTaskMetrics{});
            delegate->didCompleteWithError(*urlSession, task, error);
        });
    }
    std::vector<std::string> monitorEvents() const { return monitor->events(); }
    // Waits until the composite and the monitor have delivered what was raised so far.
    void settle() {
        // Drains in the order events travel: first the root queue that raises them, then the
        // composite's queue, then the recording monitor's queue that writes the log.
        drain(rootQueue);
        drain(session->eventMonitor()->queue(), 2);
        drain(monitor->queue(), 2);
    }
};

} // namespace dz::testing
