// Tasks, cancellation handlers and checked continuations.
#include "tests/async/AsyncTestSupport.hpp"

#include "platform/concurrency/CheckedContinuation.hpp"
#include "platform/concurrency/Task.hpp"
#include "platform/concurrency/TaskCancellationHandler.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::CheckedContinuation;
using platform::CheckedThrowingContinuation;
using platform::Task;
using asynctest::await;
using asynctest::Gate;

namespace {

Task<int> answerAfter(Gate* gate, int value) {
    // Blocking a pool thread is fine in a test: the gate opens from the test thread.
    gate->wait();
    co_return value;
}

Task<int> sumOf(Task<int> a, Task<int> b) {
    const int x = co_await a.value();
    const int y = co_await b.value();
    co_return x + y;
}

Task<int> failing() {
    throw std::runtime_error("no value");
    co_return 0;
}

Task<std::string> describeFailure(Task<int> task) {
    try {
        co_await task.value();
        co_return "no failure";
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
}

TEST(Task, StartsOnThePoolAndHandsItsValueToEveryAwaiter) {
    Gate gate;
    auto slow = answerAfter(&gate, 40);
    // Started, but not inside the call that made it: the body is still
    // waiting for the gate, so the creator got its handle back first.
    EXPECT_FALSE(slow.isDone());
    auto sum = sumOf(slow, slow);
    gate.open();
    EXPECT_EQ(await(sum), 80);
    EXPECT_EQ(await(slow), 40);
    EXPECT_TRUE(slow.isDone());
}

TEST(Task, AFailureReachesAwaitersAndBlockingWaiters) {
    auto task = failing();
    EXPECT_EQ(await(describeFailure(task)), "no value");
    EXPECT_THROW(task.wait(), std::runtime_error);
}

// A bound of "as long as it takes" waits for the task instead of answering
// at once that it has not ended.
TEST(Task, AnUnboundedWaitForWaitsUntilTheTaskEnds) {
    for (const auto limit : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 250))}) {
        Gate gate;
        auto slow = answerAfter(&gate, 1);
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.open();
        });
        EXPECT_TRUE(slow.waitFor(limit));
        EXPECT_TRUE(slow.waitFor(std::chrono::hours::max()));
        opener.join();
        EXPECT_EQ(await(slow), 1);
    }
}

TEST(Task, VoidTasksEndAndAreAwaitable) {
    std::atomic<int> runs{0};
    auto work = [](std::atomic<int>* counter) -> Task<void> {
        counter->fetch_add(1);
        co_return;
    }(&runs);
    auto after = [](Task<void> before, std::atomic<int>* counter) -> Task<int> {
        co_await before.value();
        co_return counter->load();
    }(work, &runs);
    EXPECT_EQ(await(after), 1);
}

// --- cancellation -----------------------------------------------------------

// Waits on a continuation that only the cancellation handler resumes: the
// test hangs unless cancelling the task reaches the handler.
Task<std::string> waitForCancel(std::atomic<bool>* suspended) {
    auto parked = std::make_shared<std::optional<CheckedContinuation<std::string>>>();
    auto lock = std::make_shared<std::mutex>();
    auto park = [parked, lock, suspended](CheckedContinuation<std::string> c) {
        std::lock_guard guard(*lock);
        *parked = c;
        suspended->store(true);
    };
    auto resumeParked = [parked, lock] {
        std::optional<CheckedContinuation<std::string>> c;
        {
            std::lock_guard guard(*lock);
            c.swap(*parked);
        }
        if (c) c->resume("cancelled");
    };
    auto operation = platform::withTaskCancellationHandler(
        platform::withCheckedContinuation<std::string>("waitForCancel", std::move(park)), std::move(resumeParked));
    co_return co_await operation;
}

TEST(TaskCancellation, CancellingAWaitingTaskRunsItsHandler) {
    std::atomic<bool> suspended{false};
    auto task = waitForCancel(&suspended);
    while (!suspended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(task.isCancelled());
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_EQ(await(task), "cancelled");
}

Task<std::vector<std::string>> cancelledBeforeItAwaits(Gate* go) {
    std::vector<std::string> order;
    go->wait();
    order.push_back(co_await platform::isCurrentTaskCancelled() ? "cancelled" : "running");
    auto operation = platform::withTaskCancellationHandler(
        platform::withCheckedContinuation<int>("immediate", [](CheckedContinuation<int> c) { c.resume(7); }),
        [&order] { order.push_back("handler"); });
    const int value = co_await operation;
    order.push_back(std::to_string(value));
    co_return order;
}

TEST(TaskCancellation, AHandlerOfAnAlreadyCancelledTaskRunsAtOnceAndTheOperationStillRuns) {
    Gate go;
    auto task = cancelledBeforeItAwaits(&go);
    task.cancel();
    go.open();
    EXPECT_EQ(await(task), (std::vector<std::string>{"cancelled", "handler", "7"}));
}

TEST(TaskCancellation, AwaitingAnotherTaskDoesNotPassCancellationOn) {
    Gate gate;
    auto inner = answerAfter(&gate, 5);
    auto outer = [](Task<int> t) -> Task<int> { co_return co_await t.value(); }(inner);
    outer.cancel();
    gate.open();
    EXPECT_EQ(await(outer), 5);
    EXPECT_FALSE(inner.isCancelled());
}

// --- checked continuations ------------------------------------------------

TEST(CheckedContinuation, ResumesFromAnotherThreadWithAValueOrAnError) {
    auto value = []() -> Task<int> {
        co_return co_await platform::withCheckedContinuation<int>("value", [](CheckedContinuation<int> c) {
            std::thread([c] { c.resume(42); }).detach();
        });
    }();
    EXPECT_EQ(await(value), 42);

    auto thrown = []() -> Task<std::string> {
        try {
            co_await platform::withCheckedThrowingContinuation<int>(
                "thrown", [](CheckedThrowingContinuation<int> c) { c.resumeThrowing(std::runtime_error("refused")); });
            co_return "resumed normally";
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
    }();
    EXPECT_EQ(await(thrown), "refused");
}

// A body that resumes and then goes on a little before it returns, holding
// `held` the while.
Task<int> resumedBeforeTheBodyReturns(std::shared_ptr<int> held) {
    auto body = [held = std::move(held)](CheckedContinuation<int> c) {
        c.resume(*held);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    auto awaiter = platform::withCheckedContinuation<int>("lingering()", std::move(body));
    co_return co_await awaiter;
}

// A task seen done has let go of everything it held, the body of a
// continuation it awaited included: its captures may be a request or a file.
TEST(CheckedContinuation, ATaskSeenDoneNoLongerHoldsTheBodyItAwaited) {
    auto held = std::make_shared<int>(7);
    EXPECT_EQ(await(resumedBeforeTheBodyReturns(held)), 7);
    EXPECT_EQ(held.use_count(), 1) << "the body's captures outlived the task";
}

// An empty error is no outcome: the await must not take it for a value (or,
// with nothing to return, for success).
template <class T>
Task<std::string> resumedWithAnEmptyError() {
    try {
        auto awaitable = platform::withCheckedThrowingContinuation<T>(
            "emptyError()", [](CheckedThrowingContinuation<T> c) { c.resume(std::exception_ptr()); });
        co_await awaitable;
        co_return "resumed normally";
    } catch (const std::logic_error& e) {
        co_return e.what();
    }
}

TEST(CheckedContinuation, AnEmptyErrorEndsTheAwaitWithAnErrorNotAValue) {
    for (const auto& outcome : {await(resumedWithAnEmptyError<int>()), await(resumedWithAnEmptyError<void>()),
                                await(resumedWithAnEmptyError<std::string>())}) {
        EXPECT_NE(outcome.find("emptyError() resumed its continuation with an empty error"), std::string::npos)
            << outcome;
    }
}

std::mutex logLock;
std::vector<std::string> logLines;
void captureLog(std::string_view line) {
    std::lock_guard guard(logLock);
    logLines.emplace_back(line);
}

TEST(CheckedContinuation, ADroppedContinuationIsReportedAndEndsTheAwaitWithAnError) {
    {
        std::lock_guard guard(logLock);
        logLines.clear();
    }
    platform::setSystemLogHook(&captureLog);
    auto task = []() -> Task<std::string> {
        try {
            co_await platform::withCheckedContinuation<void>("forgetful()", [](CheckedContinuation<void>) {});
            co_return "resumed";
        } catch (const platform::ContinuationLeaked& e) {
            co_return e.what();
        }
    }();
    const auto outcome = await(task);
    platform::setSystemLogHook(nullptr);
    EXPECT_NE(outcome.find("forgetful()"), std::string::npos) << outcome;
    std::lock_guard guard(logLock);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find("forgetful() dropped its continuation"), std::string::npos) << logLines[0];
}

// A body that throws has either resumed its continuation or never will: the
// await ends once, with the value it was given or else with what it threw.
Task<std::string> awaitThrowingBody(bool resumeFirst) {
    try {
        auto awaitable = platform::withCheckedThrowingContinuation<std::string>(
            "throwing()", [resumeFirst](CheckedThrowingContinuation<std::string> c) {
                if (resumeFirst) c.resume(std::string("resumed"));
                throw std::runtime_error("body threw");
            });
        co_return co_await awaitable;
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

TEST(CheckedContinuation, ABodyThatThrowsEndsTheAwaitOnce) {
    {
        std::lock_guard guard(logLock);
        logLines.clear();
    }
    platform::setSystemLogHook(&captureLog);
    for (bool resumeFirst : {false, true}) {
        SCOPED_TRACE(resumeFirst ? "resumed, then threw" : "threw without resuming");
        for (int i = 0; i < 50; ++i) {
            auto task = awaitThrowingBody(resumeFirst);
            EXPECT_EQ(await(task), resumeFirst ? "resumed" : "body threw");
        }
    }
    // Give a stray second resume on the pool the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::setSystemLogHook(nullptr);
    std::lock_guard guard(logLock);
    EXPECT_TRUE(logLines.empty()) << logLines.front();
}

TEST(CheckedContinuationDeathTest, ResumingTwiceStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto task = []() -> Task<int> {
                co_return co_await platform::withCheckedContinuation<int>("twice()", [](CheckedContinuation<int> c) {
                    c.resume(1);
                    c.resume(2);
                });
            }();
            // The first resume may let the task end before the second one
            // runs on the pool thread: give that thread the time to stop us.
            task.wait();
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "twice\\(\\) tried to resume its continuation more than once");
}

} // namespace
