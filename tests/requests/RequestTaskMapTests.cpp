// The request-task map and the completion/metrics rendezvous it runs for the session.
#include "Fakes.hpp"

namespace dz::testing {
namespace {

struct MapFixture {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.map");
    RequestPtr request = std::make_shared<TestRequest>(platform::UUID(), nullptr, queue, queue, nullptr, nullptr,
                                                       std::weak_ptr<RequestDelegate>());
    TaskPtr task = std::make_shared<FakeTask>(1, makeGET(), log);
};

TEST(RequestTaskMap, InsertionPairsBothWaysWithFreshEvents) {
    MapFixture f;
    RequestTaskMap map;
    map.insert(f.request, f.task);
    EXPECT_EQ(map.requestFor(f.task), f.request);
    EXPECT_EQ(map.taskFor(f.request), f.task);
    EXPECT_EQ(map.eventsFor(f.task), RequestTaskMap::TaskEvents{});
    EXPECT_EQ(map.requests(), std::vector<RequestPtr>{f.request});
}

TEST(RequestTaskMap, TheSecondEndEventRemovesThePairInEitherOrder) {
    for (bool metricsFirst : {true, false}) {
        MapFixture f;
        RequestTaskMap map;
        map.insert(f.request, f.task);
        bool first = metricsFirst ? map.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task)
                                  : map.disassociateIfNecessaryAfterCompletingTask(f.task);
        EXPECT_FALSE(first);
        EXPECT_EQ(map.requestFor(f.task), f.request);
        bool second = metricsFirst ? map.disassociateIfNecessaryAfterCompletingTask(f.task)
                                   : map.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task);
        EXPECT_TRUE(second);
        EXPECT_TRUE(map.isEmpty());
        EXPECT_EQ(map.taskFor(f.request), nullptr);
        EXPECT_FALSE(map.eventsFor(f.task));
    }
}

TEST(RequestTaskMapDeathTest, BrokenInvariantsStopTheProcessWithTheirMessage) {
    MapFixture f;
    RequestTaskMap map;
    EXPECT_DEATH(map.remove(f.task), "RequestTaskMap consistency error: no request corresponding to task found.");
    EXPECT_DEATH(map.disassociateIfNecessaryAfterCompletingTask(f.task),
                 "RequestTaskMap consistency error: no events corresponding to task found.");
    EXPECT_DEATH(map.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task),
                 "RequestTaskMap consistency error: no events corresponding to task found.");
    map.insert(f.request, f.task);
    map.disassociateIfNecessaryAfterCompletingTask(f.task);
    EXPECT_DEATH(map.disassociateIfNecessaryAfterCompletingTask(f.task),
                 "RequestTaskMap consistency error: duplicate completionReceivedForTask call.");
    RequestTaskMap other;
    other.insert(f.request, f.task);
    other.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task);
    EXPECT_DEATH(other.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task),
                 "RequestTaskMap consistency error: duplicate metricsGatheredForTask call.");
}

// The session side: whichever end event comes second runs the completion, once.
TEST(SessionRendezvous, CompletionRunsOnceAfterBothEndEvents) {
    for (bool metricsFirst : {true, false}) {
        SessionFixture s;
        auto request = s.perform();
        ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
        TaskPtr task = s.urlSession->tasks()[0];
        int completions = 0;
        s.rootQueue->sync([&] {
            if (metricsFirst) s.session->didGatherMetricsForTask(task);
            s.session->didCompleteTask(task, [&] { ++completions; });
            EXPECT_EQ(s.session->waitingCompletionCount(), metricsFirst ? 0u : 1u);
            if (!metricsFirst) s.session->didGatherMetricsForTask(task);
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(s.session->waitingCompletionCount(), 0u);
            EXPECT_EQ(s.session->requestForTask(task), nullptr);
            EXPECT_TRUE(s.session->requestTaskMap().isEmpty());
        });
    }
}

TEST(SessionRendezvousDeathTest, ProviderOperationsOffTheRootQueueStopTheProcess) {
    SessionFixture s;
    TaskPtr task = std::make_shared<FakeTask>(9, makeGET(), s.taskLog);
    EXPECT_DEATH(s.session->requestForTask(task), "");
    EXPECT_DEATH(s.session->didGatherMetricsForTask(task), "");
}

} // namespace
} // namespace dz::testing
