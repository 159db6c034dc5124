// The data stream publisher over a stream request driven by hand: chunks
// then the completion as values, then finished; cancelling before and during
// the stream; the result and value publishers.
#include "PublisherHarness.hpp"
#include "net/frontends/DataStreamPublisher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace dz;
using namespace pubtest;
using harness::bytes;
using harness::onQueue;
using platform::DispatchQueue;

namespace {

// Each test gets fresh queues, a stream request built over them and a serial delivery queue handed
// to the publishers; tests that run several cases put a new stream over the same queues into
// `request`.
class DataStreamPublisherTest : public ::testing::Test {
protected:
    // Ends the request from its root queue; with no error it ends cleanly, and with one the end
    // carries that error.
    void finish(std::optional<DZError> error = std::nullopt) {
        onQueue(q.root, [&] { request->finish(error); });
    }
    // Drains the root, serialization and delivery queues for three rounds, so work each queue
    // hands to the next has also run before the test checks.
    void settle() { pubtest::settle(q, delivery); }
    // What a stream value held, as text: "a", "b", "complete", "complete:error".
    template <class V>
    static std::vector<std::string> describe(const std::vector<DataStreamRequest::Stream<V, DZError>>& streams) {
        // The completion is checked before the value, so a completion entry always reads as
        // "complete" or "complete:error" and never as a value.
        std::vector<std::string> out;
        for (const auto& s : streams) {
            if (const auto* c = s.completion()) {
                out.push_back(c->error ? "complete:error" : "complete");
            } else if (auto v = s.value()) {
                // Data chunks become text byte for byte; any other V is pushed as it is, so it
                // must convert to std::string.
                if constexpr (std::is_same_v<V, Data>)
                    out.emplace_back(v->begin(), v->end());
                else
                    out.push_back(*v);
            } else {
                // An entry with neither a completion nor a value is a failed chunk, such as one
                // whose serializer threw.
                out.push_back("failed");
            }
        }
        return out;
    }

    harness::Queues q;
    // A shared pointer, so the test can still query the request's state after the publisher has
    // it.
    std::shared_ptr<DataStreamRequest> request = harness::makeStream(q);
    // Recorders given this queue flag any call that arrives on another thread.
    platform::DispatchQueuePtr delivery = DispatchQueue::serial("test.delivery");
};

} // namespace

// The recorder asks for nothing when subscribed, so any start here comes from the publisher or
// from the explicit zero demand below.
TEST_F(DataStreamPublisherTest, ChunksThenCompletionThenFinishedOnTheQueue) {
    const auto publisher = publishData(request, delivery);
    auto r = recorderFor<decltype(publisher)>(std::nullopt, delivery);
    publisher.receive(r);
    const auto subscription = r->subscription();
    // Settling lets the subscription's setup work run; the request is expected to be initialized
    // before any demand is sent.
    settle();
    EXPECT_TRUE(request->isInitialized());

    // A zero demand starts it too, and nothing is held back for lack of demand.
    subscription->request(Demand::none());
    EXPECT_TRUE(request->isResumed());
    for (const char* chunk : {"a", "b", "c"}) request->appendReceivedData(bytes(chunk));
    finish();
    // The completion is awaited while demand is still zero: the whole stream must arrive without
    // any demand.
    ASSERT_TRUE(r->waitForCompletion());
    // The later unlimited demand and settle must add nothing, so the values stay a, b, c, complete
    // with one finished completion.
    subscription->request(Demand::unlimited());
    settle();

    EXPECT_EQ(describe(r->values()), (std::vector<std::string>{"a", "b", "c", "complete"}));
    ASSERT_EQ(r->completions().size(), 1u);
    EXPECT_TRUE(r->completions()[0].isFinished());
    // False means every value and the completion ran on the delivery queue.
    EXPECT_FALSE(r->offQueue());
}

// Demand max(1) covers the single completion value; no expected queue is given, so the delivery
// thread is not checked here.
TEST_F(DataStreamPublisherTest, RequestWithoutDataDeliversOneCompletionThenFinished) {
    const auto publisher = publishString(request, delivery);
    auto r = recorderFor<decltype(publisher)>(Demand::max(1));
    publisher.receive(r);
    finish();
    ASSERT_TRUE(r->waitForCompletion());
    settle();
    EXPECT_EQ(describe(r->values()), std::vector<std::string>{"complete"});
    EXPECT_EQ(r->completions().size(), 1u);
}

// No initial demand: the cancel comes first, and the later demand and the late chunk must yield
// neither values nor a completion.
TEST_F(DataStreamPublisherTest, CancelBeforeDemandCancelsTheRequestAndDeliversNothing) {
    const auto publisher = publishData(request, delivery);
    auto r = recorderFor<decltype(publisher)>();
    publisher.receive(r);
    const auto subscription = r->subscription();
    subscription->cancel();
    EXPECT_TRUE(request->isCancelled());
    subscription->request(Demand::unlimited());
    request->appendReceivedData(bytes("late"));
    settle();
    EXPECT_TRUE(r->values().empty());
    EXPECT_TRUE(r->completions().empty());
}

// The chunk is delivered under unlimited demand before the cancel; the cancel must then still
// produce a completion value carrying the cancellation error, followed by a finished completion.
TEST_F(DataStreamPublisherTest, CancelMidStreamEndsWithTheCancellationAsCompletionThenFinished) {
    const auto publisher = publishString(request, delivery);
    auto r = recorderFor<decltype(publisher)>(Demand::unlimited(), delivery);
    publisher.receive(r);
    request->appendReceivedData(bytes("first"));
    settle();
    r->subscription()->cancel();
    EXPECT_TRUE(request->isCancelled());
    ASSERT_TRUE(r->waitForCompletion());
    const auto values = r->values();
    EXPECT_EQ(describe(values), (std::vector<std::string>{"first", "complete:error"}));
    // Safe to dereference only because the describe check above passed with "complete:error" last.
    EXPECT_TRUE(values.back().completion()->error->isExplicitlyCancelledError());
    EXPECT_TRUE(r->completions()[0].isFinished());
}

// Each chunk is decoded on its own: "garbage" fails decoding, but the result publisher goes on to
// "2". A clean end adds no result, while a failed end adds one session-task failure.
TEST_F(DataStreamPublisherTest, ResultPublisherKeepsFailedChunksAndOnlyAFailedCompletion) {
    struct Case {
        const char* name;
        std::optional<DZError> requestError;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"clean end", std::nullopt, {"1", "decodingFailed", "2"}},
        {"failed end", DZError::sessionTaskFailed(platform::makeError("test.net", 54, "connection reset")),
         {"1", "decodingFailed", "2", "sessionTaskFailed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each case, so the first case's ended request does not carry into the
        // second.
        request = harness::makeStream(q);
        const auto results = publishDecodable<Point>(request, delivery).resultPublisher();
        auto r = recorderFor<decltype(results)>(Demand::unlimited());
        results.receive(r);
        for (const char* chunk : {R"({"x":1})", "garbage", R"({"x":2})"}) request->appendReceivedData(bytes(chunk));
        finish(c.requestError);
        ASSERT_TRUE(r->waitForCompletion());
        std::vector<std::string> seen;
        for (const auto& result : r->values()) {
            // Each result is mapped to a label: the decoded x for a success, the kind of a
            // serialization failure, or else whether it is a session-task error.
            if (result.isSuccess()) {
                seen.push_back(std::to_string(result.value().x));
            } else if (result.error().isResponseSerializationError()) {
                const auto reason = result.error().responseSerializationReason();
                seen.push_back(reason->kind() == DZError::ResponseSerializationFailureReason::Case::decodingFailed
                                   ? "decodingFailed"
                                   : "otherSerialization");
            } else {
                seen.push_back(result.error().isSessionTaskError() ? "sessionTaskFailed" : "other");
            }
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// The value publisher emits {"x":1}, then fails with the serialization error from "garbage"
// instead of skipping it.
TEST_F(DataStreamPublisherTest, ValuePublisherFailsWithTheFirstFailedChunkAndCancelsTheRequest) {
    const auto values = publishDecodable<Point>(request, delivery).valuePublisher();
    auto r = recorderFor<decltype(values)>(Demand::unlimited(), delivery);
    values.receive(r);
    request->appendReceivedData(bytes(R"({"x":1})"));
    request->appendReceivedData(bytes("garbage"));
    ASSERT_TRUE(r->waitForCompletion());
    EXPECT_EQ(r->values(), std::vector<Point>{Point{1}});
    ASSERT_EQ(r->completions().size(), 1u);
    ASSERT_TRUE(r->completions()[0].error());
    EXPECT_TRUE(r->completions()[0].error()->isResponseSerializationError());
    // Failing the value publisher cancels what it came from.
    EXPECT_TRUE(request->isCancelled() || request->isFinished());
    // Data arriving after the failure must not reach the recorder, so both counts stay at one.
    request->appendReceivedData(bytes(R"({"x":3})"));
    settle();
    EXPECT_EQ(r->values().size(), 1u);
    EXPECT_EQ(r->completions().size(), 1u);

    // A clean stream finishes it after the last value.
    request = harness::makeStream(q);
    const auto clean = publishDecodable<Point>(request, delivery).valuePublisher();
    auto r2 = recorderFor<decltype(clean)>(Demand::unlimited());
    clean.receive(r2);
    request->appendReceivedData(bytes(R"({"x":4})"));
    finish();
    ASSERT_TRUE(r2->waitForCompletion());
    EXPECT_EQ(r2->values(), std::vector<Point>{Point{4}});
    EXPECT_TRUE(r2->completions()[0].isFinished());
}

// A serializer of the caller's that throws gives a failed chunk carrying what
// it threw; with automatic cancelling the request is cancelled and the
// completion carries the cancellation.
TEST_F(DataStreamPublisherTest, ThrowingSerializerGivesFailedChunksThenTheCompletion) {
    // Throws only for the chunk text "bad"; any other chunk passes through as its text.
    struct Throwing final : DataStreamSerializer<std::string> {
        Serialized<std::string> serialize(const Data& chunk) const override {
            if (std::string(chunk.begin(), chunk.end()) == "bad") throw std::runtime_error("bad chunk");
            return std::string(chunk.begin(), chunk.end());
        }
    };
    // In the plain run the request must be ended by hand. With auto-cancel the failed chunk
    // cancels the request, so no finish call is made and the completion carries the cancellation.
    for (const bool autoCancel : {false, true}) {
        SCOPED_TRACE(autoCancel ? "auto-cancel" : "plain");
        request = harness::makeStream(q, autoCancel);
        const auto publisher = publishStream(request, std::make_shared<const Throwing>(), delivery);
        auto r = recorderFor<decltype(publisher)>(Demand::unlimited(), delivery);
        publisher.receive(r);
        request->appendReceivedData(bytes("ok"));
        settle();
        request->appendReceivedData(bytes("bad"));
        settle();
        if (!autoCancel) finish();
        ASSERT_TRUE(r->waitForCompletion());
        const auto values = r->values();
        // The thrown chunk shows as "failed" in the middle, and the stream goes on to its
        // completion.
        EXPECT_EQ(describe(values), (std::vector<std::string>{"ok", "failed", autoCancel ? "complete:error" : "complete"}));
        ASSERT_GE(values.size(), 2u);
        ASSERT_TRUE(values[1].error());
        EXPECT_TRUE(values[1].error()->isResponseSerializationError());
        if (autoCancel) {
            EXPECT_TRUE(values.back().completion()->error->isExplicitlyCancelledError());
        }
        EXPECT_EQ(r->completions().size(), 1u);
    }
}

// A subscriber that comes after the stream has ended gets its completion
// alone, once, then finished.
TEST_F(DataStreamPublisherTest, SubscriberAfterTheEndGetsTheCompletionOnce) {
    // The early recorder sees the whole stream, so the request has fully ended before the late one
    // subscribes.
    const auto publisher = publishData(request, delivery);
    auto early = recorderFor<decltype(publisher)>(Demand::unlimited());
    publisher.receive(early);
    request->appendReceivedData(bytes("a"));
    finish();
    ASSERT_TRUE(early->waitForCompletion());
    settle();

    // The late subscriber uses the delivery queue, so its single completion and finish are checked
    // too.
    auto late = recorderFor<decltype(publisher)>(Demand::unlimited(), delivery);
    publisher.receive(late);
    ASSERT_TRUE(late->waitForCompletion());
    settle();
    EXPECT_EQ(describe(late->values()), std::vector<std::string>{"complete"});
    EXPECT_EQ(late->completions().size(), 1u);
}

// Once a subscription is over, by its end or by a cancel, its sink's closures
// are let go of, and the request is not kept alive by the publisher layer.
TEST_F(DataStreamPublisherTest, NothingIsHeldOnceTheSubscriptionIsOver) {
    // Runs both ways a subscription can end: a cancel followed by a finish, or a finish alone.
    for (const bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancelled" : "completed");
        request = harness::makeStream(q);
        expectNothingHeldAfter(
            request, [&](const auto& r) { return publishData(r, delivery); },
            [&](platform::AnyCancellable& cancellable) {
                request->appendReceivedData(bytes("a"));
                settle();
                if (cancelFirst) {
                    cancellable.cancel();
                    ASSERT_TRUE(request->isCancelled());
                }
                finish();
            },
            [&] { settle(); });
    }
}

// A subscriber that comes after the request has ended and lets go at once
// leaves the request as it ended: finished, without an error.
TEST_F(DataStreamPublisherTest, LettingGoOfAnEndedRequestKeepsItsEnd) {
    // The request is resumed and ended before any publisher exists.
    request->resume();
    request->appendReceivedData(bytes("a"));
    finish();
    settle();
    ASSERT_TRUE(request->isFinished());

    // Sinks with null closures and cancels at once; the cancel must not turn the finished request
    // into a cancelled or failed one.
    platform::sink(publishData(request, delivery), nullptr, nullptr).cancel();
    settle();
    EXPECT_TRUE(request->isFinished());
    EXPECT_FALSE(request->isCancelled());
    EXPECT_FALSE(request->error());
}
