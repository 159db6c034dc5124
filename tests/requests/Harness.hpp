/*
 * Builds a TestRequest that needs no session: a FakeDelegate answers its questions, a
 * RecordingMonitor logs its reports, and one serial underlying queue is shared between them.
 * FakeDelegate returns the configuration and start flag a test sets, logs cleanup and retry calls
 * in its own Log, and keeps every retry delay it is given. RequestHarness gives the delegate the
 * queue before it creates the request, and the request's serialization queue is made with that
 * queue as its second argument. attachTask, onQueue and settle all work through that queue, and
 * events() reads what the monitor recorded.
 */
#pragma once
// A request on its own queues, without a session: its delegate is a fake
// whose answers a test sets, and its monitor is called directly (so the
// recorded order is exactly the order of the request's reports).
#include "Fakes.hpp"

namespace dz::testing {

class FakeDelegate final : public RequestDelegate {
public:
    platform::URLSessionConfiguration configuration = platform::URLSessionConfiguration::ephemeral();
    bool startsImmediately = true;
    std::optional<RetryResult> answer;  // none: doNotRetry
    std::shared_ptr<Log> log = std::make_shared<Log>();
    platform::DispatchQueuePtr queue;
    std::vector<std::optional<double>> retryDelays;

    platform::URLSessionConfiguration sessionConfiguration() const override { return configuration; }
    bool startImmediately() const override { return startsImmediately; }
    void cleanup(const std::shared_ptr<Request>&) override { log->add("delegate.cleanup"); }
    void retryResult(const std::shared_ptr<Request>&, const DZError&, std::function<void(RetryResult)> completion) override {
        log->add("delegate.retryResult");
        // The answer is copied when retryResult is called and sent later on the queue, so the
        // completion never runs inside this call. With no answer set, it is doNotRetry.
        queue->async([completion, a = answer.value_or(RetryResult::doNotRetry())] { completion(a); });
    }
    void retryRequest(const std::shared_ptr<Request>&, std::optional<double> delay) override {
        log->add("delegate.retryRequest");
        retryDelays.push_back(delay);
    }
};

struct RequestHarness {
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.request.underlying");
    platform::DispatchQueuePtr serialization = platform::DispatchQueue::serial("test.request.serialization", queue);
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
    std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
    std::shared_ptr<Log> taskLog = std::make_shared<Log>();
    std::shared_ptr<TestRequest> request;

    explicit RequestHarness(bool withMonitor = true) {
        // Set before the request exists, because retryResult dereferences queue.
        delegate->queue = queue;
        request = std::make_shared<TestRequest>(platform::UUID(), makeURLRequestConvertible(makeGET()), queue,
                                                serialization, withMonitor ? monitor : nullptr, nullptr, delegate);
    }
    std::shared_ptr<FakeTask> attachTask(URLRequest urlRequest = makeGET()) {
        auto task = std::make_shared<FakeTask>(1, std::move(urlRequest), taskLog);
        // Runs synchronously on the request's queue, so the task is attached by the time
        // attachTask returns.
        queue->sync([&] { request->didCreateTask(task); });
        return task;
    }
    template <class F>
    void onQueue(F&& body) {
        queue->sync(std::forward<F>(body));
    }
    void settle() { drain(queue); }
    std::vector<std::string> events() const { return monitor->events(); }
};

} // namespace dz::testing
