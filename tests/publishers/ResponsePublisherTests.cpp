// The response publishers over requests driven by hand: when the request
// starts, what one subscriber receives and on which queue, cancelling, and
// the derived result and value publishers.
#include "PublisherHarness.hpp"
#include "net/frontends/ResponsePublishers.hpp"
#include "tests/transfers/TransferHarness.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace dz;
using namespace pubtest;
using harness::bytes;
using harness::onQueue;
using platform::DispatchQueue;

namespace {

// Each test gets the harness queues, a data request built on them, and a serial queue for
// deliveries.
class ResponsePublisherTest : public ::testing::Test {
protected:
    // The session's part: the body arrives and the task ends.
    void finishWith(std::string_view body, std::optional<DZError> error = std::nullopt) {
        // The body is appended before finish, so the finished request holds the whole body.
        request->appendReceivedData(bytes(body));
        // finish is called on the root queue, where the request's lifecycle runs.
        onQueue(q.root, [&] { request->finish(error); });
    }
    // Every block queued so far on the request's queue and the delivery queue has run.
    void settle() { pubtest::settle(q, delivery); }

    harness::Queues q;
    // Members initialise in declaration order, so q exists before makeData(q) uses it.
    std::shared_ptr<DataRequest> request = harness::makeData(q);
    platform::DispatchQueuePtr delivery = DispatchQueue::serial("test.delivery");
};

} // namespace

TEST_F(ResponsePublisherTest, AnyFirstDemandStartsTheRequestAndOneResponseThenFinishedArrive) {
    // Even none as the first demand starts the request, so all three demands must lead to the same
    // single response.
    for (const Demand demand : {Demand::none(), Demand::max(1), Demand::unlimited()}) {
        SCOPED_TRACE(demand.description());
        request = harness::makeData(q);
        const auto publisher = publishUnserialized(request, delivery);
        // With no initial demand the recorder requests nothing on subscribe, so the test controls
        // the first demand.
        auto r = recorderFor<decltype(publisher)>(std::nullopt, delivery);
        publisher.receive(r);
        const auto subscription = r->subscription();
        ASSERT_TRUE(subscription);
        settle();
        // Even after the queues settle, subscribing alone leaves the request initialized and not
        // resumed.
        EXPECT_TRUE(request->isInitialized()) << "subscribing alone must not touch the request";

        subscription->request(demand);
        // The request is resumed by the time request() returns.
        EXPECT_TRUE(request->isResumed());
        finishWith("abc");
        ASSERT_TRUE(r->waitForCompletion());
        // A later demand registers nothing more.
        subscription->request(Demand::max(1));
        // Settling lets any second delivery the later demand might have queued show up.
        settle();

        const auto values = r->values();
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].result.value(), bytes("abc"));
        ASSERT_EQ(r->completions().size(), 1u);
        EXPECT_TRUE(r->completions()[0].isFinished());
        EXPECT_FALSE(r->offQueue());
    }
}

// A publisher given no queue (a null one) delivers on the main queue, the
// default of the factories.
TEST_F(ResponsePublisherTest, NoQueueMeansTheMainQueue) {
    const auto publisher = publishString(request, nullptr);
    // The recorder checks that it is called on the main queue.
    auto r = recorderFor<decltype(publisher)>(Demand::unlimited(), DispatchQueue::main());
    publisher.receive(r);
    finishWith("abc");
    ASSERT_TRUE(r->waitForCompletion());
    settle();
    ASSERT_EQ(r->values().size(), 1u);
    EXPECT_EQ(r->values()[0].result.value(), "abc");
    EXPECT_FALSE(r->offQueue());
}

TEST_F(ResponsePublisherTest, CancelBeforeDemandCancelsTheRequestAndNothingIsEverDelivered) {
    const auto publisher = publishData(request, delivery);
    auto r = recorderFor<decltype(publisher)>();
    publisher.receive(r);
    const auto subscription = r->subscription();
    // Cancelling before any demand cancels the request itself.
    subscription->cancel();
    EXPECT_TRUE(request->isCancelled());
    // A demand after the cancel starts nothing: after settling, no value and no completion arrive.
    subscription->request(Demand::unlimited());
    settle();
    EXPECT_TRUE(r->values().empty());
    EXPECT_TRUE(r->completions().empty());
}

TEST_F(ResponsePublisherTest, CancelAfterDemandStillDeliversTheCancelledResponseThenFinished) {
    const auto publisher = publishData(request, delivery);
    // The max(1) demand made on subscribe resumes the request at once.
    auto r = recorderFor<decltype(publisher)>(Demand::max(1), delivery);
    publisher.receive(r);
    ASSERT_TRUE(request->isResumed());
    // After demand, a cancel still yields one response, failed with an explicit-cancel error,
    // followed by finished.
    r->subscription()->cancel();
    EXPECT_TRUE(request->isCancelled());
    ASSERT_TRUE(r->waitForCompletion());
    const auto values = r->values();
    ASSERT_EQ(values.size(), 1u);
    ASSERT_TRUE(values[0].result.isFailure());
    EXPECT_TRUE(values[0].result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(r->completions()[0].isFinished());
    EXPECT_FALSE(r->offQueue());
}

TEST_F(ResponsePublisherTest, EverySubscriberOfOnePublisherGetsTheSameRequestsResponse) {
    const auto publisher = publishString(request, delivery);
    // Different demands, unlimited and max(1), each get one value with the same body.
    auto first = recorderFor<decltype(publisher)>(Demand::unlimited());
    auto second = recorderFor<decltype(publisher)>(Demand::max(1));
    publisher.receive(first);
    publisher.receive(second);
    finishWith("shared body");
    ASSERT_TRUE(first->waitForCompletion());
    ASSERT_TRUE(second->waitForCompletion());
    for (const auto& r : {first, second}) {
        ASSERT_EQ(r->values().size(), 1u);
        EXPECT_EQ(r->values()[0].result.value(), "shared body");
    }
}

// Two threads giving the first demand at once must not register two
// deliveries for one subscriber.
TEST_F(ResponsePublisherTest, RacingFirstDemandsRegisterOneDelivery) {
    for (int round = 0; round < 20; ++round) {
        request = harness::makeData(q);
        const auto publisher = publishData(request, delivery);
        auto r = recorderFor<decltype(publisher)>();
        publisher.receive(r);
        const auto subscription = r->subscription();
        // The four threads spin on go so that their first demands start as close together as
        // possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                subscription->request(Demand::max(1));
            });
        go = true;
        for (auto& t : threads) t.join();
        finishWith("x");
        ASSERT_TRUE(r->waitForCompletion());
        settle();
        // Four concurrent demands still produce exactly one value and one completion.
        ASSERT_EQ(r->values().size(), 1u) << "round " << round;
        ASSERT_EQ(r->completions().size(), 1u) << "round " << round;
    }
}

TEST_F(ResponsePublisherTest, ResultAndValuePublishersReduceTheResponse) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<DZError> requestError;
        std::optional<Point> value; // else the failure below
        // A predicate on DZError, called through .* on the failure; nullptr in rows that expect a
        // value.
        bool (DZError::*failure)() const;
    };
    const Case cases[] = {
        {"decodes", R"({"x":7})", std::nullopt, Point{7}, nullptr},
        {"body that does not decode", "not json", std::nullopt, std::nullopt, &DZError::isResponseSerializationError},
        {"failed request", "",
         DZError::sessionTaskFailed(platform::makeError("test.net", 54, "connection reset")), std::nullopt,
         &DZError::isSessionTaskError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request = harness::makeData(q);
        const auto publisher = publishDecodable<Point>(request, delivery);

        // The result publisher carries each outcome as a Result and never fails.
        auto results = recorder<platform::Result<Point, DZError>, platform::Never>(Demand::unlimited(), delivery);
        publisher.resultPublisher().receive(results);
        std::vector<Point> values;
        std::optional<DZError> failure;
        bool finished = false;
        harness::Latch ended(1);
        // The value publisher delivers only decoded Points and turns a failure into a failing
        // completion.
        auto cancellable = platform::sink(
            publisher.valuePublisher(),
            [&](const Completion<DZError>& completion) {
                if (completion.error()) failure = *completion.error();
                finished = completion.isFinished();
                ended.countDown();
            },
            [&](const Point& p) { values.push_back(p); });

        // One finish feeds both subscribers of the same publisher.
        finishWith(c.body, c.requestError);
        ASSERT_TRUE(results->waitForCompletion());
        ASSERT_TRUE(ended.wait());
        const auto seen = results->values();
        ASSERT_EQ(seen.size(), 1u);
        const auto& result = seen[0];
        if (c.value) {
            EXPECT_EQ(result.value(), *c.value);
            EXPECT_EQ(values, std::vector<Point>{*c.value});
            EXPECT_TRUE(finished);
        } else {
            ASSERT_TRUE(result.isFailure());
            // The result publisher's failure and the value publisher's completion error must both
            // satisfy the row's predicate.
            EXPECT_TRUE((result.error().*c.failure)());
            EXPECT_TRUE(values.empty());
            ASSERT_TRUE(failure);
            EXPECT_TRUE(((*failure).*c.failure)());
        }
    }
}

TEST(DownloadResponsePublisher, CancelledBySubscriberLeavesNoResumeData) {
    auto queue = DispatchQueue::serial("test.download");
    // The serialization queue is made to target the request queue.
    auto serialization = DispatchQueue::serial("test.download.serialization", queue);
    auto task = transfers::makeDownloadTask();
    // The task would hand out this resume data if a resume-data cancel were asked of it.
    task->resumeDataToGive = bytes("would-resume");
    auto request = std::make_shared<DownloadRequest>(platform::UUID(), DownloadRequest::Downloadable::resumeData(bytes("old")),
                                                     queue, serialization, nullptr, nullptr,
                                                     std::weak_ptr<RequestDelegate>(), nullptr);
    onQueue(queue, [&] { request->didCreateTask(task); });

    const auto publisher = publishUnserialized(request, queue);
    auto r = recorderFor<decltype(publisher)>(Demand::max(1), queue);
    publisher.receive(r);
    EXPECT_TRUE(request->isResumed());
    r->subscription()->cancel();
    // The subscriber's cancel reaches the task as a plain cancel, the only call recorded.
    EXPECT_EQ(task->calls(), std::vector<std::string>{"cancel"});
    task->markCompleted();
    // The task's completion without an error is reported on the request queue, as a session would.
    onQueue(queue, [&] { request->didCompleteTask(task, std::nullopt); });

    ASSERT_TRUE(r->waitForCompletion());
    const auto values = r->values();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[0].result.error().isExplicitlyCancelledError());
    // Neither the delivered response nor the request keeps any resume data.
    EXPECT_FALSE(values[0].resumeData);
    EXPECT_FALSE(request->resumeData());
    EXPECT_FALSE(r->offQueue());
}

// A subscriber that comes after the request has ended still gets that
// request's one response, once, then finished.
TEST_F(ResponsePublisherTest, SubscriberAfterTheEndGetsTheResponseOnce) {
    harness::Latch first(1);
    // A handler registered directly drives the request to its end before any publisher exists.
    request->addResponseHandler(delivery, [&](const DataResponse<std::optional<Data>, DZError>&) { first.countDown(); });
    request->resume();
    finishWith("done");
    ASSERT_TRUE(first.wait());
    settle();
    ASSERT_TRUE(request->isFinished());

    const auto publisher = publishString(request, delivery);
    // Two subscribers in turn each receive the stored response once, then finished.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto r = recorderFor<decltype(publisher)>(Demand::max(1), delivery);
        publisher.receive(r);
        ASSERT_TRUE(r->waitForCompletion());
        settle();
        ASSERT_EQ(r->values().size(), 1u);
        EXPECT_EQ(r->values()[0].result.value(), "done");
        EXPECT_EQ(r->completions().size(), 1u);
    }
}

// Once a subscription is over, by its end or by a cancel, nothing of the
// publisher layer keeps the request, the subscriber or its closures alive.
TEST_F(ResponsePublisherTest, NothingIsHeldOnceTheSubscriptionIsOver) {
    for (const bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancelled" : "completed");
        request = harness::makeData(q);
        // The helper is given the publisher factory, the way to end the subscription, and settle()
        // to flush the queues.
        expectNothingHeldAfter(
            request, [&](const auto& r) { return publishData(r, delivery); },
            [&](platform::AnyCancellable& cancellable) {
                if (cancelFirst) {
                    cancellable.cancel();
                    ASSERT_TRUE(request->isCancelled());
                    // Even after the cancel, finish is still run on the root queue so the request
                    // reaches its end.
                    onQueue(q.root, [&] { request->finish(); });
                } else {
                    finishWith("x");
                }
            },
            [&] { settle(); });
    }
}

// A subscriber that comes after the request has ended and lets go at once
// leaves the request as it ended: finished, without an error.
TEST_F(ResponsePublisherTest, LettingGoOfAnEndedRequestKeepsItsEnd) {
    request->resume();
    finishWith("done");
    settle();
    ASSERT_TRUE(request->isFinished());

    // A sink with no value closure, cancelled at once, subscribes to a request that has already
    // ended.
    platform::sink(publishString(request, delivery), nullptr).cancel();
    settle();
    // Letting go changes none of the ended request's state: it stays finished, not cancelled, with
    // no error.
    EXPECT_TRUE(request->isFinished());
    EXPECT_FALSE(request->isCancelled());
    EXPECT_FALSE(request->error());
}
