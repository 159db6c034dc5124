// Awaiting a request's serialized response, driven without a session.
#include "tests/async/AsyncTestSupport.hpp"
#include "tests/datarequests/RequestHarness.hpp"

#include "net/frontends/Serializing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace dz;
using harness::bytes;
using harness::onQueue;
using harness::Queues;
using platform::Task;
using asynctest::await;
using asynctest::Gate;

namespace {

// The tests check isFinished right after this call, so they rely on onQueue having run the block
// by the time it returns. The data is appended before finish so that every serializer sees the
// whole body.
void finishWith(const std::shared_ptr<DataRequest>& request, const std::string& body) {
    onQueue(request->underlyingQueue(), [&] {
        request->appendReceivedData(bytes(body));
        request->finish();
    });
}

// The value as text, or the failure's case.
Task<std::string> valueOf(DataTask<std::string> task) {
    // Maps each outcome of value() to a label the tests compare. For example, a request finished
    // with "hello" gives "value: hello", and a cancelled task gives "thrown: cancelled".
    try {
        co_return "value: " + co_await task.value();
    } catch (const DZError& error) {
        co_return error.isExplicitlyCancelledError() ? "thrown: cancelled" : "thrown: other";
    }
}

// Awaits the response from a task that opens `awaiting` first.
Task<DataResponse<std::string, DZError>> responseOf(DataTask<std::string> task, Gate* awaiting) {
    // The gate tells the test that the waiter has started. It opens before the await begins, so a
    // cancel that the test sends next may land just before the await or during it.
    awaiting->open();
    co_return co_await task.response();
}

// Only a failure whose error is an explicit cancellation counts. A success or any other error
// gives false.
bool isCancellation(const platform::Result<std::string, DZError>& result) {
    return result.isFailure() && result.error().isExplicitlyCancelledError();
}

// One request is read three ways: value(), the full response from task(), and result() awaited in
// its own task. All three must show the same "hello".
TEST(DataTask, ValueResultAndResponseAgree) {
    Queues q;
    auto request = harness::makeData(q);
    auto task = serializingString(request);
    finishWith(request, "hello");
    EXPECT_EQ(await(valueOf(task)), "value: hello");
    const auto response = await(task.task());
    EXPECT_EQ(response.result.value(), "hello");
    ASSERT_TRUE(response.data);
    // "hello" is five bytes, so the raw data kept with the response is the whole body.
    EXPECT_EQ(response.data->size(), 5u);
    // The same single response to every awaiter.
    auto result = [](DataTask<std::string> t) -> Task<platform::Result<std::string, DZError>> {
        co_return co_await t.result();
    }(task);
    EXPECT_EQ(await(result).value(), "hello");
}

// The serializers are attached only after the request has finished. They must still get its
// response rather than wait for a finish that already happened.
TEST(DataTask, AnEntryPointOnAFinishedRequestStillCompletes) {
    Queues q;
    auto request = harness::makeData(q);
    finishWith(request, "late");
    ASSERT_TRUE(request->isFinished());
    EXPECT_EQ(await(valueOf(serializingString(request))), "value: late");
    auto data = serializingData(request);
    EXPECT_EQ(await(data.task()).result.value(), bytes("late"));
}

// No body is ever delivered. The await can end only through the cancel, which reaches the request
// even though automaticallyCancelling is false.
TEST(DataTask, CancelCancelsTheRequestEvenWithoutAutomaticCancelling) {
    Queues q;
    auto request = harness::makeData(q);
    auto task = serializingString(request, /*automaticallyCancelling=*/false);
    task.cancel();
    EXPECT_EQ(await(valueOf(task)), "thrown: cancelled");
    EXPECT_TRUE(request->isCancelled());
}

// Here the waiter, not the DataTask, is cancelled. Only the automatic case may cancel the request.
// Otherwise the await keeps waiting until the request finishes for real.
TEST(DataTask, CancellingTheAwaitingTaskCancelsTheRequestOnlyWhenAutomatic) {
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "automatic" : "not automatic");
        Queues q;
        auto request = harness::makeData(q);
        auto task = serializingString(request, automatic);
        Gate awaiting;
        auto waiter = responseOf(task, &awaiting);
        ASSERT_TRUE(awaiting.wait());
        waiter.cancel();
        if (automatic) {
            // The await still answers, with the cancelled response.
            EXPECT_TRUE(isCancellation(await(waiter).result));
            EXPECT_TRUE(request->isCancelled());
        } else {
            // A false result within 100 ms shows that the await is still pending after the cancel.
            EXPECT_FALSE(waiter.waitFor(std::chrono::milliseconds(100))) << "the await ended before the response";
            EXPECT_FALSE(request->isCancelled());
            finishWith(request, "real");
            EXPECT_EQ(await(waiter).result.value(), "real");
        }
    }
}

// Cancelling a task made over a request that has ended already, while the
// request is still handing that task its response, leaves the request as it
// ended, and the task answers the ended request's response.
TEST(DataTask, CancellingATaskOverAFinishedRequestKeepsItsEnd) {
    // The request finishes before the task exists. Cancelling the task while the response is still
    // being delivered must neither cancel the request nor give it an error.
    Queues q;
    auto request = harness::makeData(q);
    finishWith(request, "done");
    ASSERT_TRUE(request->isFinished());
    // The request's queue is held until the cancel is made, so the response
    // is still on its way then.
    Gate release;
    // This block holds the root queue until release opens, so the finish the task starts stays in
    // progress.
    q.root->async([&] { release.wait(); });
    auto task = serializingString(request);
    const auto deadline = std::chrono::steady_clock::now() + asynctest::kPatience;
    // The loop polls for up to kPatience until the task has registered its serializer, and no
    // longer.
    while (!request->hasFinishInProgress() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(request->hasFinishInProgress()) << "the task never registered its serializer";
    task.cancel();
    release.open();
    EXPECT_EQ(await(valueOf(task)), "value: done");
    // Draining runs any work the cancel queued before the request's state is checked.
    harness::drain(q.root);
    EXPECT_TRUE(request->isFinished());
    EXPECT_FALSE(request->isCancelled());
    EXPECT_FALSE(request->error());
}

struct Point {
    int x = 0;
};
// The decodable path decodes into Point through this function. For "[]", at("x") throws because an
// array has no key, and that throw becomes the serialization error checked below.
void from_json(const nlohmann::json& j, Point& p) {
    j.at("x").get_to(p.x);
}

// Two serializers on the same request both read the one body {"x":7}. A second request with a body
// of "[]" shows that a decode failure ends up in the response rather than being thrown.
TEST(DataTask, DecodablesAndCallerSerializers) {
    Queues q;
    auto request = harness::makeData(q);
    auto point = serializingDecodable<Point>(request);
    auto json = serializingResponse(request, std::make_shared<const JSONResponseSerializer>());
    finishWith(request, R"({"x":7})");
    EXPECT_EQ(await(point.task()).result.value().x, 7);
    EXPECT_EQ(await(json.task()).result.value()["x"], 7);

    auto bad = harness::makeData(q);
    auto failing = serializingDecodable<Point>(bad);
    finishWith(bad, "[]");
    const auto response = await(failing.task());
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isResponseSerializationError());
}

TEST(DownloadTask, WithoutAFileTheFileURLIsAFailureThatValueThrows) {
    Queues q;
    // The download starts from empty resume data and has no destination or delegates. When it
    // finishes, no file exists for either serializer to read.
    auto request = std::make_shared<DownloadRequest>(platform::UUID(), DownloadRequest::Downloadable::resumeData({}),
                                                     q.root, q.serialization, nullptr, nullptr,
                                                     std::weak_ptr<RequestDelegate>());
    auto task = serializingFileURL(request);
    auto text = serializingString(request);
    onQueue(q.root, [&] { request->finish(); });
    auto thrown = [](DownloadTask<platform::URL> t) -> Task<bool> {
        try {
            co_await t.value();
            co_return false;
        } catch (const DZError&) {
            co_return true;
        }
    }(task);
    EXPECT_TRUE(await(thrown));
    EXPECT_TRUE(await(text.task()).result.isFailure());
}

// The download is cancelled before it finishes. The response is an explicit cancellation failure,
// and the request itself is marked cancelled.
TEST(DownloadTask, CancelCancelsTheDownload) {
    Queues q;
    auto request = std::make_shared<DownloadRequest>(platform::UUID(), DownloadRequest::Downloadable::resumeData({}),
                                                     q.root, q.serialization, nullptr, nullptr,
                                                     std::weak_ptr<RequestDelegate>());
    auto task = serializingData(request, /*automaticallyCancelling=*/true);
    task.cancel();
    const auto response = await(task.task());
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(request->isCancelled());
}

} // namespace
