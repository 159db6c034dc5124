// The request-task map and the completion/metrics rendezvous it runs for the session.
#include "Fakes.hpp"

namespace dz::testing {
namespace {

// Each fixture is a separate request and fake task pair. The request has an empty weak delegate
// and uses one serial queue for both of its queue arguments.
struct MapFixture {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.map");
    RequestPtr request = std::make_shared<TestRequest>(platform::UUID(), nullptr, queue, queue, nullptr, nullptr,
                                                       std::weak_ptr<RequestDelegate>());
    TaskPtr task = std::make_shared<FakeTask>(1, makeGET(), log);
};

// insert links the request and the task in both directions and starts the task with default
// TaskEvents, meaning no end event has been seen yet.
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
    // The first end event leaves the pair in place and returns false; the second removes it and
    // returns true, whichever order the two events arrive in.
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
        // The events entry is removed together with the pair.
        EXPECT_FALSE(map.eventsFor(f.task));
    }
}

// Pairs come and go by both ways out (removal and the second end event) and
// new ones follow: each lookup answers for the pairs present, and a pair that
// has gone keeps neither its request nor its task alive.
TEST(RequestTaskMap, GonePairsHoldNothingAndNewPairsAnswerAsTheirOwn) {
    // The map lives across rounds while each round's fixtures are destroyed, so the weak pointers
    // expire only if the map has let go of its references.
    RequestTaskMap map;
    std::vector<std::weak_ptr<Request>> goneRequests;
    std::vector<std::weak_ptr<platform::URLSessionTask>> goneTasks;
    for (int round = 0; round < 3; ++round) {
        std::vector<MapFixture> pairs(4);
        for (auto& f : pairs) map.insert(f.request, f.task);
        EXPECT_EQ(map.count(), 4u);
        for (auto& f : pairs) {
            EXPECT_EQ(map.requestFor(f.task), f.request);
            EXPECT_EQ(map.taskFor(f.request), f.task);
        }
        // Pair 0 leaves by remove and pair 1 by its second end event; pairs 2 and 3 are removed so
        // the map is empty before the next round.
        map.remove(pairs[0].task);
        map.disassociateIfNecessaryAfterCompletingTask(pairs[1].task);
        EXPECT_TRUE(map.disassociateIfNecessaryAfterGatheringMetricsForTask(pairs[1].task));
        for (int i : {0, 1}) {
            EXPECT_EQ(map.requestFor(pairs[i].task), nullptr);
            EXPECT_EQ(map.taskFor(pairs[i].request), nullptr);
            goneRequests.push_back(pairs[i].request);
            goneTasks.push_back(pairs[i].task);
        }
        map.remove(pairs[2].task);
        map.remove(pairs[3].task);
        EXPECT_TRUE(map.isEmpty());
    }
    for (const auto& request : goneRequests) EXPECT_TRUE(request.expired());
    for (const auto& task : goneTasks) EXPECT_TRUE(task.expired());
}

// A task the map does not know, or the same end event reported twice, aborts the process with the
// quoted message.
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
    // A new map is needed because in map a metrics call would be the second end event and would
    // remove the pair instead of failing.
    RequestTaskMap other;
    other.insert(f.request, f.task);
    other.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task);
    EXPECT_DEATH(other.disassociateIfNecessaryAfterGatheringMetricsForTask(f.task),
                 "RequestTaskMap consistency error: duplicate metricsGatheredForTask call.");
}

// The session side: whichever end event comes second runs the completion, once.
TEST(SessionRendezvous, CompletionRunsOnceAfterBothEndEvents) {
    // On the session side, whichever end event comes second runs the completion, and it runs
    // exactly once.
    for (bool metricsFirst : {true, false}) {
        SessionFixture s;
        auto request = s.perform();
        ASSERT_TRUE(eventually([&] { return s.urlSession->tasks().size() == 1; }));
        TaskPtr task = s.urlSession->tasks()[0];
        int completions = 0;
        // The steps run inside sync on the root queue because these session operations abort when
        // called from any other thread.
        s.rootQueue->sync([&] {
            if (metricsFirst) s.session->didGatherMetricsForTask(task);
            s.session->didCompleteTask(task, [&] { ++completions; });
            // If metrics came first, the completion runs at once; otherwise it is held as one
            // waiting completion until the metrics arrive.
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
    // Calling requestForTask and didGatherMetricsForTask from the test thread aborts the process.
    EXPECT_DEATH(s.session->requestForTask(task), "");
    EXPECT_DEATH(s.session->didGatherMetricsForTask(task), "");
}

} // namespace
} // namespace dz::testing
