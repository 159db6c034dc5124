// The stream behind every asynchronous sequence: buffering, its end, and a
// consumer's cancellation.
#include "tests/async/AsyncTestSupport.hpp"

#include "platform/concurrency/AsyncStream.hpp"
#include "platform/concurrency/Task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using platform::AsyncStream;
using platform::BufferingPolicy;
using platform::StreamTermination;
using platform::Task;
using asynctest::await;
using asynctest::Gate;

namespace {

using IntStream = AsyncStream<int>;
using YieldResult = IntStream::Continuation::YieldResult;

Task<std::vector<int>> drain(IntStream::Iterator iterator) {
    std::vector<int> seen;
    while (auto value = co_await iterator.next()) seen.push_back(*value);
    co_return seen;
}

// Records how the stream ended, and how often.
struct Terminations {
    std::mutex lock;
    std::vector<StreamTermination> seen;
    std::function<void(StreamTermination)> handler() {
        return [this](StreamTermination how) {
            std::lock_guard guard(lock);
            seen.push_back(how);
        };
    }
    std::vector<StreamTermination> list() {
        std::lock_guard guard(lock);
        return seen;
    }
};

TEST(AsyncStream, BufferingPoliciesKeepWhatTheySay) {
    struct Case {
        const char* name;
        BufferingPolicy policy;
        std::vector<YieldResult> yields;
        std::vector<int> kept;
    };
    using R = YieldResult;
    const std::vector<Case> cases = {
        {"unbounded keeps everything", BufferingPolicy::unbounded(),
         {R::enqueued, R::enqueued, R::enqueued, R::enqueued, R::enqueued}, {1, 2, 3, 4, 5}},
        {"oldest keeps the first ones", BufferingPolicy::bufferingOldest(2),
         {R::enqueued, R::enqueued, R::dropped, R::dropped, R::dropped}, {1, 2}},
        {"newest keeps the last ones", BufferingPolicy::bufferingNewest(2),
         {R::enqueued, R::enqueued, R::dropped, R::dropped, R::dropped}, {4, 5}},
        {"newest of none keeps nothing", BufferingPolicy::bufferingNewest(0),
         {R::dropped, R::dropped, R::dropped, R::dropped, R::dropped}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<IntStream::Continuation> continuation;
        IntStream stream(c.policy, [&](IntStream::Continuation k) { continuation = k; });
        std::vector<YieldResult> results;
        for (int i = 1; i <= 5; ++i) results.push_back(continuation->yield(i));
        continuation->finish();
        EXPECT_EQ(results, c.yields);
        EXPECT_EQ(continuation->yield(6), R::terminated);
        EXPECT_EQ(await(drain(stream.makeAsyncIterator())), c.kept);
    }
}

TEST(AsyncStream, AWaitingConsumerGetsValuesFromOtherThreadsThenTheEnd) {
    std::optional<IntStream::Continuation> continuation;
    IntStream stream(BufferingPolicy::bufferingOldest(1), [&](IntStream::Continuation k) { continuation = k; });
    Terminations ended;
    continuation->setOnTermination(ended.handler());
    auto consumer = drain(stream.makeAsyncIterator());
    // Handed one at a time to a consumer that may or may not be waiting yet;
    // the tiny buffer would drop values if the producer ran far ahead, so it
    // waits for each to be taken.
    std::thread producer([k = *continuation] {
        for (int i = 0; i < 200; ++i) {
            while (k.yield(i) == YieldResult::dropped) std::this_thread::yield();
        }
        k.finish();
        k.finish();
    });
    const auto seen = await(consumer);
    producer.join();
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ended.list(), std::vector<StreamTermination>{StreamTermination::finished});
}

TEST(AsyncStream, CancellingTheConsumingTaskEndsTheStreamAndDropsWhatWasBuffered) {
    std::optional<IntStream::Continuation> continuation;
    IntStream stream(BufferingPolicy::unbounded(), [&](IntStream::Continuation k) { continuation = k; });
    Terminations ended;
    continuation->setOnTermination(ended.handler());

    Gate firstTaken;
    auto consumer = [](IntStream::Iterator it, Gate* taken) -> Task<std::vector<int>> {
        std::vector<int> seen;
        while (auto v = co_await it.next()) {
            seen.push_back(*v);
            taken->open();
        }
        co_return seen;
    }(stream.makeAsyncIterator(), &firstTaken);

    continuation->yield(1);
    ASSERT_TRUE(firstTaken.wait());
    consumer.cancel();
    // Whether the cancel met the consumer waiting or about to wait, the
    // stream is over: later values go nowhere.
    const auto seen = await(consumer);
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(continuation->yield(2), YieldResult::terminated);
    EXPECT_EQ(ended.list(), std::vector<StreamTermination>{StreamTermination::cancelled});
}

// A handler set after the end hears at once how the stream ended.
TEST(AsyncStream, AnOnTerminationSetAfterTheEndRunsAtOnce) {
    for (const auto how : {StreamTermination::finished, StreamTermination::cancelled}) {
        SCOPED_TRACE(how == StreamTermination::finished ? "finished" : "cancelled");
        std::optional<IntStream::Continuation> continuation;
        IntStream stream(BufferingPolicy::unbounded(), [&](IntStream::Continuation k) { continuation = k; });
        if (how == StreamTermination::finished) {
            continuation->finish();
        } else {
            auto consumer = drain(stream.makeAsyncIterator());
            consumer.cancel();
            EXPECT_TRUE(await(consumer).empty());
        }
        Terminations ended;
        continuation->setOnTermination(ended.handler());
        EXPECT_EQ(ended.list(), std::vector<StreamTermination>{how});
    }
}

// A value whose going away runs code of its own: here it ends its stream, as
// a value holding the last reference to a stream's producer would.
struct EndsOnDrop {
    std::function<void()> onDrop;
    explicit EndsOnDrop(std::function<void()> f) : onDrop(std::move(f)) {}
    EndsOnDrop(EndsOnDrop&& other) noexcept : onDrop(std::exchange(other.onDrop, nullptr)) {}
    EndsOnDrop& operator=(EndsOnDrop&& other) noexcept {
        std::swap(onDrop, other.onDrop);
        return *this;
    }
    ~EndsOnDrop() {
        if (onDrop) onDrop();
    }
};

// A buffered value the stream lets go of (pushed out by a newer one, dropped
// with the unread rest) is destroyed outside the stream's lock, so its
// destructor may call back into the stream.
TEST(AsyncStream, AValueLetGoRunsItsDestructorOutsideTheStreamsLock) {
    using Stream = AsyncStream<EndsOnDrop>;
    using R = Stream::Continuation::YieldResult;
    struct Case {
        const char* name;
        BufferingPolicy policy;
        // Makes the stream let go of the value buffered first.
        std::function<void(Stream&, const Stream::Continuation&)> letGo;
    };
    const std::vector<Case> cases = {
        {"pushed out by a newer value", BufferingPolicy::bufferingNewest(1),
         [](Stream&, const Stream::Continuation& k) {
             EXPECT_EQ(k.yield(EndsOnDrop(nullptr)), R::dropped);
         }},
        {"dropped unread", BufferingPolicy::unbounded(),
         [](Stream&, const Stream::Continuation& k) { k.finishUnread(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Stream::Continuation> continuation;
        Stream stream(c.policy, [&](Stream::Continuation k) { continuation = k; });
        Terminations ended;
        continuation->setOnTermination(ended.handler());
        continuation->yield(EndsOnDrop([k = *continuation] { k.finish(); }));
        // Bounded: a destructor run under the lock would wait on it for ever.
        auto body = [](const Case* which, Stream* s, Stream::Continuation k) -> Task<> {
            which->letGo(*s, k);
            co_return;
        };
        await(body(&c, &stream, *continuation));
        EXPECT_EQ(ended.list().size(), 1u);
    }
}

// A termination handler replaced by a later one is let go of outside the
// stream's lock: what it holds may end the stream as it goes.
TEST(AsyncStream, AReplacedOnTerminationIsLetGoOutsideTheStreamsLock) {
    std::optional<IntStream::Continuation> continuation;
    IntStream stream(BufferingPolicy::unbounded(), [&](IntStream::Continuation k) { continuation = k; });
    auto holder = std::make_shared<EndsOnDrop>([k = *continuation] { k.finish(); });
    continuation->setOnTermination([holder = std::move(holder)](StreamTermination) {});
    Terminations ended;
    // Bounded: a handler let go of under the lock would wait on it for ever.
    auto replace = [](IntStream::Continuation k, Terminations* t) -> Task<> {
        k.setOnTermination(t->handler());
        co_return;
    };
    await(replace(*continuation, &ended));
    EXPECT_EQ(ended.list(), std::vector<StreamTermination>{StreamTermination::finished});
    EXPECT_EQ(continuation->yield(1), YieldResult::terminated);
}

} // namespace
