// Data-stream requests as sequences, driven without a session: the test plays
// the session delegate on the request's own queue.
#include "tests/async/AsyncTestSupport.hpp"
#include "tests/datarequests/RequestHarness.hpp"

#include "net/frontends/DataStreamTask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dz;
using harness::bytes;
using harness::onQueue;
using harness::Queues;
using platform::Task;
using asynctest::await;

namespace {

struct Point {
    int x = 0;
};
// Reads only the "x" member; at() throws when it is absent and get_to throws when it is not a
// number, so such a chunk cannot yield a Point.
void from_json(const nlohmann::json& j, Point& p) {
    j.at("x").get_to(p.x);
}

// Runs finish on the request's underlying queue, as the session delegate would. The lambda
// captures the request by reference, so the reference must stay valid for as long as onQueue may
// run it.
void finish(const std::shared_ptr<DataStreamRequest>& request) {
    onQueue(request->underlyingQueue(), [&] { request->finish(); });
}

// What a consumer saw: each value as text, "error", and "complete".
template <class Success, class Failure>
Task<std::vector<std::string>> readAll(DataStreamTask::Sequence<Success, Failure> sequence, asynctest::Gate* registered,
                                       std::size_t limit = 100) {
    std::vector<std::string> seen;
    // The handler is registered here, from the consuming task: chunks sent
    // before would go nowhere, so the test waits for the gate.
    auto iterator = sequence.makeAsyncIterator();
    registered->open();
    // limit caps the entries read. With limit 1 the loop stops after the first entry, and the
    // iterator goes out of scope at co_return; that is how a consumer leaves the sequence early.
    while (seen.size() < limit) {
        auto element = co_await iterator.next();
        if (!element) break;
        // The completion is checked first, then a value. An element with neither is recorded as
        // "error", and the loop goes on to the next element.
        if (element->completion()) {
            seen.push_back("complete");
        } else if (auto value = element->value()) {
            // if constexpr picks the conversion at compile time: Data is copied byte for byte into
            // text, a Point with x 3 becomes "x=3", and other success types such as std::string
            // are pushed as they are.
            if constexpr (std::is_same_v<Success, Data>) {
                seen.emplace_back(value->begin(), value->end());
            } else if constexpr (std::is_same_v<Success, Point>) {
                seen.push_back("x=" + std::to_string(value->x));
            } else {
                seen.push_back(*value);
            }
        } else {
            seen.push_back("error");
        }
    }
    co_return seen;
}

TEST(DataStreamTask, ChunksArriveInOrderAndTheCompletionEndsTheSequenceWithoutCancelling) {
    Queues q;
    auto request = harness::makeStream(q);
    request->resume();
    asynctest::Gate registered;
    auto consumer =
        readAll<Data, Never>(makeStreamTask(request).streamingData(/*automaticallyCancelling=*/true), &registered);
    ASSERT_TRUE(registered.wait());
    // Appended only after the gate opened, since the iterator's handler must exist before any
    // chunk is sent.
    for (const char* chunk : {"a", "b", "c"}) request->appendReceivedData(bytes(chunk));
    finish(request);
    EXPECT_EQ(await(consumer), (std::vector<std::string>{"a", "b", "c", "complete"}));
    EXPECT_TRUE(request->isFinished()) << "reading to the completion cancelled the request";
}

TEST(DataStreamTask, StoppingEarlyCancelsOnlyWhenAskedTo) {
    for (const bool autoCancel : {true, false}) {
        SCOPED_TRACE(autoCancel ? "automatically cancelling" : "not cancelling");
        Queues q;
        auto request = harness::makeStream(q);
        request->resume();
        asynctest::Gate registered;
        auto consumer = readAll<Data, Never>(makeStreamTask(request).streamingData(autoCancel), &registered, /*limit=*/1);
        ASSERT_TRUE(registered.wait());
        request->appendReceivedData(bytes("first"));
        EXPECT_EQ(await(consumer), std::vector<std::string>{"first"});
        // The consumer stopped after "first". The request is cancelled exactly when the sequence
        // was made with autoCancel.
        EXPECT_EQ(request->isCancelled(), autoCancel);
        // Later data goes nowhere, and the request still ends cleanly.
        request->appendReceivedData(bytes("second"));
        finish(request);
    }
}

TEST(DataStreamTask, DecodablesCarryEachChunksValueOrItsFailure) {
    Queues q;
    auto request = harness::makeStream(q);
    request->resume();
    asynctest::Gate registered;
    // With DZError as the failure type, the undecodable middle chunk becomes one "error" entry and
    // does not end the sequence, so "x=3" still arrives.
    auto consumer = readAll<Point, DZError>(makeStreamTask(request).streamingDecodables<Point>(), &registered);
    ASSERT_TRUE(registered.wait());
    request->appendReceivedData(bytes(R"({"x":1})"));
    request->appendReceivedData(bytes("not json"));
    request->appendReceivedData(bytes(R"({"x":3})"));
    finish(request);
    EXPECT_EQ(await(consumer), (std::vector<std::string>{"x=1", "error", "x=3", "complete"}));
}

TEST(DataStreamTask, ASequenceNeverIteratedRegistersAndCancelsNothing) {
    Queues q;
    auto request = harness::makeStream(q);
    {
        // The sequence is made and destroyed without an iterator, so no handler is registered and
        // automaticallyCancelling has nothing to act on.
        auto sequence = makeStreamTask(request).streamingStrings(/*automaticallyCancelling=*/true);
    }
    finish(request);
    EXPECT_TRUE(request->isFinished());
}

// A sequence made after the request finished, and left before its
// completion came, leaves the finished request as it ended.
TEST(DataStreamTask, LeavingASequenceOfAFinishedRequestKeepsItsEnd) {
    Queues q;
    auto request = harness::makeStream(q);
    request->resume();
    request->appendReceivedData(bytes("all"));
    finish(request);
    // Drains q.root before isFinished is checked, so work the finish left on that queue has run.
    harness::drain(q.root);
    ASSERT_TRUE(request->isFinished());
    {
        // An iterator made and dropped at once with automaticallyCancelling. The request had
        // already finished, so it must not turn into a cancelled one.
        auto left = makeStreamTask(request).streamingData(/*automaticallyCancelling=*/true).makeAsyncIterator();
    }
    EXPECT_FALSE(request->isCancelled());
    asynctest::Gate registered;
    auto later = readAll<Data, Never>(makeStreamTask(request).streamingData(/*automaticallyCancelling=*/true), &registered);
    ASSERT_TRUE(registered.wait());
    // A later sequence gets no replay of the "all" chunk, only the completion. That completion
    // carries no error.
    EXPECT_EQ(await(later), std::vector<std::string>{"complete"});
    EXPECT_TRUE(request->isFinished());
    EXPECT_FALSE(request->error());
}

TEST(DataStreamTask, EitherOfTwoTasksOverOneRequestCancelsIt) {
    Queues q;
    auto request = harness::makeStream(q);
    auto first = makeStreamTask(request);
    auto second = makeStreamTask(request);
    // Both tasks wrap the same request object, so a cancel through either one is seen through the
    // other.
    EXPECT_EQ(first.request(), second.request());
    second.cancel();
    EXPECT_TRUE(first.request()->isCancelled());
    // Drains q.root before the queues go out of scope.
    harness::drain(q.root);
}

TEST(DataStreamTask, TwoLoopsOverOneSequenceEachSeeEveryChunk) {
    Queues q;
    auto request = harness::makeStream(q);
    request->resume();
    // automaticallyCancelling is false, so neither loop ending can cancel the request under the
    // other.
    auto sequence = makeStreamTask(request).streamingStrings(/*automaticallyCancelling=*/false);
    asynctest::Gate registeredA, registeredB;
    // Each readAll makes its own iterator from the one shared sequence. Each registers separately,
    // so both gates are awaited before any data is appended.
    auto a = readAll<std::string, Never>(sequence, &registeredA);
    auto b = readAll<std::string, Never>(sequence, &registeredB);
    ASSERT_TRUE(registeredA.wait() && registeredB.wait());
    request->appendReceivedData(bytes("one"));
    request->appendReceivedData(bytes("two"));
    finish(request);
    const std::vector<std::string> expected{"one", "two", "complete"};
    EXPECT_EQ(await(a), expected);
    EXPECT_EQ(await(b), expected);
}

} // namespace
