// Events that record what happened to a request, the response-serializer
// queue, retry-or-finish and clean-up.
#include "Harness.hpp"

namespace dz::testing {
namespace {

using State = Request::State;

// A failure reported early stays as the request's own error, while the monitor's completion hook
// gets the error passed to didCompleteTask. So after one attempt the two can differ: explicit
// cancellation on the request, and a session task failure in the report.
TEST(RequestEvents, CompletionKeepsTheFirstErrorButReportsTheTasksOwn) {
    RequestHarness h;
    auto task = h.attachTask();
    std::optional<DZError> reported;
    // Capture overrides only the completion hook and copies the error it is given into the test's
    // optional, so `out` has to be set before any event runs on the queue.
    struct Capture : RecordingMonitor {
        std::optional<DZError>* out;
        void requestDidCompleteTaskWithError(const RequestPtr&, const TaskPtr&, const std::optional<DZError>& e) override {
            *out = e;
        }
    };
    auto capture = std::make_shared<Capture>();
    capture->out = &reported;
    // The request is built directly, not taken from the harness, so that the capturing monitor
    // replaces the harness's own; the queues and delegate are still the harness ones.
    auto r = std::make_shared<TestRequest>(platform::UUID(), nullptr, h.queue, h.serialization, capture, nullptr,
                                           h.delegate);
    h.onQueue([&] {
        // The task is registered first, so the early failure and the completion both refer to a
        // task the request already knows.
        r->didCreateTask(task);
        r->didFailTaskEarly(task, DZError::explicitlyCancelled());
        r->didCompleteTask(task, DZError::sessionTaskFailed(platform::makeError("d", 1, "t")));
    });
    h.settle();
    // The earlier explicit cancellation wins over the session task error given at completion.
    EXPECT_TRUE(r->error()->isExplicitlyCancelledError());
    ASSERT_TRUE(reported);
    EXPECT_TRUE(reported->isSessionTaskError());
}

// Validators run inside each didCompleteTask call, and any error they set is the one the retry
// decision acts on.
TEST(RequestEvents, ValidatorsRunOnEveryCompletionBeforeTheRetryQuestion) {
    RequestHarness h;
    auto task = h.attachTask();
    int runs = 0;
    // The validator sets an error, so a completion without a task error still reaches the retry
    // question; with no error the delegate would not be asked, as the next test shows.
    h.request->appendValidator([&] {
        ++runs;
        h.delegate->log->add("validator");
        h.request->setError(DZError::explicitlyCancelled());
    });
    h.onQueue([&] { h.request->didCompleteTask(task, std::nullopt); });
    h.settle();
    EXPECT_EQ(runs, 1);
    // The validator's error reached the retry question.
    EXPECT_EQ(h.delegate->log->entries(), (std::vector<std::string>{"validator", "delegate.retryResult", "delegate.cleanup"}));
    // prepareForRetry clears the first pass's error before the second completion, and the
    // validator runs again, which brings runs to 2.
    h.onQueue([&] { h.request->prepareForRetry(); h.request->didCompleteTask(task, std::nullopt); });
    h.settle();
    EXPECT_EQ(runs, 2);
}

// With no error from the task or from validators, the request skips delegate.retryResult and
// finishes, and cleanup is its only delegate call.
TEST(RequestEvents, WithoutAnErrorCompletionFinishesWithoutAskingTheDelegate) {
    RequestHarness h;
    auto task = h.attachTask();
    h.onQueue([&] { h.request->didCompleteTask(task, std::nullopt); });
    h.settle();
    EXPECT_FALSE(h.request->error());
    EXPECT_EQ(h.request->state(), State::finished);
    EXPECT_EQ(h.delegate->log->entries(), std::vector<std::string>{"delegate.cleanup"});
}

TEST(RequestEvents, RequestWithoutMonitorGoesThroughEveryEvent) {
    // false builds the harness request with no monitor, so every event below has to get through
    // with the monitor missing.
    RequestHarness h(/*withMonitor=*/false);
    auto task = h.attachTask();
    h.request->resume();
    h.onQueue([&] {
        h.request->didCreateInitialURLRequest(makeGET());
        h.request->didCreateURLRequest(makeGET());
        // Even an empty metrics value is stored as one entry, so allMetrics() has size 1.
        h.request->didGatherMetrics({});
        h.request->didCompleteTask(task, std::nullopt);
    });
    h.settle();
    EXPECT_EQ(h.request->state(), State::finished);
    EXPECT_EQ(h.request->allMetrics().size(), 1u);
}

// Two handlers registered before any URL request exists: only the second one is kept, and it runs
// just once even though three creation events follow.
TEST(RequestEvents, CURLHandlerIsOneShotAndTheLaterRegistrationWins) {
    RequestHarness h;
    Log calls;
    h.request->registerCURLHandler(h.queue, [&](const std::string&) { calls.add("first"); });
    // substr(0, 9) keeps only the leading "$ curl -v", so the check does not depend on the rest of
    // the generated command.
    h.request->registerCURLHandler(h.queue, [&](const std::string& text) { calls.add("second:" + text.substr(0, 9)); });
    h.onQueue([&] {
        h.request->didCreateInitialURLRequest(makeGET());
        h.request->didCreateURLRequest(makeGET());
        h.request->didCreateURLRequest(makeGET());
    });
    h.settle();
    // Three creation events give a single call, so the stored handler is dropped once it has run.
    EXPECT_EQ(calls.entries(), std::vector<std::string>{"second:$ curl -v"});
    // Once a URL request exists, a registration is answered at once and not stored.
    h.request->registerCURLHandler(h.queue, [&](const std::string&) { calls.add("late"); });
    h.settle();
    EXPECT_EQ(calls.count("late"), 1u);
}

// If URL request creation fails, a waiting cURL handler is still called, but with a fixed failure
// sentence instead of a command.
TEST(RequestEvents, CURLHandlerWaitingWhenCreationFailsGetsTheFailureText) {
    RequestHarness h;
    std::string text;
    h.request->registerCURLHandler(h.queue, [&](const std::string& t) { text = t; });
    h.onQueue([&] { h.request->didFailToCreateURLRequest(DZError::explicitlyCancelled()); });
    h.settle();
    EXPECT_EQ(text, "$ curl command could not be created");
}

// A handler set after several URL requests are created is first given only the latest one; every
// request and task created after that reaches it as it happens.
TEST(RequestEvents, URLRequestAndTaskObserversSeeTheLatestAtOnceAndEveryLaterOne) {
    RequestHarness h;
    Log seen;
    h.onQueue([&] {
        h.request->didCreateInitialURLRequest(makeGET("https://example.test/1"));
        h.request->didCreateInitialURLRequest(makeGET("https://example.test/2"));
    });
    // The task is attached before the task handler is registered, so the first "task" entry comes
    // from the handler being told about the current task at once.
    h.attachTask();
    h.request->setURLRequestHandler(h.queue, [&](const URLRequest& r) { seen.add(r.url->absoluteString()); });
    h.request->setURLSessionTaskHandler(h.queue, [&](const TaskPtr&) { seen.add("task"); });
    h.settle();
    // "/1" is missing because a new handler is told only about the most recent URL request, here
    // "/2".
    EXPECT_EQ(seen.entries(), (std::vector<std::string>{"https://example.test/2", "task"}));
    h.onQueue([&] { h.request->didCreateURLRequest(makeGET("https://example.test/3")); });
    // The "/3" request and this second task come after registration and arrive as live events,
    // which brings the "task" count to 2.
    h.attachTask();
    h.settle();
    EXPECT_EQ(seen.count("https://example.test/3"), 1u);
    EXPECT_EQ(seen.count("task"), 2u);
}

// Progress callbacks are sent to the queue the handler was registered with, and a callback uses
// the handler that is in force when it runs, not the one that was set when the update was made.
TEST(RequestEvents, UploadProgressHandlerThatIsRemovedMeanwhileIsNotCalled) {
    RequestHarness h;
    // A separate serial queue lets the test drain the progress callbacks without waiting on the
    // request's own queues.
    auto callbacks = platform::DispatchQueue::serial("test.progress");
    std::atomic<int> calls{0};
    std::atomic<std::int64_t> total{0};
    h.request->setUploadProgressHandler(callbacks, [&](const platform::Progress& p) {
        ++calls;
        total = p.totalUnitCount();
    });
    // Update 5 of 10 gives one call, and the Progress passed in carries totalUnitCount 10.
    h.request->updateUploadProgress(5, 10);
    drain(callbacks);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(total, 10);

    // A callback queued while the handler is replaced reaches the replacement.
    std::atomic<int> replaced{0};
    // This block is queued on callbacks before the 6-of-10 update, so it swaps the handler before
    // that update's callback runs. As a result calls stays at 1 and replaced becomes 1.
    callbacks->async([&] { h.request->setUploadProgressHandler(callbacks, [&](const platform::Progress&) { ++replaced; }); });
    h.request->updateUploadProgress(6, 10);
    drain(callbacks);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(replaced, 1);
    // The progress object records the update whichever handler ends up hearing it.
    EXPECT_EQ(h.request->uploadProgress()->completedUnitCount(), 6);
}

// Observers given as empty callables are nobody to tell, whether they are
// registered before the events or after them; the events still run and the
// observers registered next still hear them.
TEST(RequestEvents, EmptyObserversAreToldNothing) {
    RequestHarness h;
    // Sets an empty observer of each of the five kinds. It runs once before the events, while
    // registrations are stored, and once after them, when registrations are answered at once.
    const auto registerEmpties = [&] {
        h.request->registerCURLHandler(h.queue, nullptr);
        h.request->setURLRequestHandler(h.queue, nullptr);
        h.request->setURLSessionTaskHandler(h.queue, nullptr);
        h.request->setUploadProgressHandler(h.queue, nullptr);
        h.request->setDownloadProgressHandler(h.queue, nullptr);
    };
    registerEmpties();
    h.onQueue([&] {
        h.request->didCreateInitialURLRequest(makeGET());
        h.request->didCreateURLRequest(makeGET());
    });
    h.attachTask();
    // The update runs with only an empty progress handler in place, and the count still moves to 1
    // of 2 and then, later, to 2 of 2.
    h.request->updateUploadProgress(1, 2);
    h.settle();
    registerEmpties();
    h.request->updateUploadProgress(2, 2);
    h.settle();
    Log seen;
    // Real handlers registered after the empty ones are told about the existing URL request and
    // task at once, so the empty cURL handler did not use up the one-shot delivery.
    h.request->registerCURLHandler(h.queue, [&](const std::string&) { seen.add("curl"); });
    h.request->setURLSessionTaskHandler(h.queue, [&](const TaskPtr&) { seen.add("task"); });
    h.settle();
    EXPECT_EQ(seen.entries(), (std::vector<std::string>{"curl", "task"}));
    EXPECT_EQ(h.request->uploadProgress()->completedUnitCount(), 2);
}

// The redirect handler and the cached-response handler can each be set one time only; a second set
// aborts the process.
TEST(RequestEvents, PoliciesCanBeSetOnlyOnce) {
    RequestHarness h;
    h.request->setRedirectHandler(Redirector::follow());
    h.request->setCachedResponseHandler(ResponseCacher::cache());
    EXPECT_EQ(h.request->redirectHandler(), Redirector::follow());
    EXPECT_DEATH(h.request->setRedirectHandler(Redirector::doNotFollow()), "");
    EXPECT_DEATH(h.request->setCachedResponseHandler(ResponseCacher::doNotCache()), "");
}

// MARK: serializer queue

TEST(RequestSerializers, FinishWithoutSerializersSettlesCleansUpThenReports) {
    // With no serializers, finish goes straight to finished, calls delegate cleanup once, and
    // didFinish is the only monitor event.
    RequestHarness h;
    h.onQueue([&] { h.request->finish(); });
    h.settle();
    EXPECT_EQ(h.request->state(), State::finished);
    EXPECT_EQ(h.delegate->log->count("delegate.cleanup"), 1u);
    EXPECT_EQ(h.events(), std::vector<std::string>{"didFinish"});
}

// Serializers run in order on the serialization queue, and no completion handler is delivered
// until every serializer is done and the request is finished.
TEST(RequestSerializers, RunOneAtATimeOnTheSerializationQueueAndDeliverAfterTheLast) {
    RequestHarness h;
    // Turning off startsImmediately stops appendSerializer from resuming the request, so only the
    // explicit finish starts the processing.
    h.delegate->startsImmediately = false;
    Log log;
    for (const char* name : {"a", "b"}) {
        std::string n = name;
        h.request->appendSerializer(
            [&, n] {
                EXPECT_TRUE(h.serialization->isCurrent());
                log.add("serialize " + n);
            },
            [&, n] { log.add("deliver " + n + (h.request->isFinished() ? " finished" : "")); });
    }
    h.onQueue([&] { h.request->finish(); });
    // The test polls with eventually because delivery crosses queues; four entries mean both
    // serializers and both handlers have run.
    ASSERT_TRUE(eventually([&] { return log.entries().size() == 4; }));
    // Both deliveries carry " finished", so the state had already changed before the first handler
    // ran.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"serialize a", "serialize b", "deliver a finished",
                                                       "deliver b finished"}));
}

TEST(RequestSerializers, AddingAHandlerStartsARequestOfASessionThatStartsImmediately) {
    // Appending a handler resumes the request and its task only when startsImmediately is true;
    // when it is false, nothing resumes.
    for (bool immediately : {true, false}) {
        RequestHarness h;
        h.delegate->startsImmediately = immediately;
        auto task = h.attachTask();
        // A null serializer is accepted here; only the completion handler is supplied.
        h.request->appendSerializer(nullptr, [] {});
        h.settle();
        EXPECT_EQ(h.request->isResumed(), immediately);
        EXPECT_EQ(h.taskLog->count("task.resume"), immediately ? 1u : 0u);
    }
}

// When a serializer is added after the request has finished, only the new one runs, and then the
// request finishes again. That second finish calls cleanup a second time.
TEST(RequestSerializers, HandlerOnFinishedRequestRunsOnlyTheNewSerializerAndFinishesAgain) {
    RequestHarness h;
    Log log;
    h.request->appendSerializer([&] { log.add("old"); }, [] {});
    h.onQueue([&] { h.request->finish(); });
    ASSERT_TRUE(eventually([&] { return h.request->isFinished(); }));
    h.request->appendSerializer([&] { log.add("new"); }, [&] { log.add("delivered"); });
    ASSERT_TRUE(eventually([&] { return log.count("delivered") == 1; }));
    h.settle();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"old", "new", "delivered"}));
    EXPECT_EQ(h.request->state(), State::finished);
    EXPECT_EQ(h.delegate->log->count("delegate.cleanup"), 2u);
}

// Two handlers added one right after the other to a finished request must
// each be served once: a second pass would run the first one again.
TEST(RequestSerializers, HandlersAddedTogetherToAFinishedRequestRunOnceEach) {
    // The check repeats 20 times because the two appends race against processing on the queue, and
    // a wrong outcome may show up only in some rounds.
    for (int round = 0; round < 20; ++round) {
        RequestHarness h;
        // finish is queued without waiting for it, so the appends can arrive before, during or
        // after processing.
        h.onQueue([&] { h.request->finish(); });
        std::atomic<int> first{0}, second{0}, delivered{0};
        h.request->appendSerializer([&] { ++first; }, [&] { ++delivered; });
        h.request->appendSerializer([&] { ++second; }, [&] { ++delivered; });
        // The wait uses >= 2 so that an extra delivery makes the exact checks below fail, instead
        // of making the wait time out.
        ASSERT_TRUE(eventually([&] { return delivered >= 2; }));
        h.settle();
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(delivered, 2);
        EXPECT_TRUE(h.request->isFinished());
    }
}

// A second finish queued right behind the first does not start another pass: the serializer runs
// once and the monitor sees one didFinish.
TEST(RequestSerializers, SecondFinishDuringProcessingDoesNothing) {
    RequestHarness h;
    std::atomic<int> serialized{0};
    h.request->appendSerializer([&] { ++serialized; }, [] {});
    h.onQueue([&] {
        h.request->finish();
        h.request->finish();
    });
    h.settle();
    EXPECT_EQ(serialized, 1);
    EXPECT_EQ(h.monitor->log->count("didFinish"), 1u);
}

TEST(RequestSerializers, FinishHandlerAddedWhileCleanUpRunsIsKeptForTheNextOne) {
    RequestHarness h;
    Log log;
    // This handler appends another finish handler while it is running. The new one is kept for a
    // later finish and is not run in the same pass.
    h.request->appendFinishHandler([&] {
        log.add("first");
        h.request->appendFinishHandler([&] { log.add("added during clean-up"); });
    });
    h.onQueue([&] { h.request->finish(); });
    h.settle();
    EXPECT_EQ(log.entries(), std::vector<std::string>{"first"});
    // The next end of processing runs it, once.
    h.onQueue([&] { h.request->finish(); });
    // Two more finishes show that the kept handler is removed once it has run and is not called a
    // second time.
    h.onQueue([&] { h.request->finish(); });
    h.settle();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"first", "added during clean-up"}));
}

// Handlers that are still pending are delivered after the caller drops its reference, and once
// that work is done the request is released.
TEST(RequestSerializers, DroppingTheCallersReferenceStillDeliversPendingHandlers) {
    RequestHarness h;
    std::atomic<bool> delivered{false};
    std::weak_ptr<Request> weak = h.request;
    h.request->appendSerializer(nullptr, [&] { delivered = true; });
    // After the move, the test's only reference is this local and the copy captured by the queued
    // closure.
    auto request = std::move(h.request);
    // The closure holds its own copy, which keeps the request alive until finish has been called.
    h.queue->async([request] { request->finish(); });
    request.reset();
    ASSERT_TRUE(eventually([&] { return delivered.load(); }));
    h.settle();
    // expired shows that nothing holds the request once delivery has happened and the queues have
    // settled.
    EXPECT_TRUE(weak.expired());
}

// MARK: retry or finish

struct RetryCase {
    const char* name;
    // What the fake delegate answers when asked whether to retry.
    std::optional<RetryResult> answer;
    // When true, the request is cancelled and settled before the decision, which finishes it at
    // that point.
    bool cancelled;
    // The exact delegate log expected, in order.
    std::vector<std::string> delegateCalls;
    bool finishes;
    // The kind the request's error must have afterwards; nullopt skips this check.
    std::optional<DZError::Case> finalError;
};

// Cases print as their names in test output.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryOrFinish : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryOrFinish, FollowsTheAnswer) {
    const auto& c = GetParam();
    RequestHarness h;
    h.delegate->answer = c.answer;
    if (c.cancelled) {
        // The cancel finishes the request (it has no task); the retry
        // decision then neither asks nor finishes it again.
        h.request->cancel();
        h.settle();
    }
    h.request->setError(DZError::sessionTaskFailed(platform::makeError("d", 1, "x")));
    // The decision is given the request's current error, as happens on completion.
    h.onQueue([&] { h.request->retryOrFinish(h.request->error()); });
    h.settle();
    EXPECT_EQ(h.delegate->log->entries(), c.delegateCalls);
    // Finishing is read from the monitor's didFinish; a retry answer leaves the request
    // unfinished.
    EXPECT_EQ(h.monitor->log->count("didFinish") > 0, c.finishes);
    if (c.finalError) {
        ASSERT_TRUE(h.request->error());
        EXPECT_EQ(h.request->error()->kind(), *c.finalError);
    }
}

// Four outcomes: doNotRetry keeps the session error; doNotRetryWithError replaces it with the
// given error; retry asks the delegate for a new attempt without finishing; and an already
// cancelled request only gets cleanup.
INSTANTIATE_TEST_SUITE_P(
    Request, RetryOrFinish,
    ::testing::Values(
        RetryCase{"DoNotRetryKeepsTheError", RetryResult::doNotRetry(), false,
                  {"delegate.retryResult", "delegate.cleanup"}, true, DZError::Case::sessionTaskFailed},
        RetryCase{"DoNotRetryWithErrorReplacesIt",
                  RetryResult::doNotRetryWithError(DZError::explicitlyCancelled().asErrorPtr()), false,
                  {"delegate.retryResult", "delegate.cleanup"}, true, DZError::Case::explicitlyCancelled},
        RetryCase{"RetryAsksForAnotherAttempt", RetryResult::retry(), false,
                  {"delegate.retryResult", "delegate.retryRequest"}, false, std::nullopt},
        RetryCase{"CancelledFinishesWithoutAsking", RetryResult::retry(), true, {"delegate.cleanup"}, true,
                  std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A doNotRetryWithError answer that carries a plain platform error instead of a DZError aborts
// with the quoted message instead of being stored.
TEST(RetryOrFinishDeathTest, RetryErrorThatIsNoDZErrorStopsTheProcess) {
    RequestHarness h;
    h.delegate->answer = RetryResult::doNotRetryWithError(platform::makeError("d", 1, "plain"));
    h.request->setError(DZError::explicitlyCancelled());
    EXPECT_DEATH(
        {
            h.onQueue([&] { h.request->retryOrFinish(h.request->error()); });
            h.settle();
        },
        "Received retryError was not already DZError");
}

// A retryWithDelay(0.25) answer passes 0.25 to the delegate's retry call, and the fake records
// each delay it receives.
TEST(RetryOrFinish, DelayIsPassedOnOnlyForRetryWithDelay) {
    RequestHarness h;
    h.delegate->answer = RetryResult::retryWithDelay(0.25);
    h.request->setError(DZError::explicitlyCancelled());
    h.onQueue([&] { h.request->retryOrFinish(h.request->error()); });
    h.settle();
    ASSERT_EQ(h.delegate->retryDelays.size(), 1u);
    EXPECT_EQ(h.delegate->retryDelays[0], 0.25);
}

TEST(RetryOrFinish, RequestWhoseSessionIsGoneFinishesWithoutCleanUp) {
    RequestHarness h;
    auto r = std::make_shared<TestRequest>(platform::UUID(), nullptr, h.queue, h.serialization, h.monitor, nullptr,
                                           std::weak_ptr<RequestDelegate>());
    r->setError(DZError::explicitlyCancelled());
    h.onQueue([&] { r->retryOrFinish(r->error()); });
    h.settle();
    EXPECT_TRUE(r->isFinished());
    // The request still finishes, and the harness delegate is never called.
    EXPECT_TRUE(h.delegate->log->entries().empty());
}

} // namespace
} // namespace dz::testing
