// The closure monitor forwards each event to the callback set for it, with
// the event's own arguments, on the queue that delivered it.
#include "tests/requests/Fakes.hpp"

#include "net/policies/ClosureEventMonitor.hpp"

namespace dz::testing {
namespace {

// The only callback set is requestDidResume, yet the request runs its whole life through a real
// session whose URL session is a fake; the resume must reach the callback exactly once, with that
// request, and only on the monitor's queue.
TEST(ClosureEventMonitor, ThroughASessionOnlyTheSetCallbackRunsOncePerResumeOnTheMonitorsQueue) {
    auto queue = platform::DispatchQueue::serial("test.closureMonitor");
    auto monitor = std::make_shared<ClosureEventMonitor>(queue);
    EXPECT_EQ(monitor->queue(), queue);
    Log log;
    std::vector<RequestPtr> resumed;
    // Starts true and is ANDed on every call, so a single call off the monitor's queue leaves it
    // false for the rest of the test.
    bool onOwnQueue = true;
    monitor->callbacks.requestDidResume = [&](const RequestPtr& request) {
        onOwnQueue = onOwnQueue && queue->isCurrent();
        resumed.push_back(request);
        log.add("didResume");
    };

    auto rootQueue = platform::DispatchQueue::serial("test.session.rootQueue");
    auto delegate = std::make_shared<SessionDelegate>();
    auto urlSession = std::make_shared<FakeURLSession>(
        platform::URLSessionConfiguration::ephemeral(), delegate,
        std::make_shared<platform::OperationQueue>("test.session.delegateQueue", rootQueue, 1), std::make_shared<Log>());
    // The monitor is the only entry in the monitor list; the request is then built with
    // session->eventMonitor(), so its events pass through whatever the session made of that list.
    auto session = Session::make(urlSession, delegate, rootQueue, true, nullptr, nullptr, {}, {monitor});
    auto request = std::make_shared<TestRequest>(platform::UUID(), makeURLRequestConvertible(makeGET()),
                                                 session->rootQueue(), session->serializationQueue(),
                                                 session->eventMonitor(), nullptr, std::weak_ptr<RequestDelegate>(session));
    request->resume();
    session->perform(request);
    // Polls until the callback has logged the resume, since it arrives on another queue.
    ASSERT_TRUE(eventually([&] { return log.count("didResume") == 1; }));
    // Every other event of the request's life reached the monitor and did nothing.
    drain(rootQueue);
    drain(session->eventMonitor()->queue(), 2);
    // Both values are written only on the serial monitor queue, so reading them in a sync block
    // there puts the reads after every callback already queued.
    queue->sync([&] {
        EXPECT_EQ(resumed, std::vector<RequestPtr>{request});
        EXPECT_TRUE(onOwnQueue);
    });
}

// No session: the events are called directly with null requests and tasks, which the callbacks
// ignore through their auto& parameters.
TEST(ClosureEventMonitor, PassesArgumentsInTheEventsOrder) {
    ClosureEventMonitor monitor(platform::DispatchQueue::serial("test.closureMonitor"));
    std::vector<std::int64_t> written, resumedAt, sent;
    // Every argument is a distinct number (1 to 8), so two swapped arguments show up as a wrong
    // order, e.g. {2, 1, 3} instead of {1, 2, 3}.
    monitor.callbacks.downloadTaskDidWriteData = [&](auto&, auto&, std::int64_t now, std::int64_t total,
                                                     std::int64_t expected) { written = {now, total, expected}; };
    monitor.callbacks.downloadTaskDidResumeAtOffset = [&](auto&, auto&, std::int64_t offset, std::int64_t expected) {
        resumedAt = {offset, expected};
    };
    monitor.callbacks.taskDidSendBodyData = [&](auto&, auto&, std::int64_t now, std::int64_t total,
                                                std::int64_t expected) { sent = {now, total, expected}; };
    URLRequest initialSeen, adaptedSeen;
    monitor.callbacks.requestDidAdaptInitialRequestToAdaptedRequest = [&](auto&, const URLRequest& initial,
                                                                          const URLRequest& adapted) {
        initialSeen = initial;
        adaptedSeen = adapted;
    };

    // The results are read right after these calls with no wait, so each callback must run inside
    // the call that fires it.
    monitor.downloadTaskDidWriteData(nullptr, nullptr, 1, 2, 3);
    monitor.downloadTaskDidResumeAtOffset(nullptr, nullptr, 4, 5);
    monitor.taskDidSendBodyData(nullptr, nullptr, 6, 7, 8);
    monitor.requestDidAdaptInitialRequestToAdaptedRequest(nullptr, makeGET("https://a.test/"), makeGET("https://b.test/"));
    EXPECT_EQ(written, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(resumedAt, (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(sent, (std::vector<std::int64_t>{6, 7, 8}));
    EXPECT_EQ(initialSeen, makeGET("https://a.test/"));
    EXPECT_EQ(adaptedSeen, makeGET("https://b.test/"));
}

// The three serialized-value events, with payloads of different types, must leave the log empty;
// only the two raw parse events append.
TEST(ClosureEventMonitor, SerializedResponsesReachNoCallbackWhileTheRawOneDoes) {
    ClosureEventMonitor monitor(platform::DispatchQueue::serial("test.closureMonitor"));
    Log log;
    monitor.callbacks.requestDidParseResponse = [&](auto&, const std::any&) { log.add("raw"); };
    monitor.callbacks.requestDidParseDownloadResponse = [&](auto&, const std::any&) { log.add("rawDownload"); };
    monitor.requestDidParseSerializedResponse(nullptr, std::any(std::string("typed")));
    monitor.requestDidParseSerializedDownloadResponse(nullptr, std::any(1));
    monitor.requestDidParseStreamValue(nullptr, std::any(2));
    EXPECT_TRUE(log.entries().empty());
    // Empty std::any payloads are enough because the raw callbacks never look at them.
    monitor.requestDidParseResponse(nullptr, std::any());
    monitor.requestDidParseDownloadResponse(nullptr, std::any());
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"raw", "rawDownload"}));
}

TEST(ClosureEventMonitor, ClearingACallbackStopsLaterCallsEvenFromInsideItself) {
    ClosureEventMonitor monitor(platform::DispatchQueue::serial("test.closureMonitor"));
    int calls = 0;
    // Clearing the running callback must not destroy it while it runs.
    monitor.callbacks.requestDidFinish = [&, keep = std::make_shared<int>(7)](const RequestPtr&) {
        monitor.callbacks.requestDidFinish = nullptr;
        calls += *keep;
    };
    // The first call adds 7 and clears the callback; the second finds it null and does nothing, so
    // calls stays 7.
    monitor.requestDidFinish(nullptr);
    monitor.requestDidFinish(nullptr);
    EXPECT_EQ(calls, 7);

    // Set, fired once (7 to 8), then cleared; the call after clearing must leave calls at 8.
    monitor.callbacks.requestDidCancel = [&](const RequestPtr&) { ++calls; };
    monitor.requestDidCancel(nullptr);
    monitor.callbacks.requestDidCancel = nullptr;
    monitor.requestDidCancel(nullptr);
    EXPECT_EQ(calls, 8);
}

} // namespace
} // namespace dz::testing

namespace dz::testing {
namespace {

// A monitor left out of the list (null) is nobody to tell, and a monitor that
// names no queue (a null one) gets the main queue, the interface's default;
// so does a whole-session cancel given none. Nothing stops the process.
TEST(ClosureEventMonitor, MonitorsAndCancelsGivenNoQueueRunOnTheMainQueue) {
    // A monitor whose queue() is null and which forwards only requestDidResume, to a function the
    // test sets.
    struct NoQueue final : EventMonitor {
        std::function<void()> resumed;
        platform::DispatchQueuePtr queue() const override { return nullptr; }
        void requestDidResume(const RequestPtr&) override { resumed(); }
    };
    Log log;
    // Tags each entry with whether it ran on the main queue, so "own:main" proves the monitor with
    // a null queue was run there.
    const auto record = [&](const char* who) {
        log.add(std::string(who) + (platform::DispatchQueue::main()->isCurrent() ? ":main" : ":elsewhere"));
    };
    auto closures = std::make_shared<ClosureEventMonitor>(nullptr);
    EXPECT_EQ(closures->queue(), platform::DispatchQueue::main());
    closures->callbacks.requestDidResume = [&](const RequestPtr&) { record("closures"); };
    auto own = std::make_shared<NoQueue>();
    own->resumed = [&] { record("own"); };

    auto rootQueue = platform::DispatchQueue::serial("test.session.rootQueue");
    auto delegate = std::make_shared<SessionDelegate>();
    auto urlSession = std::make_shared<FakeURLSession>(
        platform::URLSessionConfiguration::ephemeral(), delegate,
        std::make_shared<platform::OperationQueue>("test.session.delegateQueue", rootQueue, 1), std::make_shared<Log>());
    // The list mixes a null entry between two real monitors, and the session must skip it without
    // stopping the process.
    auto session = Session::make(urlSession, delegate, rootQueue, true, nullptr, nullptr, {}, {closures, nullptr, own});
    auto request = std::make_shared<TestRequest>(platform::UUID(), makeURLRequestConvertible(makeGET()),
                                                 session->rootQueue(), session->serializationQueue(),
                                                 session->eventMonitor(), nullptr, std::weak_ptr<RequestDelegate>(session));
    request->resume();
    session->perform(request);
    ASSERT_TRUE(eventually([&] { return log.count("closures:main") == 1 && log.count("own:main") == 1; }));
    // The null first argument gives no queue, so the completion is expected on the main queue, as
    // "cancelled:main" checks.
    session->cancelAllRequests(nullptr, [&] { record("cancelled"); });
    ASSERT_TRUE(eventually([&] { return log.count("cancelled:main") == 1; }));
    drain(rootQueue);
    drain(session->eventMonitor()->queue(), 2);
    // Draining the main queue last keeps any record call still queued there from running after
    // log, which it captures by reference, is gone.
    drain(platform::DispatchQueue::main());
}

} // namespace
} // namespace dz::testing
