// The request state machine: caller transitions with their task calls and
// events, the read-only views, reset, identity and the description.
#include "Harness.hpp"

namespace dz::testing {
namespace {

using State = Request::State;
// finish is the only op that is posted to the request's queue, because calling it from another
// thread aborts.
enum class Op { resume, suspend, cancel, finish };
// fresh is a task that was never resumed; running was resumed on the task alone; completed was
// marked done.
enum class TaskSetup { none, fresh, running, completed };

struct TransitionCase {
    const char* name;
    // Ops applied and settled before the task is set up.
    std::vector<Op> before;
    TaskSetup task;
    Op op;
    State expected;
    // The exact task calls and monitor events caused by op alone.
    std::vector<std::string> taskCalls;
    std::vector<std::string> events;
};

// Cases print as their names in test output.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

// Settling after every op makes each one's effects complete before the next op or check.
void apply(RequestHarness& h, Op op) {
    switch (op) {
    case Op::resume: h.request->resume(); break;
    case Op::suspend: h.request->suspend(); break;
    case Op::cancel: h.request->cancel(); break;
    case Op::finish: h.onQueue([&] { h.request->finish(); }); break;
    }
    h.settle();
}

class Transitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Transitions, MoveStateTaskAndEventsTogether) {
    const auto& c = GetParam();
    RequestHarness h;
    // With startsImmediately off, attaching the task does not resume the request, so each case
    // sets the state itself.
    h.delegate->startsImmediately = false;
    for (auto op : c.before) apply(h, op);
    std::shared_ptr<FakeTask> task;
    if (c.task != TaskSetup::none) {
        task = h.attachTask();
        // The base-class resume starts the task alone and bypasses the request, so the request's
        // state stays unchanged.
        if (c.task == TaskSetup::running) task->URLSessionDataTask::resume();
        if (c.task == TaskSetup::completed) task->markCompleted();
    }
    // The logs are cleared after setup so the checks cover only the op under test.
    h.monitor->log->clear();
    h.taskLog->clear();

    apply(h, c.op);

    EXPECT_EQ(h.request->state(), c.expected);
    EXPECT_EQ(h.taskLog->entries(), c.taskCalls);
    EXPECT_EQ(h.events(), c.events);
}

const std::vector<std::string> none{};

// Repeated ops and ops on cancelled or finished requests change nothing. Cancel finishes at once
// when there is no live task; a running or suspended task is resumed and then cancelled, giving
// the "task.resume", "task.cancel" pair.
INSTANTIATE_TEST_SUITE_P(
    Request, Transitions,
    ::testing::Values(
        TransitionCase{"ResumeWithoutTask", {}, TaskSetup::none, Op::resume, State::resumed, none, {"didResume"}},
        TransitionCase{"ResumeWithTask", {}, TaskSetup::fresh, Op::resume, State::resumed, {"task.resume"},
                       {"didResume", "didResumeTask"}},
        TransitionCase{"ResumeTwice", {Op::resume}, TaskSetup::running, Op::resume, State::resumed, none, none},
        TransitionCase{"SuspendRunning", {Op::resume}, TaskSetup::running, Op::suspend, State::suspended,
                       {"task.suspend"}, {"didSuspend", "didSuspendTask"}},
        TransitionCase{"SuspendNew", {}, TaskSetup::none, Op::suspend, State::suspended, none, {"didSuspend"}},
        TransitionCase{"SuspendSuspended", {Op::suspend}, TaskSetup::fresh, Op::suspend, State::suspended, none, none},
        TransitionCase{"ResumeSuspended", {Op::suspend}, TaskSetup::fresh, Op::resume, State::resumed,
                       {"task.resume"}, {"didResume", "didResumeTask"}},
        TransitionCase{"CancelWithoutTaskFinishes", {}, TaskSetup::none, Op::cancel, State::cancelled, none,
                       {"didCancel", "didFinish"}},
        TransitionCase{"CancelAfterTaskCompletedFinishes", {Op::resume}, TaskSetup::completed, Op::cancel,
                       State::cancelled, none, {"didCancel", "didFinish"}},
        TransitionCase{"CancelRunningResumesThenCancels", {Op::resume}, TaskSetup::running, Op::cancel,
                       State::cancelled, {"task.resume", "task.cancel"}, {"didCancel", "didCancelTask"}},
        TransitionCase{"CancelSuspendedTask", {Op::suspend}, TaskSetup::fresh, Op::cancel, State::cancelled,
                       {"task.resume", "task.cancel"}, {"didCancel", "didCancelTask"}},
        TransitionCase{"ResumeCancelled", {Op::cancel}, TaskSetup::fresh, Op::resume, State::cancelled, none, none},
        TransitionCase{"SuspendCancelled", {Op::cancel}, TaskSetup::fresh, Op::suspend, State::cancelled, none, none},
        TransitionCase{"CancelCancelled", {Op::cancel}, TaskSetup::fresh, Op::cancel, State::cancelled, none, none},
        TransitionCase{"ResumeFinished", {Op::finish}, TaskSetup::fresh, Op::resume, State::finished, none, none},
        TransitionCase{"CancelFinished", {Op::finish}, TaskSetup::fresh, Op::cancel, State::finished, none, none}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RequestState, NewRequestHasNothingYet) {
    RequestHarness h;
    const auto& r = *h.request;
    EXPECT_EQ(r.state(), State::initialized);
    EXPECT_FALSE(r.firstRequest());
    EXPECT_FALSE(r.lastRequest());
    EXPECT_EQ(r.firstTask(), nullptr);
    EXPECT_EQ(r.lastTask(), nullptr);
    EXPECT_FALSE(r.firstMetrics());
    EXPECT_FALSE(r.lastMetrics());
    EXPECT_EQ(r.retryCount(), 0);
    EXPECT_FALSE(r.error());
    EXPECT_EQ(r.uploadProgress()->totalUnitCount(), 0);
    EXPECT_EQ(r.downloadProgress()->totalUnitCount(), 0);
    EXPECT_EQ(r.description(), "No request created yet.");
    // Pins the underlying value of finished to 4.
    EXPECT_EQ(static_cast<int>(State::finished), 4);
}

// cancel records explicit cancellation only when no error exists yet; an earlier error such as
// sessionDeinitialized stays in place.
TEST(RequestState, CancelRecordsExplicitCancellationButKeepsAnEarlierError) {
    RequestHarness fresh;
    fresh.request->cancel();
    fresh.settle();
    ASSERT_TRUE(fresh.request->error());
    EXPECT_TRUE(fresh.request->error()->isExplicitlyCancelledError());

    RequestHarness failed;
    failed.request->setError(DZError::sessionDeinitialized());
    failed.request->cancel();
    failed.settle();
    EXPECT_TRUE(failed.request->error()->isSessionDeinitializedError());
}

// The description is "METHOD URL" taken from the task's request, and the status code is added in
// parentheses once there is an HTTP response, for example "(200)".
TEST(RequestState, DescriptionShowsMethodURLAndStatusOnceThereIsAResponse) {
    RequestHarness h;
    auto task = h.attachTask(makeGET("https://example.test/status"));
    EXPECT_EQ(h.request->description(), "GET https://example.test/status");
    task->setHTTPResponse(200);
    EXPECT_EQ(h.request->description(), "GET https://example.test/status (200)");
}

// prepareForRetry raises retryCount and clears the error and progress, but keeps the URL requests
// and tasks collected so far; the last monitor event is isRetrying.
TEST(RequestState, ResetClearsOneAttemptOnly) {
    RequestHarness h;
    h.delegate->startsImmediately = false;
    h.onQueue([&] { h.request->didCreateInitialURLRequest(makeGET()); });
    h.attachTask();
    h.request->appendSerializer(nullptr, [] {});
    h.request->uploadProgress()->setTotalUnitCount(10);
    h.request->setError(DZError::explicitlyCancelled());
    h.onQueue([&] { h.request->prepareForRetry(); });

    EXPECT_EQ(h.request->retryCount(), 1);
    EXPECT_FALSE(h.request->error());
    EXPECT_EQ(h.request->uploadProgress()->totalUnitCount(), 0);
    EXPECT_EQ(h.request->requests().size(), 1u);
    EXPECT_EQ(h.request->tasks().size(), 1u);
    EXPECT_EQ(h.events().back(), "isRetrying");
}

// Equality and RequestPtrHash depend only on the identifier, so two separate objects with the same
// UUID are equal and hash the same, and a different id is not equal.
TEST(RequestState, RequestsWithTheSameIdentifierAreEqual) {
    RequestHarness h;
    platform::UUID id;
    auto a = std::make_shared<TestRequest>(id, nullptr, h.queue, h.queue, nullptr, nullptr, h.delegate);
    auto b = std::make_shared<TestRequest>(id, nullptr, h.queue, h.queue, nullptr, nullptr, h.delegate);
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(RequestPtrHash{}(a), RequestPtrHash{}(b));
    EXPECT_FALSE(*a == *h.request);
}

TEST(RequestState, TransitionsFromManyThreadsLeaveOneConsistentState) {
    // Four threads each make 50 calls while the test checks that the final state is consistent;
    // this is repeated 20 times because the interleaving changes from run to run.
    for (int round = 0; round < 20; ++round) {
        RequestHarness h;
        auto task = h.attachTask();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                for (int k = 0; k < 50; ++k) {
                    // Only thread 1 ever cancels: at k == 40, (1+40)%3 is 2, while for threads 0,
                    // 2 and 3 the sums mod 3 are 1, 0 and 1, so those threads resume or suspend
                    // instead.
                    if ((i + k) % 3 == 0) h.request->resume();
                    else if ((i + k) % 3 == 1) h.request->suspend();
                    else if (k == 40) h.request->cancel();
                }
            });
        for (auto& t : threads) t.join();
        h.settle();
        // Resume and suspend calls that arrive after the cancel leave the request cancelled.
        EXPECT_EQ(h.request->state(), State::cancelled);
        EXPECT_EQ(h.taskLog->count("task.cancel"), 1u);
        EXPECT_EQ(h.monitor->log->count("didCancel"), 1u);
    }
}

using RequestStateDeathTest = ::testing::Test;

TEST(RequestStateDeathTest, EventsOffTheUnderlyingQueueStopTheProcess) {
    RequestHarness h;
    // Events, finish and retryOrFinish called from the test thread instead of the underlying queue
    // abort the process.
    EXPECT_DEATH(h.request->didResume(), "");
    EXPECT_DEATH(h.request->didCreateInitialURLRequest(makeGET()), "");
    EXPECT_DEATH(h.request->finish(), "");
    EXPECT_DEATH(h.request->retryOrFinish(std::nullopt), "");
}

TEST(RequestStateDeathTest, BaseTaskFactoryMustBeOverridden) {
    RequestHarness h;
    Request& base = *h.request;
    auto fakeSession = std::make_shared<FakeURLSession>(platform::URLSessionConfiguration::ephemeral(), nullptr,
                                                        nullptr, h.taskLog);
    // Calling the base Request::makeTaskForRequest directly, instead of the override, aborts with
    // the quoted message.
    EXPECT_DEATH(base.Request::makeTaskForRequest(makeGET(), *fakeSession), "Subclasses must override.");
}

} // namespace
} // namespace dz::testing
