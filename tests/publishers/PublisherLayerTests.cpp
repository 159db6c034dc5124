// The publisher layer on its own: demand arithmetic, sinks and their
// cancellables, and the operators map, compactMap, receiveOn and resultValues.
#include "PublisherHarness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace pubtest;
using platform::AnyCancellable;
using platform::DispatchQueue;
using platform::Never;
using platform::Result;

namespace {

// Adding even one to this count is expected to give unlimited, so the tests treat it as the top of
// the finite range.
constexpr std::uint64_t kMaxCount = UINT64_MAX - 1;

// One row of the arithmetic table: the demand the expression produced, the demand it should equal,
// and a name that is printed when they differ.
struct DemandCase {
    const char* name;
    Demand got;
    Demand expected;
};

} // namespace

TEST(Demand, ArithmeticSaturatesInsteadOfWrapping) {
    // Addition saturates to unlimited: kMaxCount + kMaxCount would wrap a 64-bit count, yet the
    // row expects unlimited. Subtraction floors at none: max(2) - 3 gives none, not a wrapped
    // count. Unlimited minus anything, even unlimited, stays unlimited.
    const DemandCase cases[] = {
        {"max + max", Demand::max(2) + Demand::max(3), Demand::max(5)},
        {"max + count", Demand::max(2) + 3, Demand::max(5)},
        {"unlimited + max", Demand::unlimited() + Demand::max(1), Demand::unlimited()},
        {"sum past the largest count", Demand::max(kMaxCount) + 1, Demand::unlimited()},
        {"sum far past the largest count", Demand::max(kMaxCount) + Demand::max(kMaxCount), Demand::unlimited()},
        {"max - max", Demand::max(5) - Demand::max(3), Demand::max(2)},
        {"max - larger max", Demand::max(2) - 3, Demand::none()},
        {"max - unlimited", Demand::max(7) - Demand::unlimited(), Demand::none()},
        {"unlimited - max", Demand::unlimited() - 1000, Demand::unlimited()},
        {"unlimited - unlimited", Demand::unlimited() - Demand::unlimited(), Demand::unlimited()},
        {"none + none", Demand::none() + Demand::none(), Demand::none()},
    };
    // The name and the produced description are streamed only on failure, so a bad row can be
    // found in the table.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name << ": " << c.got.description();

    // Traced: max(1) += 2 gives max(3), then -= max(1) gives max(2), which compares equal to a
    // bare count of 2.
    Demand d = Demand::max(1);
    d += 2;
    d -= Demand::max(1);
    EXPECT_EQ(d, 2u);
    // max() yields the finite count, and it tests false for unlimited.
    EXPECT_EQ(d.max(), 2u);
    EXPECT_FALSE(Demand::unlimited().max());
    // Unlimited orders above every finite count, even the largest.
    EXPECT_LT(Demand::max(kMaxCount), Demand::unlimited());
    EXPECT_GT(Demand::max(1), Demand::none());
    EXPECT_EQ(Demand::unlimited().description(), "unlimited");
    EXPECT_EQ(Demand::max(3).description(), "max(3)");
}

TEST(AnyCancellable, CancelsOnceWhenToldOrDestroyedAndMovingHandsTheDutyOn) {
    int cancels = 0;
    {
        // Explicit cancels and the destructor share one guard: the counter ends at 1, not 3.
        AnyCancellable c([&] { ++cancels; });
        c.cancel();
        c.cancel();
    }
    EXPECT_EQ(cancels, 1);

    int first = 0, second = 0;
    {
        AnyCancellable a([&] { ++first; });
        // Moving hands the closure on without running it, and the moved-from handle no longer owns
        // it, so it fires once in all.
        AnyCancellable moved(std::move(a));
        EXPECT_EQ(first, 0);
        AnyCancellable b([&] { ++second; });
        // Move-assignment runs the target's own closure before taking over the moved one.
        b = std::move(moved); // b's own cancellation is due now
        EXPECT_EQ(second, 1);
        EXPECT_EQ(first, 0);
    }
    // Only b runs first's closure, at scope end; a and moved were emptied by the moves.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(Sink, AsksForEverythingAndStopsDeliveringOnceCancelled) {
    ManualPublisher<int, std::string> publisher;
    std::vector<int> values;
    std::vector<std::string> failures;
    // The cancellable sits in an optional so reset() can destroy it in the middle of the test.
    auto cancellable = std::make_optional(platform::sink(
        publisher, [&](const Completion<std::string>& c) { failures.push_back(c.error() ? *c.error() : "finished"); },
        [&](int v) { values.push_back(v); }));
    auto link = publisher.link();
    ASSERT_TRUE(link);
    // On subscribing, the sink makes exactly one request: unlimited.
    EXPECT_EQ(link->demands(), std::vector<Demand>{Demand::unlimited()});

    link->send(1);
    link->send(2);
    cancellable.reset(); // destroying the cancellable cancels the subscription
    EXPECT_TRUE(link->cancelled());
    // After the cancel, both a value and a failure are ignored: values stop at {1, 2} and the
    // completion closure never runs.
    link->send(3);
    link->complete(Completion<std::string>::failure("late"));
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
    EXPECT_TRUE(failures.empty());
}

TEST(Sink, DeliversTheCompletionOnceAndTurnsAwayASecondSubscription) {
    ManualPublisher<int, std::string> publisher;
    std::vector<std::string> completions;
    auto cancellable = platform::sink(
        publisher, [&](const Completion<std::string>& c) { completions.push_back(c.error() ? *c.error() : "finished"); },
        [](int) {});
    auto link = publisher.link();
    link->complete(Completion<std::string>::failure("broken"));
    // A second completion is ignored, so only "broken" is recorded.
    link->complete(Completion<std::string>::finished());
    EXPECT_EQ(completions, std::vector<std::string>{"broken"});
    // Cancelling after the end reaches nobody.
    cancellable.cancel();
    // The link's flag stays false: a cancel after completion is not forwarded upstream.
    EXPECT_FALSE(link->cancelled());

    // A sink that already has a subscription cancels any further one.
    auto sink = std::make_shared<platform::Subscribers::Sink<int, Never>>(nullptr, [](int) {});
    ManualPublisher<int, Never> twice;
    twice.receive(sink);
    twice.receive(sink);
    // The first subscription stays live, and the second is cancelled on arrival.
    EXPECT_FALSE(twice.link(0)->cancelled());
    EXPECT_TRUE(twice.link(1)->cancelled());
    sink->cancel();
    // Cancelling the sink reaches the subscription it kept.
    EXPECT_TRUE(twice.link(0)->cancelled());
}

TEST(Operators, MapAndCompactMapTransformAndADroppedValueAsksForOneMore) {
    ManualPublisher<int, Never> upstream;
    // Traced: 2 becomes "20", whose first digit is even, so it yields size 2. 3 becomes "30", odd,
    // and is dropped. 400 becomes "4000", which yields size 4.
    auto mapped = platform::map(upstream, [](int v) { return std::to_string(v * 10); });
    auto evens = platform::compactMap(mapped, [](const std::string& s) -> std::optional<std::size_t> {
        if ((s[0] - '0') % 2 != 0) return std::nullopt;
        return s.size();
    });
    // Checks at compile time that the composed map/compactMap chain still satisfies the Publisher
    // concept.
    static_assert(platform::Publisher<decltype(evens)>);
    auto r = recorderFor<decltype(evens)>(Demand::max(1));
    evens.receive(r);
    auto link = upstream.link();
    // The subscription passes straight through: the subscriber's demand is
    // what upstream sees.
    EXPECT_EQ(link->demands(), std::vector<Demand>{Demand::max(1)});
    // send returns the demand that came back through the operators: the recorder added none after
    // taking its one value.
    EXPECT_EQ(link->send(2), Demand::none());
    // The dropped value never reaches the recorder, so compactMap itself asks upstream for one
    // more to replace it.
    EXPECT_EQ(link->send(3), Demand::max(1));
    EXPECT_EQ(link->send(400), Demand::none());
    link->complete(Completion<Never>::finished());
    EXPECT_EQ(r->values(), (std::vector<std::size_t>{2, 4}));
    EXPECT_EQ(r->completions().size(), 1u);
}

TEST(Operators, ReceiveOnDeliversInOrderOnTheQueueAndNothingAfterCancel) {
    auto queue = DispatchQueue::serial("test.receive");
    ManualPublisher<int, std::string> upstream;
    auto onQueue = platform::receiveOn(upstream, queue);
    // The recorder asks for max(2) and is told the queue, so it can note any call that runs off
    // that queue.
    auto r = recorderFor<decltype(onQueue)>(Demand::max(2), queue);
    onQueue.receive(r);
    auto link = upstream.link();
    EXPECT_EQ(link->demands(), std::vector<Demand>{Demand::max(2)});
    // Fifty values are sent although only two were requested, and all fifty are expected to arrive
    // in order.
    for (int i = 0; i < 50; ++i) link->send(i);
    link->complete(Completion<std::string>::failure("end"));
    // Delivery is asynchronous on the queue, so the test waits for the completion before reading.
    ASSERT_TRUE(r->waitForCompletion());
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(r->values(), expected);
    // False means every value and the completion ran on the queue.
    EXPECT_FALSE(r->offQueue());
    ASSERT_EQ(r->completions().size(), 1u);
    EXPECT_EQ(*r->completions()[0].error(), "end");

    // Values already queued when the subscriber cancels never reach it.
    ManualPublisher<int, std::string> second;
    auto r2 = recorder<int, std::string>(Demand::unlimited(), queue);
    platform::receiveOn(second, queue).receive(r2);
    std::promise<void> release;
    // Blocks the serial queue on a gate, so the send and completion below wait behind it
    // undelivered.
    queue->async([f = release.get_future().share()] { f.wait(); });
    second.link()->send(1);
    second.link()->complete(Completion<std::string>::finished());
    // The cancel comes while those deliveries are still queued.
    r2->cancel();
    EXPECT_TRUE(second.link()->cancelled());
    // Opening the gate and draining runs the queued blocks, which must find the subscriber
    // cancelled and drop everything.
    release.set_value();
    harness::drain(queue);
    EXPECT_TRUE(r2->values().empty());
    EXPECT_TRUE(r2->completions().empty());
}

// On a queue that runs blocks in parallel the subscriber still gets one call
// at a time, the values in order and the completion after the last of them.
TEST(Operators, ReceiveOnAConcurrentQueueKeepsOrderAndOneCallAtATime) {
    // Detects overlapping calls: enter() swaps the inside flag to true, and finding it already
    // true means another call was still running.
    class Overlap final : public platform::Subscriber<int, Never> {
    public:
        void receiveSubscription(platform::SubscriptionPtr s) override { s->request(Demand::unlimited()); }
        Demand receive(const int& v) override {
            enter();
            values.push_back(v);
            // Yielding while inside widens the window in which a parallel block could enter.
            std::this_thread::yield();
            leave();
            return Demand::none();
        }
        void receiveCompletion(const Completion<Never>&) override {
            enter();
            // Records how many values had arrived when completion came; 100 means the completion
            // came after the last value.
            valuesAtCompletion = values.size();
            leave();
            // Releases the test thread waiting on done.
            done.countDown();
        }
        void enter() {
            if (inside.exchange(true)) overlapped = true;
        }
        void leave() { inside = false; }
        std::atomic<bool> inside{false}, overlapped{false};
        std::vector<int> values;
        std::size_t valuesAtCompletion = 0;
        harness::Latch done{1};
    };
    auto queue = DispatchQueue::make("test.parallel", DispatchQueue::Kind::concurrent);
    // Twenty rounds give the concurrent queue repeated chances to expose overlap or reordering.
    for (int round = 0; round < 20; ++round) {
        ManualPublisher<int, Never> upstream;
        auto s = std::make_shared<Overlap>();
        platform::receiveOn(upstream, queue).receive(s);
        constexpr int kValues = 100;
        for (int i = 0; i < kValues; ++i) upstream.link()->send(i);
        upstream.link()->complete(Completion<Never>::finished());
        ASSERT_TRUE(s->done.wait());
        ASSERT_FALSE(s->overlapped) << "round " << round;
        std::vector<int> expected(kValues);
        for (int i = 0; i < kValues; ++i) expected[i] = i;
        ASSERT_EQ(s->values, expected) << "round " << round;
        ASSERT_EQ(s->valuesAtCompletion, std::size_t(kValues)) << "round " << round;
    }
}

TEST(Operators, ResultValuesFailsWithTheFirstFailedResultAndCancelsUpstream) {
    using R = Result<int, std::string>;
    ManualPublisher<R, Never> upstream;
    auto values = platform::eraseToAnyPublisher(platform::resultValues(upstream));
    // resultValues turns Result<int, std::string> values with a Never failure into plain ints
    // failing with std::string.
    static_assert(std::is_same_v<decltype(values), platform::AnyPublisher<int, std::string>>);
    auto r = recorderFor<decltype(values)>(Demand::max(3));
    values.receive(r);
    auto link = upstream.link();
    EXPECT_EQ(link->demands(), std::vector<Demand>{Demand::max(3)});
    link->send(R::success(1));
    // The first failed Result ends the stream with its error and cancels upstream.
    link->send(R::failure("bad chunk"));
    // Both this success and the finish come after the failure and are ignored.
    link->send(R::success(2));
    link->complete(Completion<Never>::finished());
    EXPECT_TRUE(link->cancelled());
    EXPECT_EQ(r->values(), std::vector<int>{1});
    ASSERT_EQ(r->completions().size(), 1u);
    ASSERT_TRUE(r->completions()[0].error());
    EXPECT_EQ(*r->completions()[0].error(), "bad chunk");

    // Only successes: the upstream's end finishes it.
    ManualPublisher<R, Never> fine;
    auto r2 = recorder<int, std::string>(Demand::unlimited());
    platform::resultValues(fine).receive(r2);
    fine.link()->send(R::success(5));
    fine.link()->complete(Completion<Never>::finished());
    EXPECT_EQ(r2->values(), std::vector<int>{5});
    ASSERT_EQ(r2->completions().size(), 1u);
    EXPECT_TRUE(r2->completions()[0].isFinished());
    // When upstream ends by itself, the operator does not cancel it.
    EXPECT_FALSE(fine.link()->cancelled());
}
