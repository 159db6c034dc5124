// A session's road for a request on a fake URL session: build, validate,
// adapt, create the task, follow the request's state; retries, teardown and
// the whole-session operations.
#include "Fakes.hpp"
#include "platform/foundation/URLError.hpp"

#include <future>

namespace dz::testing {
namespace {

using Events = std::vector<std::string>;

// A URL request source that waits for a go before answering (on the
// session's request queue).
class GatedConvertible final : public URLRequestConvertible {
public:
    // Fulfilled when asURLRequest starts, so the test knows the request queue is inside the build.
    std::promise<void> entered;
    // Shared, so a const method can wait on it. The test releases it by fulfilling the promise it
    // came from.
    std::shared_future<void> go;
    explicit GatedConvertible(std::shared_future<void> g) : go(std::move(g)) {}
    URLRequest asURLRequest() const override {
        // const_cast because asURLRequest is const. A second call would throw std::future_error,
        // so each GatedConvertible can be built from once.
        const_cast<std::promise<void>&>(entered).set_value();
        // Blocks the calling queue until the test allows the build to finish.
        go.wait();
        return makeGET();
    }
};

// A URL request source whose build always throws the given error, whether a plain platform error
// or a library error.
class ThrowingConvertible final : public URLRequestConvertible {
public:
    platform::ErrorPtr error;
    explicit ThrowingConvertible(platform::ErrorPtr e) : error(std::move(e)) {}
    URLRequest asURLRequest() const override { throwError(error); }
};

// Wraps a two-argument adapter body into an adapter that ignores the session argument.
std::shared_ptr<RequestInterceptor> adapterWith(std::function<void(const URLRequest&, AdaptCompletion)> body) {
    return makeAdapter([body](const URLRequest& r, const std::shared_ptr<Session>&, AdaptCompletion c) { body(r, c); });
}

// Waits for the request to finish and the monitor to hear of it.
void awaitFinish(SessionFixture& s, const RequestPtr& r) {
    // Waits for the monitor to log didFinish, printing all monitor events if it never does. settle
    // then lets events queued after it arrive.
    ASSERT_TRUE(eventually([&] { return s.monitor->log->count("didFinish") > 0; })) << ::testing::PrintToString(s.monitorEvents());
    s.settle();
    (void)r;
}

// The request is resumed before perform, so its task is resumed as soon as it is created. There is
// no adapter, so no didAdapt event appears between the two URL request events.
TEST(SessionPipeline, PlainRequestEventsInOrder) {
    SessionFixture s;
    auto r = s.makeRequest(makeURLRequestConvertible(makeGET()));
    r->resume();
    s.session->perform(r);
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[0]);
    awaitFinish(s, r);
    // Metrics are gathered before the task is reported complete, and didFinish comes last.
    EXPECT_EQ(s.monitorEvents(), (Events{"didResume", "didCreateInitialURLRequest", "didCreateURLRequest",
                                         "didCreateTask", "didResumeTask", "didGatherMetrics", "didCompleteTask",
                                         "didFinish"}));
    // The only call the task receives is a single resume.
    EXPECT_EQ(s.taskLog->entries(), Events{"task.resume"});
    EXPECT_TRUE(r->isFinished());
    // Read on the root queue, where the session's active-request set is kept. It is empty once the
    // request has finished.
    s.rootQueue->sync([&] { EXPECT_TRUE(s.session->activeRequests().empty()); });
}

// An adapter that adds a header. Its result is recorded after the initial request, and both are
// kept.
TEST(SessionPipeline, AdaptedRequestIsRecordedAfterTheInitialOne) {
    SessionFixture s;
    // The adapter copies the incoming request and answers with the copy plus X-Adapted.
    auto r = s.perform(makeGET(), adapterWith([](const URLRequest& in, AdaptCompletion c) {
                           auto out = in;
                           out.setValue("yes", "X-Adapted");
                           c(AdaptResult::success(out));
                       }));
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    // didAdaptInitialRequest falls between the initial request and didCreateURLRequest.
    EXPECT_EQ(s.monitorEvents(), (Events{"didCreateInitialURLRequest", "didAdaptInitialRequest", "didCreateURLRequest",
                                         "didCreateTask"}));
    // requests() holds the initial request and the adapted one, in that order.
    ASSERT_EQ(r->requests().size(), 2u);
    EXPECT_EQ(r->lastRequest()->value("X-Adapted"), "yes");
    // Never resumed: the task waits.
    EXPECT_TRUE(s.taskLog->entries().empty());
    // Once resumed, the already-created task gets exactly one resume.
    r->resume();
    s.settle();
    EXPECT_EQ(s.taskLog->entries(), Events{"task.resume"});
}

// One setup failure. `event` must be logged exactly once and `error` is the request's error kind.
// `underlying`, when set, is the kind of the library error wrapped inside it.
struct FailureCase {
    const char* name;
    std::function<std::shared_ptr<TestRequest>(SessionFixture&)> make;
    const char* event;
    DZError::Case error;
    std::optional<DZError::Case> underlying;
};

// Cases print as their names in test output.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SessionPipelineFailures : public ::testing::TestWithParam<FailureCase> {};

// Each failure finishes the request before any task exists, with the case's error.
TEST_P(SessionPipelineFailures, EndTheRequestWithTheWrappedErrorAndNoTask) {
    const auto& c = GetParam();
    SessionFixture s;
    auto r = c.make(s);
    awaitFinish(s, r);
    EXPECT_EQ(s.monitor->log->count(c.event), 1u);
    EXPECT_TRUE(s.urlSession->tasks().empty());
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->kind(), c.error);
    if (c.underlying) {
        // castFromError gives null for a non-library error, hence the assertion before reading its
        // kind.
        auto inner = DZError::castFromError(r->error()->underlyingError());
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->kind(), *c.underlying);
    }
}

// A case's request: a GET performed through an adapter made of `body`.
std::function<std::shared_ptr<TestRequest>(SessionFixture&)> adaptedBy(std::function<void(const URLRequest&, AdaptCompletion)> body) {
    return [body](SessionFixture& s) { return s.perform(makeGET(), adapterWith(body)); };
}

// A GET carrying a one-byte body, which the session's validation refuses.
URLRequest getWithBody() {
    auto request = makeGET();
    request.httpBody = platform::dataFromString("x");
    return request;
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionPipelineFailures,
    ::testing::Values(
        FailureCase{"GETWithBodyFailsBeforeAnyAdapter",
                    [](SessionFixture& s) {
                        // Validation happens before adaptation, so this adapter must never be
                        // consulted.
                        return s.perform(getWithBody(), adapterWith([](const URLRequest&, AdaptCompletion) {
                                             ADD_FAILURE() << "adapter consulted";
                                         }));
                    },
                    "didFailToCreateURLRequest", DZError::Case::urlRequestValidationFailed, std::nullopt},
        FailureCase{"ForeignCreationErrorIsWrapped",
                    [](SessionFixture& s) {
                        // A plain platform error thrown while building becomes
                        // createURLRequestFailed.
                        auto r = s.makeRequest(std::make_shared<ThrowingConvertible>(platform::makeError("d", 7, "no")));
                        s.session->perform(r);
                        return r;
                    },
                    "didFailToCreateURLRequest", DZError::Case::createURLRequestFailed, std::nullopt},
        FailureCase{"LibraryCreationErrorPassesUnchanged",
                    [](SessionFixture& s) {
                        // A library error thrown while building is kept as it is rather than
                        // wrapped.
                        auto r = s.makeRequest(
                            std::make_shared<ThrowingConvertible>(DZError::explicitlyCancelled().asErrorPtr()));
                        s.session->perform(r);
                        return r;
                    },
                    "didFailToCreateURLRequest", DZError::Case::explicitlyCancelled, std::nullopt},
        FailureCase{"AdapterFailureIsAlwaysWrapped",
                    [](SessionFixture& s) {
                        // Unlike the build step, an adapter's failure is always wrapped in
                        // requestAdaptationFailed, even when it is a library error. The original
                        // stays as the underlying error.
                        return s.perform(makeGET(), adapterWith([](const URLRequest&, AdaptCompletion c) {
                                             c(AdaptResult::failure(DZError::explicitlyCancelled().asErrorPtr()));
                                         }));
                    },
                    "didFailToAdaptURLRequest", DZError::Case::requestAdaptationFailed,
                    DZError::Case::explicitlyCancelled},
        FailureCase{"AdapterFailureWithoutAnErrorObjectIsStillAFailure",
                    [](SessionFixture& s) {
                        return s.perform(makeGET(), adapterWith([](const URLRequest&, AdaptCompletion c) {
                                             // A failure with no error object still ends the
                                             // request as an adaptation failure, with no
                                             // underlying error.
                                             c(AdaptResult::failure(nullptr));
                                         }));
                    },
                    "didFailToAdaptURLRequest", DZError::Case::requestAdaptationFailed, std::nullopt},
        FailureCase{"AdapterThatThrowsInsteadOfAnsweringFailsWithWhatItThrew",
                    adaptedBy([](const URLRequest&, AdaptCompletion) { throw DZError::explicitlyCancelled(); }),
                    "didFailToAdaptURLRequest", DZError::Case::requestAdaptationFailed,
                    DZError::Case::explicitlyCancelled},
        FailureCase{"AdapterThatAnswersAndThenThrowsKeepsItsAnswer",
                    adaptedBy([](const URLRequest&, AdaptCompletion c) {
                        // The first answer counts: the underlying error is sessionDeinitialized,
                        // not the exception thrown after it.
                        c(AdaptResult::failure(DZError::sessionDeinitialized().asErrorPtr()));
                        throw DZError::explicitlyCancelled();
                    }),
                    "didFailToAdaptURLRequest", DZError::Case::requestAdaptationFailed,
                    DZError::Case::sessionDeinitialized},
        FailureCase{"AdapterThatLetsGoOfItsCompletionUnansweredFails",
                    // Dropped on another thread, as a forgotten callback would be.
                    adaptedBy([](const URLRequest&, AdaptCompletion c) { std::thread([c = std::move(c)] {}).detach(); }),
                    "didFailToAdaptURLRequest", DZError::Case::requestAdaptationFailed, std::nullopt},
        FailureCase{"AdaptedGETWithBodyIsAnAdaptationFailure",
                    [](SessionFixture& s) {
                        // A POST with a body is valid, so it passes the first validation and
                        // reaches the adapter.
                        auto post = makeGET();
                        post.setHTTPMethod("POST");
                        post.httpBody = platform::dataFromString("x");
                        return s.perform(post, adapterWith([](const URLRequest& in, AdaptCompletion c) {
                                             auto out = in;
                                             out.setHTTPMethod("GET");
                                             // Answered from another thread. The adapted GET with
                                             // a body is then validated again, and that failure
                                             // becomes the underlying error of an adaptation
                                             // failure.
                                             std::thread([c, out] { c(AdaptResult::success(out)); }).detach();
                                         }));
                    },
                    "didFailToAdaptURLRequest", DZError::Case::requestAdaptationFailed,
                    DZError::Case::urlRequestValidationFailed}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Each of "get", "POST" and "HEAD", all with a body, still gets a task. Only the exact method
// "GET" with a body is refused.
TEST(SessionPipeline, LowercaseGetOrPostWithBodyIsNotRefused) {
    for (const char* method : {"get", "POST", "HEAD"}) {
        SessionFixture s;
        auto request = getWithBody();
        request.setHTTPMethod(method);
        s.perform(request);
        EXPECT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; })) << method;
    }
}

// A download that continues from resume data.
class ResumingDownload final : public TestRequest {
public:
    using TestRequest::TestRequest;
    // Asks the session for the download setup path.
    SetupKind sessionSetupKind() const override { return SetupKind::download; }
    // The non-empty resume data makes the session create the download task from it.
    std::optional<platform::Data> resumeDataToStartFrom() const override { return platform::dataFromString("resume"); }
};

// The convertible is null: resuming from data needs no URL request, so no URL request events are
// logged.
TEST(SessionPipeline, ResumeDataMakesADownloadTaskWithoutURLRequestEvents) {
    SessionFixture s;
    auto r = std::make_shared<ResumingDownload>(platform::UUID(), nullptr, s.rootQueue, s.session->serializationQueue(),
                                                s.session->eventMonitor(), nullptr, s.session);
    r->resume();
    s.session->perform(r);
    ASSERT_TRUE(eventually([&] { return s.monitor->log->count("didResumeTask") == 1; }));
    s.settle();
    // The request was resumed before perform, so the task is resumed right after it is created.
    EXPECT_EQ(s.monitorEvents(), (Events{"didResume", "didCreateTask", "didResumeTask"}));
    ASSERT_EQ(r->tasks().size(), 1u);
    EXPECT_EQ(r->lastTask()->kind(), platform::URLSessionTask::Kind::download);
}

// MARK: the three cancel windows

TEST(SessionCancelWindows, CancelledBeforeTheURLRequestIsBuiltGetsOnlyTheInitialRequest) {
    // The cancel lands while the request queue is blocked inside asURLRequest. The initial request
    // is still recorded, but nothing after it happens.
    SessionFixture s;
    std::promise<void> go;
    auto convertible = std::make_shared<GatedConvertible>(go.get_future().share());
    auto r = s.makeRequest(convertible,
                           adapterWith([](const URLRequest&, AdaptCompletion) { ADD_FAILURE() << "adapter consulted"; }));
    s.session->perform(r);
    // Waits until the build has begun, so the cancel falls inside this window.
    convertible->entered.get_future().wait();
    r->cancel();
    // Only now does the build return its request.
    go.set_value();
    awaitFinish(s, r);
    drain(s.rootQueue);
    s.settle();
    EXPECT_EQ(s.monitor->log->count("didCreateInitialURLRequest"), 1u);
    EXPECT_EQ(s.monitor->log->count("didAdaptInitialRequest"), 0u);
    EXPECT_EQ(s.monitor->log->count("didCreateURLRequest"), 0u);
    EXPECT_TRUE(s.urlSession->tasks().empty());
}

// The adapter cancels its own request and then answers success. The URL request is recorded, but
// no task is made.
TEST(SessionCancelWindows, CancelledAfterAdaptationGetsItsURLRequestButNoTask) {
    SessionFixture s;
    // Weak, because a strong capture would make the request own a closure that keeps the request
    // alive. It is set before perform, so lock() finds the request.
    std::weak_ptr<TestRequest> weak;
    auto r = s.makeRequest(makeURLRequestConvertible(makeGET()),
                           adapterWith([&weak](const URLRequest& in, AdaptCompletion c) {
                               weak.lock()->cancel();
                               c(AdaptResult::success(in));
                           }));
    weak = r;
    s.session->perform(r);
    awaitFinish(s, r);
    drain(s.rootQueue);
    s.settle();
    EXPECT_EQ(s.monitor->log->count("didCreateURLRequest"), 1u);
    EXPECT_EQ(s.monitor->log->count("didCreateTask"), 0u);
    EXPECT_TRUE(s.urlSession->tasks().empty());
    // The request ends with the cancel's error, not with any error from the adapted request.
    EXPECT_TRUE(r->error()->isExplicitlyCancelledError());
}

// A request kind that is cancelled by its caller just as its task is made.
class CancelOnTaskCreation final : public TestRequest {
public:
    using TestRequest::TestRequest;
    // Cancels after the task exists but before the request has been given it, so the cancel finds
    // no task to act on.
    TaskPtr makeTaskForRequest(const URLRequest& request, platform::URLSession& session) override {
        auto task = TestRequest::makeTaskForRequest(request, session);
        cancel();
        return task;
    }
};

TEST(SessionCancelWindows, CancelledRightAfterTaskCreationHasItsTaskCancelled) {
    SessionFixture s;
    auto r = std::make_shared<CancelOnTaskCreation>(platform::UUID(), makeURLRequestConvertible(makeGET()),
                                                    s.rootQueue, s.session->serializationQueue(),
                                                    s.session->eventMonitor(), nullptr, s.session);
    std::atomic<int> delivered{0};
    // Counts deliveries of the serializer's completion, which must happen exactly once and only
    // after the task has ended.
    r->appendSerializer(nullptr, [&] { ++delivered; });
    s.session->perform(r);
    ASSERT_TRUE(eventually([&] { return s.monitor->log->count("didCancelTask") == 1; }));
    // The session still sets the new task going, and it is then cancelled for the earlier cancel.
    EXPECT_EQ(s.taskLog->entries(), (Events{"task.resume", "task.cancel"}));
    // The cancel found no task yet, but one came after it: the request ends
    // when that task has ended, once, and not before.
    s.settle();
    EXPECT_EQ(s.monitor->log->count("didFinish"), 0u) << ::testing::PrintToString(s.monitorEvents());
    EXPECT_EQ(delivered, 0);
    // The task ends as a URL-session cancel, as a cancelled task would.
    s.completeTask(s.urlSession->tasks()[0], platform::URLError::make(platform::URLError::Code::cancelled));
    awaitFinish(s, r);
    drain(s.rootQueue);
    s.settle();
    EXPECT_EQ(s.monitor->log->count("didFinish"), 1u) << ::testing::PrintToString(s.monitorEvents());
    EXPECT_EQ(delivered, 1);
    // The request reports the explicit cancel, not the task's URL cancellation error.
    EXPECT_TRUE(r->error()->isExplicitlyCancelledError());
}

// A caller's transition from another thread that lands after the task is
// known to the request but before the session has set the task going: the
// task is moved once and the monitor hears of it once.
struct LateTransitionCase {
    // `taskCalls` is the exact list of calls the task must receive, and `taskEvent` the monitor
    // event that must appear exactly once.
    const char* name;
    std::function<void(Request&)> transition;
    Events taskCalls;
    const char* taskEvent;
};

void PrintTo(const LateTransitionCase& c, std::ostream* os) { *os << c.name; }

// Runs the case's transition from inside didCreateTask, after the base class has recorded the
// task.
class TransitionOnTaskCreated final : public TestRequest {
public:
    using TestRequest::TestRequest;
    std::function<void(Request&)> transition;
    void didCreateTask(const TaskPtr& task) override {
        TestRequest::didCreateTask(task);
        transition(*this);
    }
};

class SessionTransitionWindows : public ::testing::TestWithParam<LateTransitionCase> {};

TEST_P(SessionTransitionWindows, ATransitionJustAfterTaskCreationMovesTheTaskOnce) {
    SessionFixture s(false);
    auto r = std::make_shared<TransitionOnTaskCreated>(platform::UUID(), makeURLRequestConvertible(makeGET()),
                                                       s.rootQueue, s.session->serializationQueue(),
                                                       s.session->eventMonitor(), nullptr, s.session);
    // Set before perform, because didCreateTask runs on the session's queue once perform has made
    // the task.
    r->transition = GetParam().transition;
    s.session->perform(r);
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    // The whole task log must equal the expected calls, so a duplicated resume, suspend or cancel
    // fails here.
    EXPECT_EQ(s.taskLog->entries(), GetParam().taskCalls);
    EXPECT_EQ(s.monitor->log->count(GetParam().taskEvent), 1u) << ::testing::PrintToString(s.monitorEvents());
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, SessionTransitionWindows,
    ::testing::Values(LateTransitionCase{"resume", [](Request& r) { r.resume(); }, Events{"task.resume"}, "didResumeTask"},
                      LateTransitionCase{"suspend", [](Request& r) { r.suspend(); }, Events{"task.suspend"},
                                         "didSuspendTask"},
                      LateTransitionCase{"cancel", [](Request& r) { r.cancel(); }, Events{"task.resume", "task.cancel"},
                                         "didCancelTask"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A cancel that finds the request's task already ended finishes the request
// itself; the request must still end once.
struct CancelAfterTaskEndCase {
    // Shown as the case's name in test output.
    const char* name;
    // Cancel before the task's end reaches the session (the URL session marks
    // a task completed before its metrics and completion reach the root
    // queue), or from a response serializer while the finish runs.
    bool cancelFromSerializer;
};

void PrintTo(const CancelAfterTaskEndCase& c, std::ostream* os) { *os << c.name; }

class SessionCancelAfterTaskEnd : public ::testing::TestWithParam<CancelAfterTaskEndCase> {};

// In either window, the request finishes once, delivers its serializer once, and leaves the
// session's active set.
TEST_P(SessionCancelAfterTaskEnd, TheRequestFinishesOnce) {
    SessionFixture s;
    auto r = s.perform();
    std::atomic<int> delivered{0};
    // The first closure runs when the serializer runs. In the whileTheFinishRuns case it cancels
    // the request from inside the finish.
    r->appendSerializer([&] { if (GetParam().cancelFromSerializer) r->cancel(); }, [&] { ++delivered; });
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    auto task = s.urlSession->tasks()[0];
    if (!GetParam().cancelFromSerializer) {
        // Marks the task ended before the cancel, so the cancel sees a finished task whose
        // completion has not yet reached the session.
        task->markCompleted();
        r->cancel();
        s.settle();
    }
    // The URL session's completion still arrives afterwards and must not finish the request a
    // second time.
    s.completeTask(task, platform::URLError::make(platform::URLError::Code::cancelled));
    awaitFinish(s, r);
    drain(s.rootQueue);
    s.settle();
    EXPECT_EQ(s.monitor->log->count("didFinish"), 1u) << ::testing::PrintToString(s.monitorEvents());
    EXPECT_EQ(delivered, 1);
    s.rootQueue->sync([&] { EXPECT_TRUE(s.session->activeRequests().empty()); });
}

INSTANTIATE_TEST_SUITE_P(Windows, SessionCancelAfterTaskEnd,
                         ::testing::Values(CancelAfterTaskEndCase{"beforeTheEndReachesTheSession", false},
                                           CancelAfterTaskEndCase{"whileTheFinishRuns", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The cancel finished the request before its ended task's metrics and
// completion reached it: the request has had its end, and what arrives after
// it is not taken. Monitors hear nothing of the task after the finish, and a
// handler added later is given the same request the first one was.
TEST(SessionCancelWindows, TaskEndArrivingAfterTheCancelsFinishIsNotTaken) {
    SessionFixture s;
    auto r = s.perform();
    std::atomic<int> validated{0};
    r->appendValidator([&] { ++validated; });
    // -1 means the closure has not run yet; otherwise it holds the metrics count seen at delivery.
    std::atomic<int> metricsSeenFirst{-1}, metricsSeenLater{-1};
    r->appendSerializer(nullptr, [&] { metricsSeenFirst = static_cast<int>(r->allMetrics().size()); });
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    auto task = s.urlSession->tasks()[0];
    // The task is marked ended before the cancel, so the cancel finishes the request itself.
    task->markCompleted();
    r->cancel();
    awaitFinish(s, r);
    // At that finish, no metrics had arrived.
    ASSERT_EQ(metricsSeenFirst, 0);

    // The ended task's completion arrives only now, after the request has finished.
    s.completeTask(task, platform::URLError::make(platform::URLError::Code::cancelled));
    s.settle();
    // A serializer added after the end runs against the same finished request, so it must see the
    // same metrics count as the first one.
    r->appendSerializer(nullptr, [&] { metricsSeenLater = static_cast<int>(r->allMetrics().size()); });
    ASSERT_TRUE(eventually([&] { return metricsSeenLater >= 0; }));
    s.settle();

    const auto events = s.monitorEvents();
    const auto finished = std::find(events.begin(), events.end(), "didFinish");
    // Counting starts at didFinish, so any metrics or completion event logged after the finish
    // shows the late end was taken.
    EXPECT_EQ(std::count(finished, events.end(), "didGatherMetrics"), 0) << ::testing::PrintToString(events);
    EXPECT_EQ(std::count(finished, events.end(), "didCompleteTask"), 0) << ::testing::PrintToString(events);
    EXPECT_EQ(metricsSeenLater.load(), metricsSeenFirst.load());
    // Validators never run, because the request finished without a response from its task.
    EXPECT_EQ(validated, 0);
    EXPECT_TRUE(r->isCancelled());
    ASSERT_TRUE(r->error());
    EXPECT_TRUE(r->error()->isExplicitlyCancelledError());
}

// perform and cancel run in one root-queue block. The cancel therefore lands before perform's
// setup, which never starts.
TEST(SessionCancelWindows, CancelledBeforePerformRunsIsNeverSetUp) {
    SessionFixture s;
    auto r = s.makeRequest(makeURLRequestConvertible(makeGET()));
    s.rootQueue->sync([&] {
        s.session->perform(r);
        r->cancel();
    });
    s.settle();
    // A request cancelled this way is not left in the session's active set.
    s.rootQueue->sync([&] { EXPECT_TRUE(s.session->activeRequests().empty()); });
    EXPECT_EQ(s.monitor->log->count("didCreateInitialURLRequest"), 0u);
}

// MARK: retries

std::shared_ptr<RequestInterceptor> retrierAnswering(std::function<RetryResult(int)> answer, std::atomic<int>* asked) {
    // Hands the zero-based count of earlier questions to `answer` and then increments it. With n
    // == 0 → retry, only the first failure is retried.
    return makeRetrier([answer, asked](const RequestPtr&, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                       RetryCompletion c) { c(answer((*asked)++)); });
}

TEST(SessionRetry, RetryRunsTheWholePipelineAgainWithANewTask) {
    std::atomic<int> asked{0};
    // The first failure is retried and the second attempt is not asked about, because it succeeds.
    SessionFixture s(true, interceptorPolicy(retrierAnswering([](int n) { return n == 0 ? RetryResult::retry() : RetryResult::doNotRetry(); },
                                             &asked)));
    auto r = s.perform();
    r->resume();
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[0], platform::makeError("d", 1, "lost"));
    // A retry makes a second task in the fake URL session.
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 2; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[1]);
    awaitFinish(s, r);
    EXPECT_EQ(r->retryCount(), 1);
    EXPECT_EQ(r->tasks().size(), 2u);
    EXPECT_FALSE(r->error());
    EXPECT_EQ(s.monitor->log->count("isRetrying"), 1u);
    // The initial URL request is built twice, so a retry runs the whole pipeline again, not just
    // the task.
    EXPECT_EQ(s.monitor->log->count("didCreateInitialURLRequest"), 2u);
}

// Performs a request whose one task fails, and waits until it has finished
// (whatever the session's retrier made of that failure).
std::shared_ptr<TestRequest> runOneFailingAttempt(SessionFixture& s) {
    // The caller decides through the fixture's retrier what becomes of the failure; this helper
    // only waits for the finish.
    auto r = s.perform();
    r->resume();
    EXPECT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks().at(0), platform::makeError("d", 1, "lost"));
    awaitFinish(s, r);
    return r;
}

// A retrier error ends the request with a retry error. The retrier's error is the underlying error
// and the task's error the original, whether the error was answered or thrown.
TEST(SessionRetry, RetrierErrorBecomesRequestRetryFailedWithBothErrors) {
    auto retryError = platform::makeError("retrier", 3, "no");
    // Answered as the error, or thrown instead of an answer: the same failure.
    for (const bool thrown : {false, true}) {
        SCOPED_TRACE(thrown ? "thrown" : "answered");
        SessionFixture s(true, interceptorPolicy(makeRetrier([&](const RequestPtr&, const std::shared_ptr<Session>&,
                                                                 const platform::ErrorPtr&, RetryCompletion c) {
            // When thrown, the completion is never called; the thrown error takes its place.
            if (thrown) throwError(retryError);
            c(RetryResult::doNotRetryWithError(retryError));
        })));
        auto r = runOneFailingAttempt(s);
        ASSERT_TRUE(r->error());
        EXPECT_TRUE(r->error()->isRequestRetryError());
        // Compared as the same error object the retrier gave.
        EXPECT_EQ(r->error()->underlyingError(), retryError);
        auto original = DZError::castFromError(r->error()->originalError());
        ASSERT_TRUE(original);
        EXPECT_TRUE(original->isSessionTaskError());
        EXPECT_EQ(s.monitor->log->count("didFinish"), 1u);
    }
}

// A dropped, unanswered completion counts as no retry. The request keeps its task error and the
// retry count stays 0.
TEST(SessionRetry, RetrierThatLetsGoOfItsCompletionUnansweredEndsTheRequestWithItsOwnError) {
    SessionFixture s(true, interceptorPolicy(makeRetrier([](const RequestPtr&, const std::shared_ptr<Session>&,
                                                            const platform::ErrorPtr&, RetryCompletion c) {
        std::thread([c = std::move(c)] {}).detach();
    })));
    auto r = runOneFailingAttempt(s);
    ASSERT_TRUE(r->error());
    EXPECT_TRUE(r->error()->isSessionTaskError());
    EXPECT_EQ(r->retryCount(), 0);
    EXPECT_EQ(s.monitor->log->count("didFinish"), 1u);
}

// Without a retrier, the answer is doNotRetry, delivered later on the root queue rather than
// inside the calling block.
TEST(SessionRetry, WithoutRetrierTheAnswerIsDoNotRetryOnTheRootQueueLater) {
    SessionFixture s;
    auto r = s.makeRequest(makeURLRequestConvertible(makeGET()));
    std::atomic<bool> answered{false}, onRoot{false}, inline_{false};
    s.rootQueue->sync([&] {
        s.session->retryResult(r, DZError::explicitlyCancelled(), [&](RetryResult result) {
            onRoot = s.rootQueue->isCurrent();
            answered = result.kind() == RetryResult::Case::doNotRetry;
        });
        // Read right after the call, still inside the block. False here shows the answer had not
        // yet been given at that point.
        inline_ = answered.load();
    });
    ASSERT_TRUE(eventually([&] { return answered.load(); }));
    EXPECT_TRUE(onRoot);
    EXPECT_FALSE(inline_);
}

TEST(SessionRetry, CancelDuringTheDelayEndsTheRequestWithoutAnotherAttempt) {
    std::atomic<int> asked{0};
    // Every failure gets a retry after a 0.2 delay, which the cancel must cut short.
    SessionFixture s(true, interceptorPolicy(retrierAnswering([](int) { return RetryResult::retryWithDelay(0.2); }, &asked)));
    auto r = s.perform();
    std::atomic<int> delivered{0};
    r->appendSerializer(nullptr, [&] { ++delivered; });
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[0], platform::makeError("d", 1, "lost"));
    // The retrier has been asked, so the delay has begun.
    ASSERT_TRUE(eventually([&] { return asked == 1; }));
    r->cancel();
    ASSERT_TRUE(eventually([&] { return delivered == 1; }));
    // Waits longer than the 0.2 delay, so a retry scheduled despite the cancel would have made a
    // second task by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.settle();
    EXPECT_EQ(s.urlSession->tasks().size(), 1u);
    EXPECT_EQ(r->retryCount(), 0);
    EXPECT_TRUE(r->isCancelled());
    EXPECT_EQ(delivered, 1);
}

// A serializer that asks for a retry leaves its pass waiting; a cancel during
// the delay must still end the request and call its handler.
TEST(SessionRetry, CancelWhileASerializerWaitsForItsRetryStillDeliversTheHandler) {
    // The completion's retry question and the serializer's retry question go through the same
    // retrier, counted by `asked`.
    std::atomic<int> asked{0};
    // The completion's own question is declined; the serializer's gets a delayed retry.
    SessionFixture s(true, interceptorPolicy(retrierAnswering(
                               [](int n) { return n == 0 ? RetryResult::doNotRetry() : RetryResult::retryWithDelay(0.2); },
                               &asked)));
    auto r = s.perform();
    std::atomic<int> delivered{0};
    r->appendRetryingSerializer([&] { ++delivered; });
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[0], platform::makeError("d", 1, "lost"));
    // Two questions were asked: the completion's and the serializer's.
    ASSERT_TRUE(eventually([&] { return asked == 2; }));
    s.settle();
    // The pass waits for the retry: the request has not ended, so whoever
    // lets go of it (a subscriber, an awaiting task) may still cancel it.
    EXPECT_TRUE(r->hasFinishInProgress());
    // The request has not ended, so cancel still acts on it.
    EXPECT_FALSE(r->isHandingOutAfterItsEnd());
    r->cancel();
    // The 3 gives this wait a larger allowance than the default, since delivery follows the cancel
    // and the pending retry.
    ASSERT_TRUE(eventually([&] { return delivered == 1; }, 3)) << ::testing::PrintToString(s.monitorEvents());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.settle();
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(r->isCancelled());
    EXPECT_EQ(s.urlSession->tasks().size(), 1u);
}

// A retrier that keeps its completions until the test answers them.
struct HeldRetrier {
    // Guards `pending`, which the retrier fills on session queues while the test reads and answers
    // from its own thread.
    std::mutex mutex;
    std::vector<RetryCompletion> pending;
    std::shared_ptr<RequestInterceptor> interceptor() {
        return makeRetrier([this](const RequestPtr&, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                  RetryCompletion c) {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(c));
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return pending.size();
    }
    // Copies the completion under the lock and calls it outside. An answer that leads to a new
    // retry question can then take the lock without blocking on it.
    void answer(std::size_t i, RetryResult result) {
        RetryCompletion c;
        {
            std::lock_guard lock(mutex);
            c = pending.at(i);
        }
        c(std::move(result));
    }
};

// The failed task's retry question is still open when the request is
// cancelled; the cancel's finish runs the handlers. A retry answered while
// that pass is running must not start a second pass beside it.
TEST(SessionRetry, RetryAnsweredAfterACancelWhileItsHandlersRunRunsThemOnce) {
    // Holds the failed task's retry question open, so the cancel can finish the request while the
    // question is still unanswered.
    HeldRetrier retrier;
    SessionFixture s(true, interceptorPolicy(retrier.interceptor()));
    auto r = s.perform();
    std::atomic<int> runs{0}, delivered{0};
    std::mutex heldMutex;
    // Filled from the serializer, which may run on a session queue, and read by the test, hence
    // heldMutex.
    std::vector<std::function<void()>> held;  // serializers' results, not yet recorded
    // The serializer counts its runs but holds back its completion. Its pass stays running until
    // the test records the result.
    r->appendResponseSerializer([weak = std::weak_ptr<TestRequest>(r), &runs, &delivered, &heldMutex, &held] {
        ++runs;
        std::lock_guard lock(heldMutex);
        held.push_back([weak, &delivered] {
            // Weak, so a held closure does not keep the request alive; if the request is gone,
            // nothing is recorded.
            if (auto self = weak.lock()) self->recordResponseSerializerCompletion([&delivered] { ++delivered; });
        });
    });
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[0], platform::makeError("d", 1, "lost"));
    // The retrier has been asked and holds its completion.
    ASSERT_TRUE(eventually([&] { return retrier.count() == 1; }));
    r->cancel();
    // The cancel's finish has started the handler pass.
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    // Retry is answered while the pass is still open.
    retrier.answer(0, RetryResult::retry());
    s.settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.settle();
    // The late retry answer started no second pass.
    EXPECT_EQ(runs, 1);
    std::vector<std::function<void()>> results;
    {
        std::lock_guard lock(heldMutex);
        results = held;
    }
    // Records each held result on the root queue, where the request's state changes run.
    for (auto& record : results) s.rootQueue->sync(record);
    s.settle();
    // The handler is delivered exactly once, with no retry and no new task.
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(r->isCancelled());
    EXPECT_EQ(s.urlSession->tasks().size(), 1u);
    EXPECT_EQ(r->retryCount(), 0);
}

// MARK: interceptors

TEST(SessionInterceptors, RequestAndSessionInterceptorsCombineWithTheRequestsFirst) {
    // A session-level interceptor with both an adapter and a retrier.
    auto sessionSide = makeInterceptor(AdaptHandler([](const URLRequest& r, const std::shared_ptr<Session>&, AdaptCompletion c) {
                                           c(AdaptResult::success(r));
                                       }),
                                       RetryHandler([](const RequestPtr&, const std::shared_ptr<Session>&,
                                                       const platform::ErrorPtr&, RetryCompletion c) {
                                           c(RetryResult::doNotRetry());
                                       }));
    // A request-level interceptor, compared only by identity.
    auto requestSide = std::make_shared<RequestInterceptor>();
    SessionFixture both(true, interceptorPolicy(sessionSide));
    auto r = both.makeRequest(makeURLRequestConvertible(makeGET()), requestSide);
    // With both sides present, the session combines them into an Interceptor with the request's
    // own interceptor first.
    auto combined = std::dynamic_pointer_cast<Interceptor>(both.session->adapter(r));
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->adapters(), (std::vector<std::shared_ptr<RequestAdapter>>{requestSide, sessionSide}));
    // The combined adapter carries no retriers.
    EXPECT_TRUE(combined->retriers().empty());
    auto retrier = std::dynamic_pointer_cast<Interceptor>(both.session->retrier(r));
    ASSERT_TRUE(retrier);
    EXPECT_EQ(retrier->retriers(), (std::vector<std::shared_ptr<RequestRetrier>>{requestSide, sessionSide}));

    SessionFixture sessionOnly(true, interceptorPolicy(sessionSide));
    auto plain = sessionOnly.makeRequest(makeURLRequestConvertible(makeGET()));
    // With only a session interceptor, it is returned directly rather than wrapped.
    EXPECT_EQ(sessionOnly.session->adapter(plain), sessionSide);
    SessionFixture requestOnly;
    auto own = requestOnly.makeRequest(makeURLRequestConvertible(makeGET()), requestSide);
    // With only a request interceptor, that interceptor itself is the retrier.
    EXPECT_EQ(requestOnly.session->retrier(own), requestSide);
    // With neither, there is no adapter.
    EXPECT_EQ(requestOnly.session->adapter(requestOnly.makeRequest(makeURLRequestConvertible(makeGET()))), nullptr);
}

// MARK: session-wide operations and teardown

TEST(SessionOperations, WithAllRequestsSeesARequestPerformedJustBefore) {
    SessionFixture s;
    auto r = s.perform();
    std::promise<std::size_t> seen;
    // Runs after the perform that came before it, so the set already holds the new request.
    s.session->withAllRequests([&](const RequestSet& set) { seen.set_value(set.count(r)); });
    EXPECT_EQ(seen.get_future().get(), 1u);
}

// The closure gets the requests as they were when it started: ending them
// there (each is forgotten by the session at once) must not disturb the
// walk over them.
TEST(SessionOperations, WithAllRequestsHandsOverTheSetAsItWasWhenItsBlockRan) {
    // Three requests. Finishing each inside the walk removes it from the session while the walk
    // continues over the set as it was.
    SessionFixture s(false);
    const std::vector<RequestPtr> made{s.perform(), s.perform(), s.perform()};
    std::promise<std::size_t> visited;
    s.session->withAllRequests([&](const RequestSet& set) {
        std::size_t count = 0;
        for (const auto& r : set) {
            r->finish();
            ++count;
        }
        visited.set_value(count);
    });
    // All three were visited despite being removed during the walk.
    EXPECT_EQ(visited.get_future().get(), made.size());
    std::promise<std::size_t> left;
    // A later call sees the set emptied by those finishes.
    s.session->withAllRequests([&](const RequestSet& set) { left.set_value(set.size()); });
    EXPECT_EQ(left.get_future().get(), 0u);
    for (const auto& r : made) EXPECT_TRUE(r->isFinished());
}

TEST(SessionOperations, CancelAllRequestsCancelsEachThenCallsBackEvenWithNone) {
    SessionFixture s;
    auto callbacks = platform::DispatchQueue::serial("test.callbacks");
    std::promise<bool> done;
    // With no requests, the callback still runs, and on the given queue.
    s.session->cancelAllRequests(callbacks, [&] { done.set_value(callbacks->isCurrent()); });
    EXPECT_TRUE(done.get_future().get());

    auto a = s.perform();
    auto b = s.perform();
    std::promise<void> cancelled;
    // By the time the callback runs, every request has been cancelled.
    s.session->cancelAllRequests(callbacks, [&] { cancelled.set_value(); });
    cancelled.get_future().wait();
    EXPECT_TRUE(a->isCancelled());
    EXPECT_TRUE(b->isCancelled());
}

// Session-wide calls given empty callables do their work and tell nobody; the
// root queue goes on serving the calls after them.
TEST(SessionOperations, EmptyCallablesAreToldNothing) {
    SessionFixture s;
    auto r = s.perform();
    s.session->withAllRequests(nullptr);
    // Null queue and callback: the requests are still cancelled, with nobody told.
    s.session->cancelAllRequests(nullptr, nullptr);
    std::promise<bool> after;
    // This later call still runs and sees the cancel the null-callback call made.
    s.session->withAllRequests([&](const RequestSet&) { after.set_value(r->isCancelled()); });
    EXPECT_TRUE(after.get_future().get());
}

// Lets go of the fixture's session (and its URL session) and waits until it is gone.
void dropSession(SessionFixture& s) {
    // The fixture holds both the session and its URL session. Both are released and the test waits
    // until the session is destroyed.
    std::weak_ptr<Session> weak = s.session;
    s.session.reset();
    s.urlSession.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(SessionOperations, DroppingTheSessionEndsMappedRequestsAndCancelsItsTasks) {
    SessionFixture s;
    auto r = s.perform();
    r->resume();
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    dropSession(s);
    // Destroying the session ends its mapped request asynchronously.
    ASSERT_TRUE(eventually([&] { return r->error().has_value(); }));
    EXPECT_TRUE(r->error()->isSessionDeinitializedError());
    // The URL session is told to invalidate and cancel its tasks exactly once.
    EXPECT_EQ(s.taskLog->count("session.invalidateAndCancel"), 1u);
}

TEST(SessionOperations, DroppingASessionThatBecameInvalidDoesNotEndItsRequestsAgain) {
    // A task that was never set going stays mapped when its URL session
    // becomes invalid; the invalidation ends its request, and only that.
    SessionFixture s(false);
    auto r = s.perform();
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    // Invalidation with no error ends the mapped request.
    s.rootQueue->sync([&] { s.delegate->didBecomeInvalid(*s.urlSession, nullptr); });
    awaitFinish(s, r);
    ASSERT_TRUE(r->error() && r->error()->isSessionInvalidatedError());
    dropSession(s);
    drain(s.rootQueue);
    // Drains the monitor queue, waits and drains again, so a second didFinish caused by the
    // session's destruction would have been logged.
    drain(s.monitor->queue(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain(s.monitor->queue(), 2);
    EXPECT_EQ(s.monitor->log->count("didFinish"), 1u) << ::testing::PrintToString(s.monitorEvents());
    // The request keeps its invalidation error rather than gaining a deinitialized error.
    EXPECT_TRUE(r->error()->isSessionInvalidatedError());
}

TEST(SessionOperations, ARequestTheCallerLetGoOfStillDeliversAndIsThenFreed) {
    SessionFixture s;
    std::atomic<bool> delivered{false};
    std::weak_ptr<Request> weak;
    {
        // The caller's only strong reference goes out of scope at the end of this block.
        auto r = s.perform();
        weak = r;
        r->appendSerializer(nullptr, [&] { delivered = true; });
    }
    ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
    s.settle();
    s.completeTask(s.urlSession->tasks()[0]);
    ASSERT_TRUE(eventually([&] { return delivered.load(); }));
    s.settle();
    // Once delivered, the session no longer keeps the request alive.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(SessionOperations, DefaultSessionIsOneObjectWithItsQueueLabels) {
    std::vector<std::shared_ptr<Session>> seen(4);
    std::vector<std::thread> threads;
    // DZ() is called from four threads at once, and each must get the same session object.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = DZ(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    const auto& session = *seen[0];
    // The other queue labels are the root queue's label with a suffix.
    EXPECT_EQ(session.rootQueue()->label(), "org.durizovad.session.rootQueue");
    EXPECT_EQ(session.requestQueue()->label(), "org.durizovad.session.rootQueue.requestQueue");
    EXPECT_EQ(session.serializationQueue()->label(), "org.durizovad.session.rootQueue.serializationQueue");
    EXPECT_EQ(session.session()->delegateQueue()->name(), "org.durizovad.session.rootQueue.sessionDelegate");
    EXPECT_TRUE(session.startRequestsImmediately());
    EXPECT_EQ(session.eventMonitor()->monitors().size(), 1u);
    const auto headers = session.sessionConfiguration().httpAdditionalHeaders;
    const bool hasUserAgent = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        // The session's additional headers include a User-Agent ending with the library's own
        // product token.
        return h.first == "User-Agent" && h.second.ends_with("Durizovad/5.10.2");
    });
    EXPECT_TRUE(hasUserAgent);
}

TEST(SessionOperations, RootQueueIsWrappedUnlessItIsTheMainQueue) {
    auto given = platform::DispatchQueue::serial("test.given");
    // A plain serial queue as root: the session makes its own root queue targeting it, keeping its
    // label.
    auto wrapped = Session::make(platform::URLSessionConfiguration::ephemeral(), nullptr, given, true, nullptr,
                                 nullptr, {}, std::vector<std::shared_ptr<EventMonitor>>{});
    EXPECT_NE(wrapped->rootQueue(), given);
    EXPECT_EQ(wrapped->rootQueue()->target(), given);
    EXPECT_EQ(wrapped->rootQueue()->label(), "test.given");
    // The monitor list passed in is empty, so the composite monitor has no monitors while the
    // session still reports one default monitor.
    EXPECT_TRUE(wrapped->eventMonitor()->monitors().empty());
    EXPECT_EQ(wrapped->defaultEventMonitors().size(), 1u);

    auto own = platform::DispatchQueue::serial("test.own");
    // With the main queue as root, it is used as is, and so are the given request and
    // serialization queues.
    auto onMain = Session::make(platform::URLSessionConfiguration::ephemeral(), nullptr,
                                platform::DispatchQueue::main(), true, own, own);
    EXPECT_EQ(onMain->rootQueue(), platform::DispatchQueue::main());
    EXPECT_EQ(onMain->requestQueue(), own);
    EXPECT_EQ(onMain->serializationQueue(), own);
}

// A Request subclass for which the session has no setup path.
class UnknownKind final : public Request {
public:
    using Request::Request;
};

struct Tag {};
// A template kind, used to check how the subclass name appears in the abort message.
template <class T>
class TaggedKind final : public Request {
public:
    using Request::Request;
};

template <class Kind>
void performUnknownKind() {
    SessionFixture s;
    // Constructed directly with the root queue passed twice and null for two arguments; only its
    // kind matters here.
    auto r = std::make_shared<Kind>(platform::UUID(), s.rootQueue, s.rootQueue, nullptr, nullptr, s.session);
    s.session->perform(r);
    s.settle();
    // perform fails on the session's queues. Sleeping keeps the death-test child alive until the
    // abort happens.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

// The abort message names the request's dynamic type.
TEST(SessionOperationsDeathTest, UnknownRequestKindStopsTheProcess) {
    EXPECT_DEATH(performUnknownKind<UnknownKind>(), "Attempted to perform unsupported Request subclass: UnknownKind");
    // The name is the outermost type's, not the last name inside its template arguments.
    EXPECT_DEATH(performUnknownKind<TaggedKind<Tag>>(),
                 "Attempted to perform unsupported Request subclass: TaggedKind<[^\n]*Tag>");
}

TEST(SessionOperationsDeathTest, BackgroundConfigurationsAndForeignRootQueuesAreRefused) {
    auto background = platform::URLSessionConfiguration::ephemeral();
    // A configuration with an identifier is refused when making a session.
    background.identifier = "background";
    EXPECT_DEATH(Session::make(background), "");
    // Building a second session from the fixture's URL session and delegate with a newly made
    // serial root queue is refused.
    EXPECT_DEATH(
        {
            SessionFixture s;
            Session::make(s.urlSession, s.delegate, platform::DispatchQueue::serial("other"));
        },
        "");
}

// Calling the session's setup steps directly from the test thread, off their queue, aborts the
// process.
TEST(SessionPipelineDeathTest, StepsOffTheirQueueStopTheProcess) {
    SessionFixture s;
    auto r = s.makeRequest(makeURLRequestConvertible(makeGET()));
    EXPECT_DEATH(s.session->didCreateURLRequest(makeGET(), r), "");
    EXPECT_DEATH(s.session->performSetupOperations(r, r->convertible()), "");
}

} // namespace
} // namespace dz::testing
