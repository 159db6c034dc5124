// The library's sequence: a source wired per iterator, and an end the
// source hears about however the consumer stops.
#include "tests/async/AsyncTestSupport.hpp"

#include "net/frontends/StreamOf.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

using dz::StreamOf;
using platform::BufferingPolicy;
using platform::Task;
using asynctest::await;

namespace {

using Ints = StreamOf<int>;

// A source that keeps every continuation it is given, so the test can feed
// each iteration and see whether it has ended.
struct Source {
    std::mutex lock;
    std::vector<Ints::Continuation> continuations;
    std::atomic<int> terminations{0};

    Ints sequence() {
        return Ints(
            BufferingPolicy::unbounded(), [this] { terminations.fetch_add(1); },
            [this](Ints::Continuation c) {
                std::lock_guard guard(lock);
                continuations.push_back(c);
            });
    }
    std::size_t registrations() {
        std::lock_guard guard(lock);
        return continuations.size();
    }
    Ints::Continuation at(std::size_t i) {
        std::lock_guard guard(lock);
        return continuations.at(i);
    }
};

Task<std::vector<int>> takeUpTo(Ints sequence, std::size_t limit) {
    std::vector<int> seen;
    auto iterator = sequence.makeAsyncIterator();
    while (seen.size() < limit) {
        auto value = co_await iterator.next();
        if (!value) break;
        seen.push_back(*value);
    }
    co_return seen;
}

TEST(StreamOf, EachIteratorWiresItsOwnStreamAndNothingHappensBefore) {
    Source source;
    auto sequence = source.sequence();
    EXPECT_EQ(source.registrations(), 0u);

    auto first = sequence.makeAsyncIterator();
    auto second = sequence.makeAsyncIterator();
    ASSERT_EQ(source.registrations(), 2u);
    source.at(0).yield(1);
    source.at(1).yield(2);
    auto read = [](Ints::Iterator it) -> Task<int> { co_return *co_await it.next(); };
    EXPECT_EQ(await(read(first)), 1);
    EXPECT_EQ(await(read(second)), 2);
    EXPECT_EQ(source.terminations.load(), 0) << "copies of live iterators remain";
}

TEST(StreamOf, TheSourceHearsTheEndHoweverTheConsumerStops) {
    struct Case {
        const char* name;
        std::size_t limit;         // the consumer stops after this many values
        bool finishFirst;          // the source finishes after yielding three
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"reads to the end", 10, true, {1, 2, 3}},
        {"breaks off early", 2, false, {1, 2}},
        {"breaks off early from a finished stream", 1, true, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source source;
        auto sequence = source.sequence();
        auto consumer = takeUpTo(sequence, c.limit);
        while (source.registrations() == 0) std::this_thread::yield();
        auto continuation = source.at(0);
        for (int i = 1; i <= 3; ++i) continuation.yield(i);
        if (c.finishFirst) continuation.finish();
        EXPECT_EQ(await(consumer), c.expected);
        // The iterator went with the consumer's frame: the termination callback
        // ran once, and the stream no longer takes values.
        EXPECT_EQ(source.terminations.load(), 1);
        EXPECT_EQ(continuation.yield(4), Ints::Continuation::YieldResult::terminated);
    }
}

TEST(StreamOf, ACancelledConsumerEndsItsStream) {
    Source source;
    auto consumer = takeUpTo(source.sequence(), 10);
    while (source.registrations() == 0) std::this_thread::yield();
    consumer.cancel();
    EXPECT_EQ(await(consumer), std::vector<int>{});
    EXPECT_EQ(source.terminations.load(), 1);
}

TEST(StreamOf, ForEachStopsWhenTheBodySaysSo) {
    Source source;
    std::vector<int> seen;
    auto loop = dz::forEach(source.sequence(), [&seen](int v) {
        seen.push_back(v);
        return v < 2;
    });
    while (source.registrations() == 0) std::this_thread::yield();
    for (int i = 1; i <= 5; ++i) source.at(0).yield(i);
    await(loop);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(source.terminations.load(), 1);
}

// Empty callables: a sequence built by nobody has no source and ends at once;
// a loop body that is nobody to ask reads on to the end.
TEST(StreamOf, EmptyCallablesNeitherStopNorHang) {
    EXPECT_EQ(await(takeUpTo(Ints(BufferingPolicy::unbounded(), nullptr, nullptr), 10)), std::vector<int>{});

    Source source;
    auto loop = dz::forEach(source.sequence(), std::function<bool(int)>());
    while (source.registrations() == 0) std::this_thread::yield();
    for (int i = 1; i <= 3; ++i) source.at(0).yield(i);
    source.at(0).finish();
    await(loop);
    EXPECT_EQ(source.terminations.load(), 1);
}

} // namespace

namespace {

// The source may outlive its consumer by far (a request that keeps running
// after the loop over its data was left): values the consumer never read
// must not stay with it.
TEST(StreamOf, ValuesLeftUnreadAreLetGoWhenTheConsumerLetsGo) {
    using Payload = std::shared_ptr<int>;
    std::optional<StreamOf<Payload>::Continuation> kept;
    StreamOf<Payload> sequence(BufferingPolicy::unbounded(), nullptr,
                               [&kept](StreamOf<Payload>::Continuation c) { kept = c; });
    std::weak_ptr<int> unread;
    {
        auto iterator = sequence.makeAsyncIterator();
        auto payload = std::make_shared<int>(7);
        unread = payload;
        ASSERT_EQ(kept->yield(std::move(payload)), StreamOf<Payload>::Continuation::YieldResult::enqueued);
        ASSERT_FALSE(unread.expired());
    }
    EXPECT_TRUE(unread.expired()) << "the source's continuation still holds a value nobody can read";
    EXPECT_EQ(kept->yield(std::make_shared<int>(8)), StreamOf<Payload>::Continuation::YieldResult::terminated);
}

} // namespace
